"""Cropping point clouds and meshes with a box, and baking vertex colours into a texture."""

import math

import numpy as np
import pytest

import tervalon
from tervalon import vision


def rotation(axis, degrees):
    axis = np.asarray(axis, float) / np.linalg.norm(axis)
    k = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    angle = math.radians(degrees)
    return np.eye(3) + math.sin(angle) * k + (1 - math.cos(angle)) * k @ k


def rigid(axis, degrees, translation):
    matrix = np.eye(4)
    matrix[:3, :3] = rotation(axis, degrees)
    matrix[:3, 3] = translation
    return matrix


BOX_TRANSFORM = rigid([1, 2, 3], 35.0, [5.0, -3.0, 2.0])
BOX_CENTER = np.array([1.0, 2.0, -1.0])
BOX_EXTENT = np.array([12.0, 8.0, 10.0])  # full edge lengths
CLOUD_WORLD = rigid([0, 0, 1], -20.0, [2.0, 1.0, 0.0])


def inside_box(points_in_world, center=BOX_CENTER, extent=BOX_EXTENT, transform=BOX_TRANSFORM):
    """The in-box test, computed independently: the box spans center +- extent / 2 in its own frame."""
    homogeneous = np.c_[points_in_world, np.ones(len(points_in_world))]
    in_box = (np.linalg.inv(transform) @ homogeneous.T).T[:, :3]
    return np.all(np.abs(in_box - center) <= extent / 2, axis=1)


def to_world(points, world):
    return points @ world[:3, :3].T + world[:3, 3]


@pytest.fixture
def scattered():
    rng = np.random.default_rng(7)
    points = rng.uniform(-10, 10, size=(4000, 3))
    normals = rng.normal(size=(4000, 3))
    colors = rng.uniform(size=(4000, 3))
    cloud = tervalon.PointCloud(points, normals=normals, colors=colors)
    cloud.set_matrix_to_world(CLOUD_WORLD)
    return cloud


@pytest.mark.parametrize("discard_inside", [False, True])
def test_point_cloud_crop_matches_the_box_test(scattered, discard_inside):
    points, normals, colors = scattered.points, scattered.normals, scattered.colors
    keep = inside_box(to_world(points, CLOUD_WORLD)) != discard_inside
    assert 200 < keep.sum() < 3800
    vision.crop_point_clouds([scattered], discard_inside, BOX_CENTER, BOX_EXTENT, BOX_TRANSFORM)
    np.testing.assert_array_equal(scattered.points, points[keep])
    np.testing.assert_array_equal(scattered.normals, normals[keep])
    np.testing.assert_array_equal(scattered.colors, colors[keep])
    np.testing.assert_array_equal(scattered.matrix_to_world(), CLOUD_WORLD)


def test_a_box_far_from_the_origin_crops_as_one_near_it(cube):
    # Site coordinates put scans kilometres from the origin (1e9 mm here): the box's faces
    # are as sharp there, to rounding, as near the origin.
    offset = np.array([1e9, -2e9, 5e8])
    points = np.random.default_rng(3).uniform(-10, 10, (4000, 3))
    # Away from the faces by more than positions near 2e9 are rounded to.
    points = points[np.all(np.abs(np.abs(points) - 5.0) > 1e-6, axis=1)]
    cloud = tervalon.PointCloud(points + offset)
    vision.crop_point_clouds([cloud], box_center=offset, box_extent=np.full(3, 10.0))
    np.testing.assert_array_equal(cloud.points, points[np.all(np.abs(points) <= 5.0, axis=1)] + offset)

    vertices, faces = cube
    near, far = tervalon.Mesh(vertices * 10 - 5, faces), tervalon.Mesh(vertices * 10 - 5 + offset, faces)
    box = np.array([2.5, 0.0, 0.0]), np.full(3, 5.0)
    vision.crop_meshes([near], False, True, *box)
    vision.crop_meshes([far], False, True, box[0] + offset, box[1])
    np.testing.assert_array_equal(far.faces, near.faces)
    np.testing.assert_allclose(far.vertices - offset, near.vertices, rtol=0, atol=1e-6)


