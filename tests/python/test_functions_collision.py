"""detect_mesh_collision on cubes at known gaps, and point_cloud_calibration on a depth
surface seen through a known camera."""
import math

import numpy as np
import pytest

import tervalon
from tervalon import vision


@pytest.fixture
def make_cube(cube):
    """Unit cubes shifted along x: make_cube(x) spans x to x + 1."""
    vertices, faces = cube
    return lambda x=0.0: tervalon.Mesh(vertices + [x, 0.0, 0.0], faces)


@pytest.mark.parametrize("gap, arguments, collide", [
    (-0.5, (), True),
    (0.5, (), False),
    (0.5, (0.4,), False),
    (0.5, (0.6,), True),
    (1.5, (2,), True),  # an int is a distance too
    (1.5, (1.4,), False),
])
def test_collision_at_known_gaps(make_cube, gap, arguments, collide):
    result = vision.detect_mesh_collision(make_cube(), make_cube(1.0 + gap), *arguments)
    assert result is collide
    if arguments:
        assert vision.detect_mesh_collision(mesh1=make_cube(), mesh2=make_cube(1.0 + gap),
                                            safety_distance=arguments[0]) is collide


def test_collision_follows_the_world_matrices(make_cube):
    moved = make_cube(3.0)
    assert vision.detect_mesh_collision(make_cube(), moved) is False
    shift = np.eye(4)
    shift[0, 3] = -2.5
    moved.set_matrix_to_world(shift)
    assert vision.detect_mesh_collision(make_cube(), moved) is True


@pytest.mark.parametrize("decimals", [None, 6, 5])
def test_world_matrices_read_with_a_few_decimals_place_the_mesh(make_cube, decimals):
    # A turn of 30 degrees about z and 2.5 along x, as a file with a few decimals gives it:
    # its rotation is orthonormal to about 1e-5 only.
    angle = math.radians(30)
    world = np.eye(4)
    world[:2, :2] = [[math.cos(angle), -math.sin(angle)], [math.sin(angle), math.cos(angle)]]
    world[0, 3] = 2.5
    moved = make_cube()
    moved.set_matrix_to_world(world if decimals is None else np.round(world, decimals))
    # The turned cube's nearest corner lies at x = 2.5 - sin(30) = 2.0, one unit from the other.
    assert vision.detect_mesh_collision(make_cube(), moved, 0.99) is False
    assert vision.detect_mesh_collision(make_cube(), moved, 1.01) is True
    group = vision.MeshGroupCollisionDetection()
    group.add_mesh_to_group(make_cube(), 0)
    mesh_id = group.add_mesh_to_group(moved, 1)
    assert group.mesh_min_distance(mesh_id, 0) == pytest.approx(1.0, abs=1e-4)


@pytest.mark.parametrize("distance", [-0.1, float("nan"), float("inf")])
def test_collision_refuses_meaningless_safety_distances(make_cube, distance):
    with pytest.raises(ValueError, match="^safety_distance must be a finite number >= 0, got "):
        vision.detect_mesh_collision(make_cube(), make_cube(3.0), distance)


def test_collision_refuses_bad_input(make_cube, cube):
    with pytest.raises(TypeError):
        vision.detect_mesh_collision(make_cube(), make_cube(3.0), "far")
    with pytest.raises(TypeError):
        vision.detect_mesh_collision(tervalon.PointCloud(np.zeros((3, 3))), make_cube())
    for first, second in ((make_cube(), None), (make_cube(), tervalon.Mesh())):
        with pytest.raises(ValueError, match="^Algorithm does not support input data$"):
            vision.detect_mesh_collision(first, second)
    vertices, faces = cube
    broken = vertices.copy()
    broken[3] = np.nan
    with pytest.raises(tervalon.AlgorithmExecutionError, match="^mesh collision algorithm failed$") as raised:
        vision.detect_mesh_collision(make_cube(), tervalon.Mesh(broken, faces))
    assert raised.value.__notes__ == ["mesh 2 has non-finite vertices"]


