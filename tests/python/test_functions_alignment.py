"""align and optimize_poses: an asymmetric shape (box, sphere, cylinder) moved by a known
transform, registered back; a loop of partial views brought to their true poses."""
import math
import re

import numpy as np
import pytest

import tervalon
from tervalon import vision

Icp = vision.AlignmentIcpAlgorithm
Mode = vision.PoseGraphOptimizationMode


def rotation(axis, degrees):
    axis = np.asarray(axis, float) / np.linalg.norm(axis)
    k = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    angle = math.radians(degrees)
    return np.eye(3) + math.sin(angle) * k + (1 - math.cos(angle)) * k @ k


def rigid(axis, degrees, translation, centre=(0.0, 0.0, 0.0)):
    """Rotation about ``centre``, then a shift."""
    m = np.eye(4)
    m[:3, :3] = rotation(axis, degrees)
    m[:3, 3] = np.asarray(centre) - m[:3, :3] @ centre + translation
    return m


def angle_between(a, b):
    r = a[:3, :3].T @ b[:3, :3]
    sine = np.linalg.norm([r[2, 1] - r[1, 2], r[0, 2] - r[2, 0], r[1, 0] - r[0, 1]]) / 2
    return math.degrees(math.atan2(sine, (np.trace(r) - 1) / 2))