def test_dense_cloud_keeps_its_grid():
    y, x = np.mgrid[0:20, 0:30]
    grid = np.stack([x, y, np.zeros_like(x)], axis=-1).reshape(-1, 3).astype(float)
    cloud = tervalon.PointCloud(grid, width=30, height=20)
    vision.crop_point_clouds([cloud], box_center=np.array([10.0, 10.0, 0.0]), box_extent=np.array([9.0, 5.0, 1.0]),
                             box_transform=np.eye(4))
    assert (cloud.width, cloud.height, len(cloud)) == (30, 20, 600)
    kept = np.all(np.abs(grid - [10, 10, 0]) <= [4.5, 2.5, 0.5], axis=1)
    np.testing.assert_array_equal(cloud.points[kept], grid[kept])
    assert np.all(np.isnan(cloud.points[~kept]))


def test_several_clouds_are_cropped_in_one_run(scattered, facility):
    other = tervalon.PointCloud(scattered.points[:100] * 0.5)
    before = [to_world(scattered.points, CLOUD_WORLD), other.points]
    vision.crop_point_clouds([scattered, other], True, BOX_CENTER, BOX_EXTENT, BOX_TRANSFORM)
    assert len(facility.runs()) == 1 and facility.runs()[0]["input_count"] == 2
    np.testing.assert_allclose(to_world(scattered.points, CLOUD_WORLD), before[0][~inside_box(before[0])])
    np.testing.assert_array_equal(other.points, before[1][~inside_box(before[1])])


# A Ctrl-C during a crop was heard once the call had returned, with the objects already cut.
@pytest.mark.parametrize("kind", ["point clouds", "meshes"])
def test_ctrl_c_leaves_the_cropped_objects_as_they_were(scattered, stopped_at_every_check, kind):
    if kind == "point clouds":
        def arrays():
            return [scattered.points, scattered.normals, scattered.colors]

        def crop():
            vision.crop_point_clouds([scattered], True, BOX_CENTER, BOX_EXTENT, BOX_TRANSFORM)
    else:
        sphere = uv_sphere()

        def arrays():
            return [sphere.vertices, sphere.faces, sphere.colors]

        def crop():
            vision.crop_meshes([sphere], True, True, np.array([0.0, 0.0, 54.0]), np.full(3, 100.0), np.eye(4))

    before = [a.tobytes() for a in arrays()]

    def unchanged():
        assert [a.tobytes() for a in arrays()] == before

    stopped_at_every_check(crop, unchanged)
    assert [a.tobytes() for a in arrays()] != before


def test_without_a_box_the_clouds_bounds_are_kept(scattered):
    points = scattered.points
    vision.crop_point_clouds([scattered])
    np.testing.assert_array_equal(scattered.points, points)
    vision.crop_point_clouds([scattered], True)
    assert len(scattered) == 0


def test_a_box_given_in_part_keeps_the_rest_of_the_algorithms_box():
    # The cloud's own box is centred on (5, 5, 5); only its extent is replaced.
    cloud = tervalon.PointCloud(np.array([[0.0, 0, 0], [10, 10, 10], [5, 5, 5], [6, 5, 5]]))
    vision.crop_point_clouds([cloud], box_extent=np.array([3.0, 3.0, 3.0]))
    np.testing.assert_array_equal(cloud.points, [[5, 5, 5], [6, 5, 5]])


BAD_BOXES = [
    ({"box_extent": np.zeros(3)}, "the box extent must be positive and finite on every axis, got (0, 0, 0)"),
    ({"box_extent": np.array([1.0, -1.0, 1.0])}, "the box extent must be positive"),
    ({"box_extent": np.array([1.0, math.inf, 1.0])}, "the box extent must be positive"),
    ({"box_center": np.array([math.nan, 0.0, 0.0])}, "the box centre must be finite"),
    ({"box_transform": np.diag([2.0, 2.0, 2.0, 1.0])}, "finite rigid transform"),
    ({"box_transform": np.diag([1.0, 1.0, -1.0, 1.0])}, "finite rigid transform"),
    ({"box_transform": np.full((4, 4), math.nan)}, "finite rigid transform"),
]


@pytest.mark.parametrize("keywords, reason", BAD_BOXES)
def test_bad_boxes_are_refused_and_nothing_changes(scattered, facility, keywords, reason):
    facility.capture_log(True)
    cube = tervalon.Mesh(np.eye(3), [[0, 1, 2]])
    points = scattered.points
    with pytest.raises(tervalon.AlgorithmExecutionError, match="Algorithm returned with error status: 2"):
        vision.crop_point_clouds([scattered], **keywords)
    with pytest.raises(tervalon.AlgorithmExecutionError, match="Algorithm returned with error status: 2"):
        vision.crop_meshes([cube], **keywords)
    np.testing.assert_array_equal(scattered.points, points)
    assert cube.num_faces == 1
    assert any(reason in message for _, message in facility.captured_log())