def test_collision_refuses_coordinates_whose_distances_leave_single_precision(cube):
    # Cubes 1e154 wide, 2e154 apart: their squared extents overflow and every test said they collide.
    vertices, faces = cube
    apart = [tervalon.Mesh((vertices + [x, 0.0, 0.0]) * 1e154, faces) for x in (0.0, 3.0)]
    with pytest.raises(tervalon.AlgorithmExecutionError, match="^mesh collision algorithm failed$") as raised:
        vision.detect_mesh_collision(*apart)
    assert raised.value.__notes__ == [
        "mesh 1 has world coordinates beyond +-8.5070586659632215e+37, where distances leave single precision"]
    # At the bound itself the answer is still right.
    within = [tervalon.Mesh((vertices + [x, 0.0, 0.0]) * 2e37, faces) for x in (0.0, 3.0)]
    assert vision.detect_mesh_collision(*within) is False
    assert vision.detect_mesh_collision(*within, safety_distance=4.1e37) is True


INTRINSIC = np.array([[70.0, 0.0, 31.5], [0.0, 72.0, 23.5], [0.0, 0.0, 1.0]])


def depth_surface(points_from_camera, width=64, height=48):
    """The dense cloud of a wavy surface about 400 mm in front of the camera INTRINSIC."""
    v, u = np.mgrid[0:height, 0:width]
    depth = 400 + 40 * np.sin(u / 9.0) * np.cos(v / 7.0) + 0.8 * u
    rays = np.stack([(u - INTRINSIC[0, 2]) / INTRINSIC[0, 0], (v - INTRINSIC[1, 2]) / INTRINSIC[1, 1],
                     np.ones(u.shape)], axis=-1)
    camera_points = (rays * depth[..., None]).reshape(-1, 3)
    points = camera_points @ points_from_camera[:3, :3].T + points_from_camera[:3, 3]
    return tervalon.PointCloud(points, width=width, height=height)


@pytest.fixture(scope="module")
def pose():
    angle = math.radians(17)
    m = np.eye(4)
    m[:3, :3] = [[math.cos(angle), 0, math.sin(angle)], [0, 1, 0], [-math.sin(angle), 0, math.cos(angle)]]
    m[:3, 3] = [10, -20, 30]
    return m


@pytest.mark.parametrize("use_all_points", [False, True])
def test_calibration_recovers_the_camera_pose(pose, use_all_points):
    cloud = depth_surface(pose, 96, 72)  # 6912 points: more than the default selection uses
    applied = vision.point_cloud_calibration(cloud, use_all_points)
    np.testing.assert_allclose(applied, pose, atol=1e-8)
    assert applied.dtype == np.float64 and applied.flags.writeable and applied.flags.c_contiguous
    again = vision.point_cloud_calibration(point_cloud=cloud)
    again[0, 0] = 99.0
    np.testing.assert_allclose(applied, pose, atol=1e-8)


def test_calibration_of_a_noisy_cloud_in_site_coordinates_matches_the_one_at_the_origin(pose):
    # The same noisy scan in millimetres at the camera, and in metres 5000 km out.
    near = depth_surface(pose)
    noisy = near.points + np.random.default_rng(9).normal(scale=0.1, size=near.points.shape)
    site = np.array([5e5, 5e6, 100.0])
    at_origin = vision.point_cloud_calibration(tervalon.PointCloud(noisy, width=64, height=48))
    far = vision.point_cloud_calibration(tervalon.PointCloud(noisy * 1e-3 + site, width=64, height=48))
    np.testing.assert_allclose(far[:3, :3], at_origin[:3, :3], rtol=0, atol=1e-9)
    np.testing.assert_allclose((far[:3, 3] - site) * 1e3, at_origin[:3, 3], rtol=0, atol=1e-5)


def test_calibration_refuses_sparse_planar_and_absent_clouds(pose):
    dense = depth_surface(pose)
    with pytest.raises(ValueError, match="^Algorithm does not support input data$"):
        vision.point_cloud_calibration(tervalon.PointCloud(dense.points))
    with pytest.raises(ValueError, match="^Algorithm does not support input data$"):
        vision.point_cloud_calibration(None)
    v, u = np.mgrid[0:20, 0:30]
    wall = np.stack([u - 15.0, v - 10.0, np.full(u.shape, 500.0)], axis=-1).reshape(-1, 3)
    with pytest.raises(tervalon.AlgorithmExecutionError, match="^Algorithm returned with error status: 2$"):
        vision.point_cloud_calibration(tervalon.PointCloud(wall, width=30, height=20))
    with pytest.raises(TypeError):
        vision.point_cloud_calibration(dense, "yes")


def test_calibration_default_comes_from_the_platform():
    assert vision.point_cloud_calibration.__doc__.splitlines()[0] == (
        "point_cloud_calibration(point_cloud: tervalon.PointCloud, use_all_points: bool = False) "
        "-> numpy.ndarray[numpy.float64[4, 4]]")