@pytest.fixture(scope="module")
def compound():
    """Points and outward normals (mm): an 80 x 50 x 30 box, a sphere of radius 15 on one
    corner and a cylinder of radius 8 on the top face; no rotation maps it onto itself."""
    rng = np.random.default_rng(7)
    count = 1500
    face = np.arange(count) % 6
    axis, side = face // 2, np.where(face % 2, 1.0, -1.0)
    half = np.array([40.0, 25.0, 15.0])
    box = rng.uniform(-1, 1, (count, 3)) * half
    box[np.arange(count), axis] = side * half[axis]
    box_normals = np.zeros((count, 3))
    box_normals[np.arange(count), axis] = side
    directions = rng.normal(size=(count // 2, 3))
    directions /= np.linalg.norm(directions, axis=1, keepdims=True)
    sphere = np.array([40.0, 25.0, 15.0]) + 15 * directions
    around = rng.uniform(0, 2 * math.pi, count // 2)
    ring = np.stack([np.cos(around), np.sin(around), np.zeros_like(around)], axis=1)
    cylinder = np.array([-30.0, -15.0, 0.0]) + 8 * ring
    cylinder[:, 2] = rng.uniform(15, 55, count // 2)
    return np.concatenate([box, sphere, cylinder]), np.concatenate([box_normals, directions, ring])


def placed(points, normals, matrix=None, **kwargs):
    cloud = tervalon.PointCloud(points, normals, **kwargs)
    if matrix is not None:
        cloud.set_matrix_to_world(matrix)
    return cloud


KNOWN_STARTS = [
    (Icp.POINT_TO_POINT_ICP, rigid([1, 2, 3], 8, [3, -2, 1])),
    (Icp.POINT_TO_PLANE_ICP, rigid([1, 2, 3], 8, [3, -2, 1])),
    (Icp.GENERALIZED_ICP, rigid([1, 2, 3], 8, [3, -2, 1])),
    (Icp.RANSAC_GLOBAL_REGISTRATION, rigid([1, -2, 0.5], 70, [30, -20, 10])),
    (Icp.FAST_GLOBAL_REGISTRATION, rigid([1, -2, 0.5], 70, [30, -20, 10])),
]


@pytest.mark.parametrize("method, start", KNOWN_STARTS)
def test_align_recovers_a_known_transform(compound, method, start):
    source, target = placed(*compound, start), placed(*compound)
    errors = vision.align([source, target], icp_algorithm=method, max_icp_iterations=200,
                          max_correspondence_distance=30)
    assert angle_between(source.matrix_to_world(), np.eye(4)) < 0.05
    assert np.linalg.norm(source.matrix_to_world()[:3, 3]) < 0.05
    np.testing.assert_array_equal(target.matrix_to_world(), np.eye(4))
    (before, after), = errors
    assert before > 1.0 and after < 1e-6


@pytest.mark.parametrize("method, start", KNOWN_STARTS)
def test_align_recovers_a_known_transform_far_from_the_origin(compound, method, start):
    # Scans in site or survey coordinates lie kilometres from the origin (here 1e9 mm, in the
    # points themselves): the motion to find is the same, about that place.
    points, normals = compound
    offset = rigid([1, 0, 0], 0, [1e9, -2e9, 5e8])
    source = placed(points @ start[:3, :3].T + start[:3, 3] + offset[:3, 3], normals @ start[:3, :3].T)
    target = placed(points + offset[:3, 3], normals)
    errors = vision.align([source, target], icp_algorithm=method, max_icp_iterations=200,
                          max_correspondence_distance=30)
    expected = offset @ np.linalg.inv(start) @ np.linalg.inv(offset)
    assert angle_between(source.matrix_to_world(), expected) < 0.05
    # Each source point lands on its target point: positions near 2e9 hold about 2e-7.
    found = source.matrix_to_world()
    np.testing.assert_allclose(source.points @ found[:3, :3].T + found[:3, 3], target.points, rtol=0, atol=1e-4)
    (before, after), = errors
    assert before > 1.0 and after < 1e-5


@pytest.mark.parametrize("method, start", KNOWN_STARTS)
def test_clouds_without_normals_in_site_coordinates(compound, method, start):
    # A scan in metres, thousands of kilometres from the origin, and no normals: the points lie
    # millimetres apart where their coordinates are millions, and the normals estimated for
    # the surface must see that spread.
    points = compound[0] * 1e-3
    site = np.array([5e5, 5e6, 100.0])
    source = tervalon.PointCloud(points @ start[:3, :3].T + start[:3, 3] * 1e-3 + site)
    target = tervalon.PointCloud(points + site)
    vision.align([source, target], icp_algorithm=method, max_icp_iterations=200, max_correspondence_distance=0.03)
    found = source.matrix_to_world()
    # Each source point lands on its target point, to the rounding of coordinates near 5e6.
    np.testing.assert_allclose(source.points @ found[:3, :3].T + found[:3, 3], target.points, rtol=0, atol=1e-6)


@pytest.mark.parametrize("options, largest_error", [
    ({}, None),  # every cylinder point pulls towards the box: far off
    ({"use_reciprocal_correspondences": True}, 1e-6),
    ({"max_correspondence_angle": 45}, 1.0),
    ({"overlap_ratio": 0.7}, 1.0),
])
def test_match_filters_cope_with_partial_overlap(compound, options, largest_error):
    # The target lacks the cylinder that the source has.
    points, normals = compound
    target = placed(points[:2250], normals[:2250])
    source = placed(points, normals, rigid([1, 2, 3], 8, [3, -2, 1]))
    vision.align([source, target], icp_algorithm=Icp.POINT_TO_POINT_ICP, max_icp_iterations=200,
                 max_correspondence_distance=30, **options)
    error = angle_between(source.matrix_to_world(), np.eye(4))
    if largest_error is None:
        assert error > 5
    else:
        assert error < largest_error


def wavy_height(x, y):
    """A surface with waves and a bump off centre: no small motion maps it onto itself."""
    return 10 * np.sin(x / 13) * np.cos(y / 17) + 25 * np.exp(-((x - 10) ** 2 + (y + 20) ** 2) / 300)


def overlapping_halves(seed, count, depth=0.0):
    """Two scans (points, no normals) of the wavy surface at `depth` along z, sampled apart
    from each other with 0.05 mm of noise: the first covers x in [-60, 20], the second x in
    [-20, 60], so half of each lies where the other has no point."""
    rng = np.random.default_rng(seed)
    scans = []
    for low in (-60.0, -20.0):
        xy = rng.uniform([low, -40.0], [low + 80.0, 40.0], (count, 2))
        scans.append(np.c_[xy, depth + wavy_height(*xy.T)] + rng.normal(0, 0.05, (count, 3)))
    return scans


@pytest.fixture(scope="module")
def half_overlapping_scans():
    return overlapping_halves(21, 8000)


@pytest.mark.parametrize("method", [Icp.POINT_TO_PLANE_ICP, Icp.GENERALIZED_ICP])
def test_half_overlapping_scans_report_the_error_of_their_overlap(half_overlapping_scans, method):
    # The half of a scan that the other does not cover is no error of the alignment: over
    # every point the error after a correct alignment was about 17 mm, more than before it.
    first, second = half_overlapping_scans
    source = tervalon.PointCloud(first)
    source.set_matrix_to_world(rigid([1, 2, 3], 3, [1.5, -1, 1]))
    (before, after), = vision.align([source, tervalon.PointCloud(second)], icp_algorithm=method,
                                    max_correspondence_distance=3, max_icp_iterations=200)
    assert angle_between(source.matrix_to_world(), np.eye(4)) < 0.2
    assert np.linalg.norm(source.matrix_to_world()[:3, 3]) < 0.1
    assert after < 1.0 and after < before


@pytest.fixture(scope="module")
def scanned_halves():
    """Halves in a scanner's own coordinates: the surface 300 mm in front of it."""
    return overlapping_halves(3, 6000, depth=300.0)


@pytest.mark.parametrize("method", [Icp.RANSAC_GLOBAL_REGISTRATION, Icp.FAST_GLOBAL_REGISTRATION])
def test_global_registration_of_open_scans_without_normals(scanned_halves, method):
    # The normals estimated on a nearly flat scan must face one side of it in both scans, or
    # their features differ and the pose found lay about 180 degrees off.
    first, second = scanned_halves
    source = tervalon.PointCloud(first)
    source.set_matrix_to_world(rigid([1, 2, 3], 20, [10, -5, 3]))
    vision.align([source, tervalon.PointCloud(second)], icp_algorithm=method, max_correspondence_distance=0.5,
                 max_icp_iterations=200)
    assert angle_between(source.matrix_to_world(), np.eye(4)) < 0.1
    assert np.linalg.norm(source.matrix_to_world()[:3, 3]) < 0.3


@pytest.mark.parametrize("method", [Icp.RANSAC_GLOBAL_REGISTRATION, Icp.FAST_GLOBAL_REGISTRATION])
def test_no_pair_within_reach_reads_as_no_fit_not_as_a_perfect_one(compound, method):
    # Half a metre apart, no point has a partner within the correspondence distance: the
    # error before is infinite (the inlier RMSE of Open3D would say 0).
    source, target = placed(*compound, rigid([1, -2, 0.5], 70, [500, -20, 10])), placed(*compound)
    (before, after), = vision.align([source, target], icp_algorithm=method, max_icp_iterations=200)
    assert angle_between(source.matrix_to_world(), np.eye(4)) < 0.05
    assert before == math.inf and after < 1e-6


# Also a depth camera in metres, placed in site coordinates thousands of kilometres out.
@pytest.mark.parametrize("scale, site", [(1.0, np.zeros(3)), (1e-3, np.array([5e5, 5e6, 100.0]))])
def test_projective_icp_on_a_depth_surface(scale, site):
    # The target is dense: its points are matched at the pixel where its own camera sees them.
    width, height = 64, 48
    v, u = np.mgrid[0:height, 0:width]
    depth = 400 + 40 * np.sin(u / 9.0) * np.cos(v / 7.0) + 0.8 * u
    points = (np.stack([(u - 31.5) / 70, (v - 23.5) / 72, np.ones(u.shape)], -1) * depth[..., None]).reshape(-1, 3)
    points *= scale
    placed_at = rigid([1, 0, 0], 0, site)
    start = rigid([1, 2, 3], 8, np.array([3, -2, 1]) * scale, centre=points.mean(axis=0))
    source = tervalon.PointCloud(points, width=width, height=height)
    source.set_matrix_to_world(placed_at @ start)
    target = tervalon.PointCloud(points, width=width, height=height)
    target.set_matrix_to_world(placed_at)
    vision.align([source, target], icp_algorithm=Icp.PROJECTIVE_POINT_TO_PLANE_ICP,
                 max_correspondence_distance=60 * scale, max_icp_iterations=100)
    found = np.linalg.inv(placed_at) @ source.matrix_to_world()
    assert angle_between(found, np.eye(4)) < 0.05
    assert np.linalg.norm(found[:3, 3]) < 0.05 * scale


def test_align_chains_meshes_and_clouds_to_the_last_entry(compound):
    points, normals = compound
    faces = np.arange(len(points) // 3 * 3, dtype=np.int32).reshape(-1, 3)
    mesh = tervalon.Mesh(points, faces, normals)
    mesh.set_matrix_to_world(rigid([0, 0, 1], 5, [0, 2, 0]))
    middle = placed(points, normals, rigid([1, 0, 0], -6, [1, 0, 0]))
    last = placed(points, normals, rigid([0, 1, 0], 3, [0, 0, 2]))
    errors = vision.align([mesh, middle, last], max_icp_iterations=200)
    assert len(errors) == 2
    np.testing.assert_allclose(middle.matrix_to_world(), last.matrix_to_world(), atol=1e-6)
    np.testing.assert_allclose(mesh.matrix_to_world(), last.matrix_to_world(), atol=1e-6)


def test_vertices_no_triangle_uses_take_no_part_in_the_alignment(compound):
    # An exported mesh may keep vertices its triangles no longer use: here a clump 6 mm off
    # the box's top, within the correspondence distance, that would pull the mesh towards it.
    points, normals = compound
    faces = np.arange(len(points) // 3 * 3, dtype=np.int32).reshape(-1, 3)
    clump = np.random.default_rng(1).normal(size=(600, 3)) * [10.0, 10.0, 1.0] + [0.0, 0.0, 21.0]
    start = rigid([1, 2, 3], 4, [2, -1, 1])
    results = []
    for extra in (np.empty((0, 3)), clump):
        mesh = tervalon.Mesh(np.r_[points, extra], faces, np.r_[normals, np.tile([0.0, 0.0, 1.0], (len(extra), 1))])
        mesh.set_matrix_to_world(start)
        results.append((vision.align([mesh, placed(*compound)], max_icp_iterations=200), mesh.matrix_to_world()))
    (without, aligned), (with_clump, found) = results
    np.testing.assert_allclose(np.array(with_clump), np.array(without), atol=1e-9)
    np.testing.assert_allclose(found, aligned, atol=1e-9)
    assert angle_between(found, np.eye(4)) < 1e-6


PICKED = [[40, 0, 0], [0, 25, 0], [0, 0, 15], [-40, -25, 15]]


@pytest.mark.parametrize("picked", [
    [np.array(p, float) for p in PICKED],
    np.array(PICKED, float),
    np.asfortranarray(np.array(PICKED, ">i4")),
    np.repeat(np.array(PICKED, np.float32), 2, axis=0)[::2],
], ids=["vectors", "array", "fortran-big-endian", "strided"])
def test_manual_correspondences(compound, picked):
    start = rigid([2, -1, 1], 40, [10, 0, -5])
    source, target = placed(*compound, start), placed(*compound)
    (before, after), = vision.align([source, target], icp_algorithm=Icp.MANUAL_CORRESPONDENCES,
                                    correspondences=[picked, picked])
    np.testing.assert_allclose(source.matrix_to_world(), np.eye(4), atol=1e-9)
    assert before > 10 and after < 1e-9


def test_correspondences_beyond_memory_are_refused_by_name():
    # A broadcast array announces 2**40 points in 24 bytes; converted point by point, they
    # ended in a bare MemoryError (std::bad_alloc), or on a larger machine in hours of work.
    import subprocess
    import sys
    import textwrap

    script = textwrap.dedent("""
        import resource
        import numpy as np
        import tervalon
        from tervalon import vision
        resource.setrlimit(resource.RLIMIT_AS, (8 << 30, 8 << 30))
        rows = np.broadcast_to(np.ones(3), (2**40, 3))
        clouds = [tervalon.PointCloud(np.eye(3)), tervalon.PointCloud(np.eye(3))]
        try:
            vision.align(clouds, icp_algorithm=vision.AlignmentIcpAlgorithm.MANUAL_CORRESPONDENCES,
                         correspondences=[rows, rows])
        except ValueError as error:
            print(error)
        """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("correspondences: 1099511627776 points need 5.28e+04 GB, more than this machine's")


def test_correspondences_that_run_out_of_memory_name_their_argument(errors_under_memory_limit):
    # Their contiguous copy fails in NumPy; its error was dropped and pybind11 reported
    # "error_already_set called while Python error indicator not set".
    call = ("vision.align([tervalon.PointCloud(np.eye(3))] * 2, correspondences=[rows, rows], "
            "icp_algorithm=vision.AlignmentIcpAlgorithm.MANUAL_CORRESPONDENCES)")
    call = call.replace("rows", "np.broadcast_to(np.ones(3), (2**26, 3))")
    error = errors_under_memory_limit({"align": call})["align"]
    assert error.startswith("MemoryError: correspondences: Unable to allocate"), error


def test_a_failed_alignment_moves_nothing(compound):
    first = placed(*compound, rigid([0, 0, 1], 4, [0, 0, 0]))
    second = placed(*compound, rigid([0, 1, 0], 3, [1, 0, 0]))
    third = placed(*compound)
    before = [first.matrix_to_world(), second.matrix_to_world()]
    # The second pair aligns within 30 mm, the first not at all within 1 micrometre.
    with pytest.raises(tervalon.AlgorithmExecutionError, match=r"^Algorithm returned with error status: 1$"):
        vision.align([first, second, third], max_correspondence_distance=1e-3)
    np.testing.assert_array_equal(first.matrix_to_world(), before[0])
    np.testing.assert_array_equal(second.matrix_to_world(), before[1])


def test_align_refuses_bad_calls(compound):
    cloud = placed(*compound)
    with pytest.raises(ValueError, match="^Empty list is not supported$"):
        vision.align([])
    with pytest.raises(ValueError, match="^Algorithm does not support input data$"):
        vision.align([cloud])
    with pytest.raises(ValueError, match="^Algorithm does not support input data$"):
        vision.align([cloud, tervalon.PointCloud()])
    with pytest.raises(ValueError, match="^point_clouds_or_meshes: entry 1 is None$"):
        vision.align([cloud, None])
    with pytest.raises(TypeError):
        vision.align([cloud, placed(*compound)], False)
    with pytest.raises(tervalon.AlgorithmExecutionError, match=r"^Algorithm returned with error status: 2$"):
        vision.align([cloud, placed(*compound)], max_correspondence_distance=float("nan"))


@pytest.mark.parametrize("method", [Icp.POINT_TO_PLANE_ICP, Icp.RANSAC_GLOBAL_REGISTRATION])
def test_align_refuses_a_voxel_size_too_small_for_the_clouds(compound, method):
    source, target = placed(*compound, rigid([1, 2, 3], 8, [3, -2, 1])), placed(*compound)
    start = source.matrix_to_world()
    with pytest.raises(tervalon.AlgorithmExecutionError, match=r"^Algorithm returned with error status: 2$") as raised:
        vision.align([source, target], icp_algorithm=method, voxel_size=1e-9)
    (reason,) = raised.value.__notes__
    assert re.fullmatch(r"inputs 0 and 1: the voxel size 1e-09 is too small for points spanning [\d.]+ x [\d.]+ x "
                        r"[\d.]+: it needs [\d.e+]+ voxels along one axis, at most 2147483647 are possible", reason)
    np.testing.assert_array_equal(source.matrix_to_world(), start)


def test_fast_global_registration_of_a_few_points_says_what_is_missing(compound):
    # Four points of the compound: too few for the feature matching to keep two matches.
    points, normals = compound
    picked = [809, 1532, 1909, 2549]
    source, target = placed(points[picked], normals[picked]), placed(*compound)
    with pytest.raises(tervalon.AlgorithmExecutionError, match=r"^Algorithm returned with error status: 1$") as raised:
        vision.align([source, target], icp_algorithm=Icp.FAST_GLOBAL_REGISTRATION)
    (reason,) = raised.value.__notes__
    assert re.fullmatch(r"inputs 0 and 1: fast global registration found too few feature matches between the 4 and "
                        r"\d+ points left after reduction to voxels of [\d.]+; give more points or a smaller voxel_size",
                        reason)
    np.testing.assert_array_equal(source.matrix_to_world(), np.eye(4))


@pytest.fixture(scope="module")
def sphere_samples():
    """Two independent samples of one sphere of radius 50 mm with outward normals: every
    rotation about the centre fits equally well, so the ICP steps never shrink."""
    clouds = []
    for seed in (11, 12):
        directions = np.random.default_rng(seed).normal(size=(1500, 3))
        directions /= np.linalg.norm(directions, axis=1, keepdims=True)
        clouds.append((50.0 * directions, directions))
    return clouds


def icp_steps(capfd):
    """The ICP steps of the alignments just logged, and whether each converged."""
    found = re.findall(r"aligned to input \d+ in (\d+) ICP steps( \(not converged\))?", capfd.readouterr().err)
    return [(int(steps), not unconverged) for steps, unconverged in found]


@pytest.mark.parametrize("method", [Icp.POINT_TO_POINT_ICP, Icp.POINT_TO_PLANE_ICP, Icp.GENERALIZED_ICP])
def test_align_stops_once_the_error_no_longer_changes(sphere_samples, method, restore_log_level, capfd):
    source, target = (placed(*sample) for sample in sphere_samples)
    tervalon.set_log_level(1)
    (before, after), = vision.align([source, target], icp_algorithm=method, max_icp_iterations=3000)
    (steps, converged), = icp_steps(capfd)
    assert converged and steps < 300
    assert after <= before < 3.0
    # The pose may turn about the centre but not move it.
    np.testing.assert_allclose(source.matrix_to_world()[:3, 3], 0, atol=0.5)


def test_align_refuses_iteration_counts_that_never_end(compound, restore_log_level, capfd):
    source, target = placed(*compound, rigid([1, 2, 3], 8, [3, -2, 1])), placed(*compound)
    start = source.matrix_to_world()
    for count in (100001, 2**31 - 1):
        with pytest.raises(tervalon.AlgorithmExecutionError, match=r"^Algorithm returned with error status: 2$"):
            vision.align([source, target], max_icp_iterations=count)
        assert f"the ICP iterations must be at most 100000, got {count}" in capfd.readouterr().err
        np.testing.assert_array_equal(source.matrix_to_world(), start)
    with pytest.raises(tervalon.AlgorithmExecutionError, match=r"^Algorithm returned with error status: 2$"):
        vision.optimize_poses(point_clouds=[source, target], iterations=100001)
    assert "the ICP iterations must be at most 100000, got 100001" in capfd.readouterr().err
    vision.align([source, target], max_icp_iterations=100000)
    assert angle_between(source.matrix_to_world(), np.eye(4)) < 0.05


@pytest.fixture(scope="module")
def wavy_grid():
    """The wavy surface on a grid of 150 x 150 points (a dense cloud) with its normals: more
    points than our passes over a cloud take on one thread."""
    y, x = np.mgrid[-60:60:150j, -60:60:150j]
    x, y = x.ravel(), y.ravel()
    bump = 25 * np.exp(-((x - 10) ** 2 + (y + 20) ** 2) / 300)
    slope_x = 10 / 13 * np.cos(x / 13) * np.cos(y / 17) - bump * 2 * (x - 10) / 300
    slope_y = -10 / 17 * np.sin(x / 13) * np.sin(y / 17) - bump * 2 * (y + 20) / 300
    normals = np.c_[-slope_x, -slope_y, np.ones_like(x)]
    return np.c_[x, y, wavy_height(x, y)], normals / np.linalg.norm(normals, axis=1, keepdims=True)


# Every 4th point of the grid: a cloud summed in one running sum, whose search is still
# spread over the threads.
@pytest.mark.parametrize("method, iterations, stride", [
    (Icp.POINT_TO_POINT_ICP, 50, 1), (Icp.POINT_TO_PLANE_ICP, 3, 1), (Icp.GENERALIZED_ICP, 50, 1),
    (Icp.POINT_TO_POINT_ICP, 50, 4), (Icp.POINT_TO_PLANE_ICP, 3, 4),
])
def test_align_gives_the_same_errors_and_pose_to_the_bit_on_any_thread_count(wavy_grid, method, iterations, stride):
    # The errors were summed over threads in the order they finished: from run to run the
    # error before the alignment (and after it, when the loop did not converge) differed in
    # its last digits.
    cv2 = pytest.importorskip("cv2")
    threads = cv2.getNumThreads()
    points, normals = wavy_grid[0][::stride], wavy_grid[1][::stride]

    def run(count):
        cv2.setNumThreads(count)  # our worker pool follows OpenCV's thread setting
        source = placed(points, normals, rigid([0, 0, 1], 4, [2, -1, 1]))
        errors = vision.align([source, placed(points, normals)], icp_algorithm=method, max_icp_iterations=iterations,
                              max_correspondence_distance=20)
        return errors, source.matrix_to_world()

    try:
        runs = [run(count) for count in (threads, threads, threads, threads, 1, 3)]
    finally:
        cv2.setNumThreads(threads)
    for errors, matrix in runs[1:]:
        assert errors == runs[0][0]
        np.testing.assert_array_equal(matrix, runs[0][1])


def test_a_child_forked_after_icp_runs_its_own(wavy_grid, tmp_path):
    # The passes over the points ran in OpenMP regions: a child forked after one hung in its
    # first ICP. In a subprocess, so that a hang ends by the child's alarm and not in pytest;
    # for each kind a process forked before any ICP runs one, then forks the child.
    import subprocess
    import sys
    import textwrap

    np.save(tmp_path / "grid.npy", np.stack(wavy_grid))
    script = textwrap.dedent(f"""
        import os, signal
        import numpy as np
        import tervalon
        from tervalon import vision
        points, normals = np.load({str(tmp_path / "grid.npy")!r})
        def align(method):
            source = tervalon.PointCloud(points, normals, width=150, height=150)
            source.set_matrix_to_world(np.array({rigid([0, 0, 1], 4, [2, -1, 1]).tolist()}))
            target = tervalon.PointCloud(points, normals, width=150, height=150)
            vision.align([source, target], icp_algorithm=method, max_correspondence_distance=20)
        def exit_code(pid):
            return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
        for method in (vision.AlignmentIcpAlgorithm.POINT_TO_POINT_ICP, vision.AlignmentIcpAlgorithm.POINT_TO_PLANE_ICP,
                       vision.AlignmentIcpAlgorithm.GENERALIZED_ICP,
                       vision.AlignmentIcpAlgorithm.PROJECTIVE_POINT_TO_PLANE_ICP):
            parent = os.fork()
            if parent == 0:
                align(method)
                child = os.fork()
                if child == 0:
                    signal.alarm(10)
                    align(method)
                    os._exit(0)
                print(method.name, exit_code(child), flush=True)
                os._exit(0)
            exit_code(parent)
        """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    # -14 for a child ended by its alarm
    assert result.stdout.splitlines() == [f"{method} 0" for method in ("POINT_TO_POINT_ICP", "POINT_TO_PLANE_ICP",
                                                                        "GENERALIZED_ICP",
                                                                        "PROJECTIVE_POINT_TO_PLANE_ICP")]


@pytest.fixture
def interrupt_after():
    """Arranges a Ctrl-C (SIGINT's own handler, raising KeyboardInterrupt) to arrive after the
    given seconds, from the system timer: the call that holds the interpreter lock must notice
    it by itself."""
    import signal

    previous = signal.signal(signal.SIGALRM, signal.default_int_handler)
    yield lambda seconds: signal.setitimer(signal.ITIMER_REAL, seconds)
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, previous)


@pytest.mark.parametrize("method", [Icp.POINT_TO_PLANE_ICP, Icp.RANSAC_GLOBAL_REGISTRATION])
def test_ctrl_c_stops_align_and_moves_nothing(sphere_samples, interrupt_after, method):
    # Without a tolerance every one of the iterations runs: minutes, unless interrupted.
    source, target = (placed(*sample) for sample in sphere_samples)
    source.set_matrix_to_world(rigid([0, 0, 1], 1, [0.5, 0, 0]))
    before = [source.matrix_to_world(), target.matrix_to_world()]
    interrupt_after(0.3)
    with pytest.raises(KeyboardInterrupt):
        vision.align([source, target], icp_algorithm=method, max_icp_iterations=100000, abort_parameter_tolerance=0)
    np.testing.assert_array_equal(source.matrix_to_world(), before[0])
    np.testing.assert_array_equal(target.matrix_to_world(), before[1])
    # Nothing of the stop lingers: the next call runs as usual.
    vision.align([source, target], icp_algorithm=method, max_icp_iterations=50)


@pytest.fixture
def own_alarm_handler():
    """Installs a handler of our own for the system timer's signal; yields the list of the
    source placements it saw, one per alarm."""
    import signal

    seen, source = [], []
    previous = signal.signal(signal.SIGALRM, lambda *_: seen.append(source[0].matrix_to_world()))
    yield seen, source
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, previous)


def test_a_signal_handler_of_the_users_waits_until_align_returns(sphere_samples, own_alarm_handler):
    # Run in the middle of the loop, the handler's code could change or free the clouds the
    # run works on; it runs once the call has returned and the clouds are placed.
    import signal

    seen, seen_source = own_alarm_handler
    source, target = (placed(*sample) for sample in sphere_samples)
    start = rigid([0, 0, 1], 1, [0.5, 0, 0])
    source.set_matrix_to_world(start)
    seen_source.append(source)
    signal.setitimer(signal.ITIMER_REAL, 0.1)  # well inside the run, which takes some 0.4 s
    vision.align([source, target], max_icp_iterations=1500, abort_parameter_tolerance=0)
    assert len(seen) == 1
    np.testing.assert_array_equal(seen[0], source.matrix_to_world())
    assert np.abs(seen[0] - start).max() > 0.1


def test_ctrl_c_stops_align_while_the_user_handles_other_signals(sphere_samples, own_alarm_handler):
    import os
    import signal
    import subprocess

    source, target = (placed(*sample) for sample in sphere_samples)
    before = source.matrix_to_world()
    # Python's own handler, as an interactive program has it: one started in the background by
    # a shell without job control inherits Ctrl-C ignored, and Python then installs none.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    sender = subprocess.Popen(["sh", "-c", f"sleep 0.3; kill -INT {os.getpid()}"])
    try:
        with pytest.raises(KeyboardInterrupt):
            vision.align([source, target], max_icp_iterations=100000, abort_parameter_tolerance=0)
    finally:
        sender.wait()
        signal.signal(signal.SIGINT, previous)
    np.testing.assert_array_equal(source.matrix_to_world(), before)


@pytest.mark.parametrize("raises", [True, False])
def test_a_ctrl_c_handler_of_the_users_decides_whether_align_stops(sphere_samples, raises):
    # asyncio.run installs such a handler: it raises at the second Ctrl-C. Left until the call
    # returned, no Ctrl-C could stop a run of minutes; run when the Ctrl-C arrives, it stops
    # the run by raising, and a handler that only takes note lets the run finish.
    import os
    import signal
    import subprocess

    calls = []

    def handler(signum, frame):
        calls.append(signum)
        if raises:
            raise KeyboardInterrupt

    previous = signal.signal(signal.SIGINT, handler)
    source, target = (placed(*sample) for sample in sphere_samples)
    before = source.matrix_to_world()
    sender = subprocess.Popen(["sh", "-c", f"sleep 0.3; kill -INT {os.getpid()}"])
    try:
        if raises:
            with pytest.raises(KeyboardInterrupt):
                vision.align([source, target], max_icp_iterations=100000, abort_parameter_tolerance=0)
            np.testing.assert_array_equal(source.matrix_to_world(), before)
        else:
            vision.align([source, target], max_icp_iterations=3000, abort_parameter_tolerance=0)
            assert np.abs(source.matrix_to_world() - before).max() > 0
    finally:
        sender.wait()
        signal.signal(signal.SIGINT, previous)
    assert calls == [signal.SIGINT]


def test_align_defaults_come_from_the_platform():
    parameters = vision.align.__doc__.splitlines()[0]
    assert "icp_algorithm: tervalon.vision.AlignmentIcpAlgorithm = <AlignmentIcpAlgorithm.POINT_TO_PLANE_ICP: 3>" in parameters
    assert "correspondences: List[List[numpy.ndarray[numpy.float64[3, 1]]]] = []" in parameters


TRUE_POSES = [rigid([0.2 * k, 0.1, 1.0], 10 * k, [5 * k, -3 * k, 2 * k]) for k in range(4)]
OFFSET = rigid([1, 1, 0], 2, [1, -1, 0.5])


@pytest.fixture(scope="module")
def views(compound):
    """Four partial views of the compound (220 degrees of azimuth each, 90 apart) in their own
    frames: (points, normals, true pose)."""
    points, normals = compound
    azimuth = np.degrees(np.arctan2(points[:, 1], points[:, 0]))
    result = []
    for k, truth in enumerate(TRUE_POSES):
        inside = np.abs((azimuth - (-180 + 90 * k) + 180) % 360 - 180) < 110
        inverse = np.linalg.inv(truth)
        result.append((points[inside] @ inverse[:3, :3].T + inverse[:3, 3], normals[inside] @ inverse[:3, :3].T, truth))
    return result


def loop_clouds(views):
    """The views placed at their true poses, all but the first off by 2 degrees and 1.5 mm."""
    return [placed(p, n, truth if k == 0 else OFFSET @ truth) for k, (p, n, truth) in enumerate(views)]


@pytest.mark.parametrize("mode, options", [
    (Mode.MOTION_AVERAGING, {}),
    (Mode.LEAST_SQUARES, {}),
    (Mode.LEAST_SQUARES, {"recompute_overlap": True, "compute_bidirectional_relative_motion": True}),
])
def test_optimize_poses_closes_a_noise_free_loop(views, mode, options):
    clouds = loop_clouds(views)
    starts = [c.matrix_to_world() for c in clouds]
    assert vision.optimize_poses(point_clouds=clouds, mode=mode, **options) == []
    for cloud, (_, _, truth) in zip(clouds, views):
        np.testing.assert_allclose(cloud.matrix_to_world(), truth, atol=1e-6)

    clouds = loop_clouds(views)
    maps = vision.optimize_poses(point_clouds=clouds, mode=mode, export_pose_update_map=True)
    assert len(maps) == 4 and all(isinstance(m, tervalon.SharedImageSet) for m in maps)
    for update, start, cloud in zip(maps, starts, clouds):
        np.testing.assert_allclose(update.numpy()[0, ..., 0] @ start, cloud.matrix_to_world(), atol=1e-9)


def test_optimize_poses_on_an_explicit_graph():
    # The optimised poses of an explicit graph are its pose updates applied to the given poses.
    constraint_source = vision.PoseGraphOptimization.LeastSquaresSolution()
    for k, truth in enumerate(TRUE_POSES):
        constraint_source.add_pose(k, truth)
    for k in range(4):
        nxt = (k + 1) % 4
        constraint_source.add_constraint(k, nxt, np.linalg.inv(TRUE_POSES[k]) @ TRUE_POSES[nxt], np.eye(6))
    poses = {k: (TRUE_POSES[0] if k == 0 else np.eye(4)) for k in range(4)}
    for mode in (Mode.MOTION_AVERAGING, Mode.LEAST_SQUARES):
        arguments = dict(poses=poses, constraints=constraint_source.constraints, mode=mode)
        assert vision.optimize_poses(**arguments) == []
        maps = vision.optimize_poses(**arguments, export_pose_update_map=True)
        for k, update in enumerate(maps):
            np.testing.assert_allclose(update.numpy()[0, ..., 0] @ poses[k], TRUE_POSES[k], atol=1e-8)


def test_ctrl_c_during_the_overlap_phase_stops_optimize_poses(views, facility):
    # The overlap of 20 dense clouds took 36 s without one look for a Ctrl-C. No pair of these
    # views overlaps fully, so no registration runs: of the checks, all but one per cloud and
    # one per pair are the overlap's, and the 40th lands in it.
    clouds = loop_clouds(views)
    starts = [c.matrix_to_world() for c in clouds]
    facility.interrupt_at_check(40)
    with pytest.raises(KeyboardInterrupt):
        vision.optimize_poses(point_clouds=clouds, min_overlap=1.0)
    for cloud, start in zip(clouds, starts):
        np.testing.assert_array_equal(cloud.matrix_to_world(), start)
    # Nothing of the stop lingers: the next call runs as usual.
    assert vision.optimize_poses(point_clouds=clouds, min_overlap=1.0) == []


@pytest.mark.parametrize("check, start, arguments", [
    # The features of 3 600 points are matched in 33 dimensions after the third check, for
    # seconds at a few hundred thousand points; of a cloud's copy, RANSAC's first hypothesis
    # holds and the run made 4 checks in all.
    (12, np.eye(4), dict(icp_algorithm=Icp.RANSAC_GLOBAL_REGISTRATION, voxel_size=2.0, max_icp_iterations=1)),
    # One ICP step of 22 500 points made one check in all: one pass over millions of points
    # takes seconds.
    (3, rigid([0, 0, 1], 4, [2, -1, 1]), dict(icp_algorithm=Icp.POINT_TO_POINT_ICP, max_icp_iterations=1)),
])
def test_ctrl_c_is_seen_within_our_long_loops(wavy_grid, facility, check, start, arguments):
    cv2 = pytest.importorskip("cv2")
    threads = cv2.getNumThreads()
    cv2.setNumThreads(1)  # the calling thread makes every check: their order is fixed
    try:
        source = placed(*wavy_grid, start)
        facility.interrupt_at_check(check)
        with pytest.raises(KeyboardInterrupt):
            vision.align([source, placed(*wavy_grid)], max_correspondence_distance=20, **arguments)
    finally:
        cv2.setNumThreads(threads)
    np.testing.assert_array_equal(source.matrix_to_world(), start)


def test_optimize_poses_refuses_bad_calls(views):
    message = r"^if ``point_clouds`` are not provided, then ``poses`` and ``constraints`` must be provided$"
    with pytest.raises(ValueError, match=message):
        vision.optimize_poses()
    with pytest.raises(ValueError, match=message):
        vision.optimize_poses(poses={0: np.eye(4)})
    clouds = loop_clouds(views)
    with pytest.raises(ValueError, match="^point_clouds: entry 2 is None$"):
        vision.optimize_poses(point_clouds=[clouds[0], clouds[1], None])
    with pytest.raises(ValueError, match="^Algorithm does not support input data$"):
        vision.optimize_poses(point_clouds=[clouds[0]])
    with pytest.raises(TypeError):
        vision.optimize_poses(clouds)

    starts = [c.matrix_to_world() for c in clouds]
    with pytest.raises(tervalon.AlgorithmExecutionError, match=r"^Algorithm returned with error status: \d+$"):
        vision.optimize_poses(point_clouds=clouds, poses={9: np.eye(4)})
    for cloud, start in zip(clouds, starts):
        np.testing.assert_array_equal(cloud.matrix_to_world(), start)


def test_optimize_poses_returns_only_the_exported_pose_update_maps(facility):
    graph = vision.PoseGraphOptimization.LeastSquaresSolution()
    graph.add_pose(0, np.eye(4))
    graph.add_pose(1, np.eye(4))
    graph.add_constraint(0, 1, np.eye(4), np.eye(6))
    arguments = dict(poses={0: np.eye(4), 1: np.eye(4)}, constraints=graph.constraints)

    def image_set(name):
        images = tervalon.SharedImageSet(np.zeros((1, 4, 4), np.float32), channels_last=False)
        images.name = name
        return images

    # Without the export flag the outputs are not looked at.
    facility.script_next_run(0, outputs=[image_set("map")])
    assert vision.optimize_poses(**arguments) == []
    facility.script_next_run(0, outputs=[image_set("first"), tervalon.PointCloud(), image_set("second")])
    maps = vision.optimize_poses(**arguments, export_pose_update_map=True)
    assert [m.name for m in maps] == ["first", "second"]
    facility.script_next_run(0, outputs=[tervalon.PointCloud()])
    with pytest.raises(tervalon.AlgorithmExecutionError, match="^Algorithm output could not be extracted$"):
        vision.optimize_poses(**arguments, export_pose_update_map=True)