def test_crop_meshes_default_box_is_refused(cube):
    mesh = tervalon.Mesh(*cube)
    with pytest.raises(tervalon.AlgorithmExecutionError, match="status: 2"):
        vision.crop_meshes([mesh])
    assert mesh.num_faces == 12
    # None keeps the algorithm's own box, which holds the whole mesh.
    vision.crop_meshes([mesh], box_center=None, box_extent=None)
    assert mesh.num_faces == 12


def test_crop_arguments_are_checked(cube):
    with pytest.raises(ValueError, match="^Empty list is not supported$"):
        vision.crop_point_clouds([])
    with pytest.raises(ValueError, match="^Empty list is not supported$"):
        vision.crop_meshes([])
    with pytest.raises(ValueError, match="^Algorithm does not support input data$"):
        vision.crop_point_clouds([tervalon.PointCloud(), None])
    with pytest.raises(TypeError):
        vision.crop_meshes([tervalon.PointCloud()])


def uv_sphere(radius=10.0, rings=24, segments=48):
    """A closed, outward-facing sphere mesh about the origin, coloured by position."""
    vertices = [[0.0, 0.0, radius]]
    for i in range(1, rings):
        polar = math.pi * i / rings
        for j in range(segments):
            azimuth = 2 * math.pi * j / segments
            vertices.append([radius * math.sin(polar) * math.cos(azimuth), radius * math.sin(polar) * math.sin(azimuth),
                             radius * math.cos(polar)])
    vertices.append([0.0, 0.0, -radius])
    bottom = len(vertices) - 1
    faces = []
    ring = lambda i, j: 1 + (i - 1) * segments + j % segments  # noqa: E731
    for j in range(segments):
        faces.append([0, ring(1, j), ring(1, j + 1)])
        faces.append([bottom, ring(rings - 1, j + 1), ring(rings - 1, j)])
    for i in range(1, rings - 1):
        for j in range(segments):
            faces.append([ring(i, j), ring(i + 1, j), ring(i + 1, j + 1)])
            faces.append([ring(i, j), ring(i + 1, j + 1), ring(i, j + 1)])
    vertices = np.array(vertices)
    return tervalon.Mesh(vertices, np.array(faces), colors=vertices / (2 * radius) + 0.5)


def closed_and_oriented(mesh):
    faces = mesh.faces
    directed = np.concatenate([faces[:, [0, 1]], faces[:, [1, 2]], faces[:, [2, 0]]])
    # Closed and consistently oriented: every directed edge appears once, and so does its reverse.
    forward = {tuple(e) for e in directed}
    return len(forward) == len(directed) and all((b, a) in forward for a, b in forward)


def volume(mesh):
    v, f = mesh.vertices, mesh.faces
    return np.sum(np.einsum("ij,ij->i", v[f[:, 0]], np.cross(v[f[:, 1]], v[f[:, 2]]))) / 6


def cap_volume(radius, height):
    return math.pi * height ** 2 * (3 * radius - height) / 3


@pytest.mark.parametrize("discard_inside", [False, True])
def test_meshes_are_cut_at_the_box_and_capped(discard_inside):
    sphere = uv_sphere()
    full = volume(sphere)
    world = rigid([0, 1, 0], 30.0, [3.0, 0.0, 0.0])
    sphere.set_matrix_to_world(world)
    # In world coordinates the box holds everything above the plane z = 4 of the sphere's frame.
    center_in_sphere = np.array([0.0, 0.0, 4.0 + 50.0])
    transform = world.copy()
    vision.crop_meshes([sphere], discard_inside, True, center_in_sphere, np.array([100.0, 100.0, 100.0]), transform)

    z = sphere.vertices[:, 2]
    if discard_inside:
        assert z.max() == pytest.approx(4.0, abs=1e-9)
    else:
        assert z.min() == pytest.approx(4.0, abs=1e-9)
    assert closed_and_oriented(sphere)
    # The polyhedron's cap holds the sphere cap's share of the polyhedron's volume, within a percent.
    cap = cap_volume(10.0, 6.0) / (4 / 3 * math.pi * 1000) * full
    expected = full - cap if discard_inside else cap
    assert volume(sphere) == pytest.approx(expected, rel=0.01)
    # Vertices on the cut interpolate the colours of their edge, which vary linearly.
    np.testing.assert_allclose(sphere.colors, sphere.vertices / 20 + 0.5, atol=1e-9)
    np.testing.assert_array_equal(sphere.matrix_to_world(), world)


def test_a_cut_through_a_tube_caps_the_ring_between_two_loops():
    sphere = uv_sphere()
    inner = uv_sphere(radius=5.0)
    # A hollow ball: the inner sphere faces inwards.
    vertices = np.vstack([sphere.vertices, inner.vertices])
    faces = np.vstack([sphere.faces, inner.faces[:, ::-1] + sphere.num_vertices])
    hollow = tervalon.Mesh(vertices, faces)
    vision.crop_meshes([hollow], False, True, np.array([0.0, 0.0, 50.0]), np.array([100.0, 100.0, 100.0]), np.eye(4))
    assert closed_and_oriented(hollow)
    full = volume(sphere) / 2 - volume(inner) / 2
    assert volume(hollow) == pytest.approx(full, rel=0.01)


@pytest.mark.parametrize("center, extent, share", [
    ([10.0, 10.0, 10.0], [20.0, 20.0, 20.0], 1 / 8),   # a box corner inside the sphere
    ([10.0, 10.0, 0.0], [20.0, 20.0, 40.0], 1 / 4),    # a box edge through the sphere
    # The slab -3 <= z <= 5 of the half x >= 0: pi (r^2 z - z^3 / 3) from -3 to 5, halved.
    ([10.0, 0.0, 1.0], [20.0, 40.0, 8.0], 0.5 * (458.0 + 1 / 3 + 291.0) / (4000 / 3)),
])
@pytest.mark.parametrize("discard_inside", [False, True])
def test_cuts_around_box_edges_and_corners_are_capped(center, extent, share, discard_inside):
    sphere = uv_sphere()
    full = volume(sphere)
    center, extent = np.array(center), np.array(extent)
    vision.crop_meshes([sphere], discard_inside, True, center, extent)
    assert closed_and_oriented(sphere)
    if discard_inside:
        share = 1 - share
    assert volume(sphere) == pytest.approx(share * full, rel=0.01)
    inside = np.all(np.abs(sphere.vertices - center) <= extent / 2 + 1e-9, axis=1)
    if not discard_inside:
        assert np.all(inside)


def unit_cube():
    """The cube [0, 1]^3 as 12 outward-facing triangles."""
    vertices = np.array([[x, y, z] for z in (0, 1) for y in (0, 1) for x in (0, 1)], float)
    faces = [[0, 2, 1], [1, 2, 3], [4, 5, 6], [5, 7, 6], [0, 1, 4], [1, 5, 4],
             [2, 6, 3], [3, 6, 7], [0, 4, 2], [2, 4, 6], [1, 3, 5], [3, 7, 5]]
    return tervalon.Mesh(vertices, np.array(faces))


# A box that shares walls with a box-shaped mesh, as a crop of a room to its own walls: the
# cut runs along the box's edges, where two of its faces meet, and is capped on the face
# across the walls, not on a wall the mesh already covers.
@pytest.mark.parametrize("center, extent", [
    ([0.5, 0.5, 1.0], [1.0, 1.0, 1.0]),   # four walls shared, cut at z = 0.5
    ([0.5, 1.0, 1.0], [1.0, 2.0, 1.0]),   # two walls shared
])
@pytest.mark.parametrize("discard_inside", [False, True])
def test_a_cut_along_the_walls_it_shares_with_the_box_is_capped(center, extent, discard_inside):
    cube = unit_cube()
    vision.crop_meshes([cube], discard_inside, True, np.array(center), np.array(extent))
    assert closed_and_oriented(cube)
    assert volume(cube) == pytest.approx(0.5, abs=1e-12)


# A sphere of 10 mm radius, and the same in metres in site coordinates thousands of
# kilometres out, or a thousandth of a micrometre across in metres: the box cuts and caps it,
# and crops a cloud, as near the origin at its own size.
@pytest.mark.parametrize("scale, offset", [(1.0, np.array([5e5, 5e6, 100.0])), (1e-3, np.array([5e5, 5e6, 100.0])),
                                           (1e-9, np.zeros(3))])
def test_boxes_at_any_place_and_size_crop_as_near_the_origin(scale, offset):
    center, extent = np.array([10.0, 0.0, 1.0]), np.array([20.0, 40.0, 8.0])
    near = uv_sphere()
    far = tervalon.Mesh(near.vertices * scale + offset, near.faces)
    vision.crop_meshes([near], False, True, center, extent)
    vision.crop_meshes([far], False, True, center * scale + offset, extent * scale)
    back = tervalon.Mesh((far.vertices - offset) / scale, far.faces)
    assert closed_and_oriented(back)
    assert far.num_faces == near.num_faces
    assert volume(back) == pytest.approx(volume(near), rel=1e-6)

    points = np.random.default_rng(3).uniform(-10, 10, (4000, 3))
    # Away from the faces by more than positions are rounded to.
    points = points[np.all(np.abs(np.abs(points) - 5.0) > 1e-6, axis=1)]
    cloud = tervalon.PointCloud(points * scale + offset)
    vision.crop_point_clouds([cloud], box_center=offset, box_extent=np.full(3, 10.0 * scale))
    np.testing.assert_array_equal(cloud.points, points[np.all(np.abs(points) <= 5.0, axis=1)] * scale + offset)


def test_without_closing_the_cut_stays_open():
    sphere = uv_sphere()
    vision.crop_meshes([sphere], False, False, np.array([0.0, 0.0, 50.0]), np.array([100.0, 100.0, 100.0]))
    assert not closed_and_oriented(sphere)
    assert sphere.vertices[:, 2].min() == pytest.approx(0.0, abs=1e-9)


def test_a_cut_that_ends_at_the_meshs_own_border_stays_open(facility):
    # An open dome whose rim crosses the box face x = 5: the cut there runs from the rim over
    # the dome and back to the rim, and encloses nothing on that face that a cap could fill.
    sphere = uv_sphere()
    upper = sphere.faces[np.all(sphere.vertices[sphere.faces][:, :, 2] >= -1e-9, axis=1)]
    used, faces = np.unique(upper, return_inverse=True)
    center, extent = np.array([-7.5, 0.0, 0.0]), np.array([25.0, 40.0, 30.0])
    cut = {}
    for close in (False, True):
        dome = tervalon.Mesh(sphere.vertices[used], faces.reshape(-1, 3))
        facility.capture_log(True)
        vision.crop_meshes([dome], False, close, center, extent)
        cut[close] = dome, facility.captured_log()
    (capped, warnings), (open_cut, _) = cut[True], cut[False]
    np.testing.assert_array_equal(capped.faces, open_cut.faces)
    np.testing.assert_array_equal(capped.vertices, open_cut.vertices)
    assert open_cut.vertices[:, 0].max() == pytest.approx(5.0, abs=1e-9)
    assert (3, "Cropping: 1 cut outline(s) of mesh 0 could not be closed and stay open") in warnings


def test_several_meshes_one_inside_the_box():
    near, far = uv_sphere(), uv_sphere()
    far.set_matrix_to_world(rigid([0, 0, 1], 0.0, [100.0, 0.0, 0.0]))
    vision.crop_meshes([near, far], False, False, np.zeros(3), np.full(3, 30.0))
    assert near.num_faces == uv_sphere().num_faces
    assert far.num_faces == 0 and far.num_vertices == 0


def test_texture_mapping_returns_a_new_textured_mesh():
    sphere = uv_sphere()
    first = vision.texture_mapping(sphere)
    second = vision.texture_mapping(sphere)
    assert first is not second and first is not sphere
    np.testing.assert_array_equal(first.vertices, sphere.vertices)
    np.testing.assert_array_equal(first.faces, sphere.faces)
    assert sphere.num_faces == 2 * 24 * 48 - 2 * 48


def test_texture_mapping_needs_faces_and_colours():
    for mesh in (tervalon.Mesh(np.eye(3), [[0, 1, 2]]), tervalon.Mesh(), None):
        with pytest.raises(ValueError, match="^Algorithm does not support input data$"):
            vision.texture_mapping(mesh)


def test_cropping_signatures_and_docstrings():
    doc = vision.crop_point_clouds.__doc__
    assert "discard_inside: bool = False, box_center: Optional[numpy.ndarray[numpy.float64[3, 1]]] = None" in doc
    assert "Removes vertices in a box-shaped region of a point_cloud. Operates in-place." in doc
    assert "\tpoint_clouds:  list of point_cloud objects." in doc
    doc = vision.crop_meshes.__doc__
    assert "close_resulting_holes: bool = False" in doc
    assert "close_resulting_holes: if True, closes the mesh on the cutting planes, only affects meshes." in doc
    assert "Algorithm that create a UV texture map from a mesh with vertex colors." in vision.texture_mapping.__doc__
