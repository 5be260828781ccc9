"""Point clouds, meshes, tracking sequences and the Data base: arrays in and out, errors."""

import gc
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import tervalon


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int32, np.uint16])
def test_point_cloud_from_arrays(sphere_points, dtype):
    points, normals = sphere_points
    points = (points * 10).astype(dtype)
    cloud = tervalon.PointCloud(points, normals=normals, colors=np.full(points.shape, 0.25))
    assert len(cloud) == len(points)
    assert cloud.points.dtype == np.float64
    np.testing.assert_array_equal(cloud.points, points.astype(np.float64))
    np.testing.assert_array_equal(cloud.normals, normals)
    np.testing.assert_array_equal(cloud.colors, np.full(points.shape, 0.25))
    assert cloud.kind == tervalon.Data.Kind.POINTSET


def test_point_cloud_arrays_are_copies(sphere_points):
    points, normals = sphere_points
    source = points.copy()
    cloud = tervalon.PointCloud(source)
    source[:] = 0
    out = cloud.points
    assert out.flags.owndata and out.flags.writeable and out.shape == (len(points), 3)
    out[:] = 1
    np.testing.assert_array_equal(cloud.points, points)
    assert cloud.normals is None and cloud.colors is None


@pytest.mark.parametrize("make_view", [
    pytest.param(lambda a: np.asfortranarray(a), id="fortran"),
    pytest.param(lambda a: a[::-3], id="strided"),
    pytest.param(lambda a: np.ascontiguousarray(a.T).T, id="transposed"),
])
def test_point_cloud_from_any_layout(sphere_points, make_view):
    view = make_view(sphere_points[0])
    np.testing.assert_array_equal(tervalon.PointCloud(view).points, view)


def test_uint8_colours_are_scaled_and_lists_accepted():
    cloud = tervalon.PointCloud([[0, 0, 0], [1, 2, 3]], colors=np.array([[255, 0, 51], [0, 255, 255]], np.uint8))
    np.testing.assert_allclose(cloud.colors, [[1, 0, 0.2], [0, 1, 1]])
    np.testing.assert_array_equal(cloud.points, [[0, 0, 0], [1, 2, 3]])


def _colour_cloud(colors):
    return tervalon.PointCloud(np.eye(3), colors=colors)


def _colour_cloud_set(colors):
    cloud = tervalon.PointCloud(np.eye(3), colors=np.full((3, 3), 0.5))
    cloud.colors = colors
    return cloud


def _colour_mesh(colors):
    return tervalon.Mesh(np.eye(3), [[0, 1, 2]], colors=colors)


def _colour_mesh_set(colors):
    mesh = tervalon.Mesh(np.eye(3), [[0, 1, 2]], colors=np.full((3, 3), 0.5))
    mesh.colors = colors
    return mesh


COLOUR_TAKERS = [pytest.param(make, id=make.__name__[1:])
                 for make in (_colour_cloud, _colour_cloud_set, _colour_mesh, _colour_mesh_set)]


def _with_row_one(value, dtype=np.float64):
    colors = np.array([[0, 0.5, 1], [0.25, 0.5, 0.75], [1, 1, 1]], dtype)
    colors[1, 1] = value
    return colors


@pytest.mark.parametrize("make", COLOUR_TAKERS)
@pytest.mark.parametrize("colors, shown", [
    (_with_row_one(255.0), "255"),
    (_with_row_one(-0.1), "-0.1"),
    (_with_row_one(np.nan), "nan"),
    (_with_row_one(np.inf), "inf"),
    (_with_row_one(1.5, np.float32), "1.5"),
    # Beyond float32 rounding of [0, 1] (four units in its last place at 1).
    (_with_row_one(1 + 5 * 2.0 ** -23), "1.0000005960464478"),
    (_with_row_one(-5 * 2.0 ** -23), "-5.960464477539062e-07"),
    (np.array([[0, 0, 0], [0, 128, 0], [0, 0, 0]], np.int64), "128"),  # 8-bit values, but not uint8
])
def test_colours_outside_zero_to_one_are_refused(make, colors, shown):
    # 8-bit values given as floats were taken as they were and saturated on save: a green of 128
    # read back as 255.
    with pytest.raises(ValueError, match=rf"^colors must be RGB in \[0, 1\]: row 1 holds {shown}; divide 8-bit "
                                         r"values by 255 or pass them as uint8$"):
        make(colors)


@pytest.mark.parametrize("make", COLOUR_TAKERS)
@pytest.mark.parametrize("colors, read", [
    (_with_row_one(0.0), _with_row_one(0.0)),
    (_with_row_one(1.0), _with_row_one(1.0)),
    (np.array([[0, 1, 1], [1, 0, 0], [0, 0, 0]], np.int64), [[0, 1, 1], [1, 0, 0], [0, 0, 0]]),
    (np.array([[0, 128, 255], [255, 0, 51], [0, 0, 0]], np.uint8), [[0, 128 / 255, 1], [1, 0, 0.2], [0, 0, 0]]),
    # Rounded in float32, as after a division: 1.0000001 was refused.
    (_with_row_one(np.nextafter(np.float32(1), np.float32(2)), np.float32), _with_row_one(1.0)),
    (_with_row_one(1.0000001), _with_row_one(1.0)),
    (_with_row_one(1 + 4 * 2.0 ** -23), _with_row_one(1.0)),
    (_with_row_one(-np.float32(2.0 ** -25), np.float32), _with_row_one(0.0)),
    (_with_row_one(-4 * 2.0 ** -23), _with_row_one(0.0)),
])
def test_colours_in_zero_to_one_and_uint8_colours_are_taken(make, colors, read):
    taken = make(colors).colors
    np.testing.assert_allclose(taken, read)
    # Stored clipped: a colour channel never leaves [0, 1].
    assert taken.min() >= 0.0 and taken.max() <= 1.0


def test_dense_point_cloud():
    grid = np.arange(24, dtype=float).reshape(8, 3)
    cloud = tervalon.PointCloud(grid, width=4, height=2)
    assert (cloud.width, cloud.height, cloud.is_dense) == (4, 2, True)
    assert repr(cloud) == "PointCloud(size: 8, normals: no, colors: no, width: 4, height: 2)"
    assert not tervalon.PointCloud(grid).is_dense


BAD_CLOUDS = [
    ((None,), {}, TypeError, "points must be an array of numbers, not None"),
    ((np.zeros((4, 2)),), {}, ValueError, r"points must have shape \(N, 3\), got \(4, 2\)"),
    ((np.zeros(3),), {}, ValueError, r"points must have shape \(N, 3\), got \(3,\)"),
    (([[0, 0, 0], [1, 1]],), {}, ValueError, "points must be an array of numbers with a regular shape"),
    ((np.array([["a", "b", "c"]]),), {}, TypeError, "points must hold integers or floats, got dtype <U1"),
    ((np.zeros((4, 3), bool),), {}, TypeError, "points must hold integers or floats, got dtype bool"),
    ((np.zeros((4, 3)), np.zeros((3, 3))), {}, ValueError, "normals has 3 rows, but there are 4 points"),
    ((np.zeros((4, 3)),), {"colors": np.zeros((5, 3))}, ValueError, "colors has 5 rows, but there are 4 points"),
    ((np.zeros((4, 3)),), {"width": 3, "height": 2}, ValueError, r"width \* height \(3 \* 2\) must equal"),
    ((np.zeros((4, 3)),), {"width": -2, "height": -2}, ValueError, "must not be negative"),
]


@pytest.mark.parametrize("args, kwargs, error, message", BAD_CLOUDS)
def test_bad_point_clouds_are_refused(args, kwargs, error, message):
    with pytest.raises(error, match=message):
        tervalon.PointCloud(*args, **kwargs)


def test_point_cloud_setters_keep_attributes_consistent(sphere_points):
    points, normals = sphere_points
    cloud = tervalon.PointCloud(points, normals)
    with pytest.raises(ValueError, match="remove those first"):
        cloud.points = points[:10]
    np.testing.assert_array_equal(cloud.normals, normals)  # nothing lost
    cloud.points = points * 2
    np.testing.assert_array_equal(cloud.points, points * 2)
    cloud.normals = None
    assert cloud.normals is None
    cloud.points = points[:10]
    assert len(cloud) == 10
    with pytest.raises(ValueError, match="colors has 3 rows, but there are 10 points"):
        cloud.colors = np.zeros((3, 3))


def test_mesh_from_arrays(cube):
    vertices, faces = cube
    mesh = tervalon.Mesh(vertices, faces.astype(np.int64), colors=np.full((8, 3), 0.5), name="cube")
    assert (mesh.num_vertices, mesh.num_faces) == (8, 12)
    np.testing.assert_array_equal(mesh.vertices, vertices)
    assert mesh.faces.dtype == np.int32 and mesh.faces.flags.owndata
    np.testing.assert_array_equal(mesh.faces, faces)
    np.testing.assert_array_equal(mesh.colors, np.full((8, 3), 0.5))
    assert mesh.normals is None
    assert mesh.name == "cube" and mesh.kind == tervalon.Data.Kind.SURFACE
    assert repr(mesh) == "Mesh(vertices: 8, faces: 12, normals: no, colors: yes)"


def test_mesh_vertex_normals_point_outwards(cube):
    mesh = tervalon.Mesh(*cube)
    mesh.compute_vertex_normals()
    outward = cube[0] - 0.5
    np.testing.assert_allclose(np.linalg.norm(mesh.normals, axis=1), 1.0)
    assert np.all(np.sum(mesh.normals * outward, axis=1) > 0.5)
    # Corner 0 touches two triangles of each of its three sides: its normal is the diagonal.
    np.testing.assert_allclose(mesh.normals[0], -np.ones(3) / np.sqrt(3))


BAD_MESHES = [
    (None, "faces", TypeError, "vertices must be an array of numbers, not None"),
    ("vertices", None, TypeError, "faces must be an array of numbers, not None"),
    ("vertices", np.zeros((2, 3)), TypeError, "faces must hold integer vertex indices, got dtype float64"),
    ("vertices", np.zeros((2, 4), np.int32), ValueError, r"faces must have shape \(M, 3\), got \(2, 4\)"),
    ("vertices", [[0, 1, 8]], ValueError, "faces row 0 refers to vertex 8, but there are 8 vertices"),
    ("vertices", [[0, 1, 2], [0, -1, 2]], ValueError, "faces row 1 refers to vertex -1"),
    (np.zeros((8, 2)), "faces", ValueError, r"vertices must have shape \(N, 3\)"),
]


@pytest.mark.parametrize("vertices, faces, error, message", BAD_MESHES)
def test_bad_meshes_are_refused(cube, vertices, faces, error, message):
    vertices = cube[0] if isinstance(vertices, str) else vertices
    faces = cube[1] if isinstance(faces, str) else faces
    with pytest.raises(error, match=message):
        tervalon.Mesh(vertices, faces)


def test_mesh_setters_refuse_dangling_faces(cube):
    mesh = tervalon.Mesh(*cube)
    with pytest.raises(ValueError, match="faces, normals or colours refer to"):
        mesh.vertices = cube[0][:4]
    with pytest.raises(ValueError, match="faces row 0 refers to vertex 9"):
        mesh.faces = [[9, 0, 1]]
    assert (mesh.num_vertices, mesh.num_faces) == (8, 12)
    mesh.faces = cube[1][:2]
    np.testing.assert_array_equal(mesh.faces, cube[1][:2])


def poses(count):
    result = np.tile(np.eye(4), (count, 1, 1))
    result[:, :3, 3] = np.arange(count * 3).reshape(count, 3)
    return result


def test_tracking_sequence_round_trip():
    sequence = tervalon.TrackingSequence(poses(5), np.linspace(0.0, 0.4, 5), name="tool")
    assert len(sequence) == 5 and sequence.kind == tervalon.Data.Kind.TRACKINGSTREAM
    np.testing.assert_array_equal(sequence.poses, poses(5))
    np.testing.assert_array_equal(sequence.timestamps, np.linspace(0.0, 0.4, 5))
    pose, timestamp = sequence[-1]
    np.testing.assert_array_equal(pose, poses(5)[4])
    assert timestamp == pytest.approx(0.4)
    sequence.add(np.eye(4), 0.5)
    assert len(sequence) == 6 and sequence.timestamps[-1] == 0.5
    np.testing.assert_array_equal(tervalon.TrackingSequence(poses(3)).timestamps, [0, 1, 2])
    assert len(tervalon.TrackingSequence()) == 0
    assert repr(sequence) == "TrackingSequence(size: 6)"


@pytest.mark.parametrize("args, error, message", [
    ((np.zeros((2, 3, 3)),), ValueError, r"poses must have shape \(N, 4, 4\), got \(2, 3, 3\)"),
    ((poses(3), [0.0, 1.0]), ValueError, r"timestamps must have shape \(3,\), one per pose, got \(2,\)"),
    ((None, [0.0]), ValueError, "timestamps given without poses"),
    ((poses(2), ["a", "b"]), TypeError, "timestamps must hold integers or floats"),
])
def test_bad_tracking_sequences_are_refused(args, error, message):
    with pytest.raises(error, match=message):
        tervalon.TrackingSequence(*args)


# Broadcast arrays describe far more rows than they occupy: their copies are refused before
# anything is allocated, instead of filling the memory until the kernel steps in.
@pytest.mark.parametrize("make", [
    lambda: tervalon.Mesh(np.zeros((3, 3)), np.broadcast_to(np.zeros(3, np.int32), (10**9, 3))),
    lambda: tervalon.PointCloud(np.broadcast_to(np.zeros(3, np.float32), (10**10, 3))),
    lambda: tervalon.TrackingSequence(np.broadcast_to(np.eye(4), (10**9, 4, 4))),
    lambda: tervalon.TrackingSequence(np.broadcast_to(np.eye(4, dtype=np.float32), (3 * 10**8, 4, 4))),
], ids=["mesh faces", "cloud points", "poses", "float32 poses"])
def test_arrays_beyond_the_memory_are_refused(make):
    with pytest.raises(ValueError, match=r"is too large: a copy of shape \(\d+, .*more than this machine's"):
        make()


# When the memory runs out although the machine has enough (a process limit, other
# programs), the conversion reports NumPy's MemoryError; it used to crash or say
# "Internal error: pybind11::error_already_set called while Python error indicator not set".
def test_conversions_that_run_out_of_memory_raise_memory_error():
    script = textwrap.dedent("""
        import resource
        import numpy as np
        import tervalon
        with open("/proc/self/statm") as statm:
            in_use = int(statm.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (in_use + 300 * 2**20, resource.RLIM_INFINITY))
        calls = [
            lambda: tervalon.TrackingSequence(np.broadcast_to(np.eye(4, dtype=np.float32), (10**7, 4, 4))),
            lambda: tervalon.Mesh(np.zeros((3, 3)), np.broadcast_to(np.zeros(3, np.int32), (10**8, 3))),
            lambda: tervalon.PointCloud(np.broadcast_to(np.zeros(3, np.float32), (10**8, 3))),
        ]
        for call in calls:
            try:
                call()
                print("no-error")
            except MemoryError:
                print("MemoryError")
    """)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["MemoryError"] * 3


# Rows whose copy fails after the NumPy array was read: the error names the argument and the
# size, as NumPy's own MemoryError does, instead of pybind11's bare "std::bad_alloc".
@pytest.mark.parametrize("name, call", [
    ("poses", "tervalon.TrackingSequence(np.broadcast_to(np.eye(4), (2**23, 4, 4)))"),
    ("points", "tervalon.PointCloud(np.broadcast_to(np.ones(3), (2**26, 3)))"),
    ("faces", "tervalon.Mesh(np.zeros((3, 3)), np.broadcast_to(np.zeros(3, np.int64), (2**26, 3)))"),
])
def test_rows_that_run_out_of_memory_name_their_argument(errors_under_memory_limit, name, call):
    error = errors_under_memory_limit({name: call})[name]
    assert error.startswith(f"MemoryError: {name}: unable to allocate ") and error.endswith(" rows"), error


def test_tracking_index_out_of_range():
    with pytest.raises(IndexError, match="pose index 2 out of range for a sequence of 2"):
        tervalon.TrackingSequence(poses(2))[2]


def make_data(kind, cube, rgb_image):
    if kind == "image":
        return tervalon.SharedImageSet(rgb_image)
    if kind == "cloud":
        return tervalon.PointCloud(cube[0])
    if kind == "mesh":
        return tervalon.Mesh(*cube)
    return tervalon.TrackingSequence(poses(3))


@pytest.mark.parametrize("kind", ["image", "cloud", "mesh", "tracking"])
def test_world_matrices(kind, cube, rgb_image):
    data = make_data(kind, cube, rgb_image)
    np.testing.assert_array_equal(data.matrix_to_world(), np.eye(4))
    to_world = np.array([[0, -1, 0, 1], [1, 0, 0, 2], [0, 0, 1, 3], [0, 0, 0, 1]], dtype=float)
    data.set_matrix_to_world(to_world.tolist())
    np.testing.assert_array_equal(data.matrix_to_world(), to_world)
    np.testing.assert_allclose(data.matrix_from_world(), np.linalg.inv(to_world), atol=1e-15)
    returned = data.matrix_to_world()
    returned[:] = 0
    np.testing.assert_array_equal(data.matrix_to_world(), to_world)
    data.set_matrix_from_world(np.eye(4))
    np.testing.assert_array_equal(data.matrix_to_world(), np.eye(4))
    with pytest.raises(TypeError):
        data.set_matrix_to_world(np.eye(3))


@pytest.mark.parametrize("kind", ["image", "single image", "cloud", "mesh", "tracking"])
@pytest.mark.parametrize("matrix, message", [
    (np.zeros((4, 4)), "must be invertible"),
    (np.diag([1.0, 1.0, 0.0, 1.0]), "must be invertible"),
    (np.ones((4, 4)), "must be invertible"),
    (np.full((4, 4), np.nan), "must hold finite numbers only"),
    (np.diag([1.0, 1.0, np.inf, 1.0]), "must hold finite numbers only"),
    # Invertible by pivoting, but the inverse as the data compute it is NaN: its determinant
    # underflows to 0 (1e-900, 1e-400) or overflows (1e600).
    (np.diag([1e-300, 1e-300, 1e-300, 1.0]), "must be invertible"),
    (np.diag([1e200, 1e200, 1e200, 1.0]), "must be invertible"),
    (np.diag([1e-100, 1e-100, 1e-100, 1e-100]), "must be invertible"),
])
def test_world_matrices_that_cannot_place_data_are_refused(kind, cube, rgb_image, matrix, message):
    # A singular matrix was stored as given and read back as NaN through its inverse.
    data = make_data(kind, cube, rgb_image) if kind != "single image" else tervalon.SharedImage(rgb_image)
    placement = np.diag([1e-6, 1e-6, 1e-6, 1.0])  # tiny scales are invertible
    data.set_matrix_to_world(placement)
    for setter in (data.set_matrix_to_world, data.set_matrix_from_world):
        with pytest.raises(ValueError, match=f"matrix {message}"):
            setter(matrix)
    np.testing.assert_array_equal(data.matrix_to_world(), placement)
    np.testing.assert_allclose(data.matrix_from_world(), np.diag([1e6, 1e6, 1e6, 1.0]))


@pytest.mark.parametrize("shift", [1e8, 1e12, -3e15])
def test_placements_far_from_the_origin_are_taken(cube, shift):
    # Survey coordinates in millimetres: beside such a shift a turn looked singular.
    cloud = tervalon.PointCloud(cube[0])
    turn = np.array([[0.0, -1.0, 0.0], [1.0, 0.0, 0.0], [0.0, 0.0, 1.0]])
    to_world = np.eye(4)
    to_world[:3, :3] = turn
    to_world[:3, 3] = [shift, 2 * shift, 3.0]
    cloud.set_matrix_to_world(to_world)
    np.testing.assert_array_equal(cloud.matrix_to_world(), to_world)
    np.testing.assert_allclose(cloud.matrix_from_world() @ to_world, np.eye(4), atol=1e-9 * abs(shift))
    flattened = to_world.copy()
    flattened[:3, 1] = 0.0  # as far out, but squashed flat: still refused
    with pytest.raises(ValueError, match="matrix must be invertible"):
        cloud.set_matrix_to_world(flattened)
    np.testing.assert_array_equal(cloud.matrix_to_world(), to_world)


@pytest.mark.parametrize("kind", ["image", "cloud", "mesh", "tracking"])
def test_clone_is_deep_and_of_the_same_class(kind, cube, rgb_image):
    import _tervalon_testing as testing

    data = make_data(kind, cube, rgb_image)
    data.name = "original"
    testing.attach_label(data, "label")
    copy = data.clone()
    assert type(copy) is type(data) and copy is not data
    assert copy.name == "original" and copy.components[0].text == "label"
    copy.name = "copy"
    copy.components[0].text = "changed"
    copy.set_matrix_to_world(2 * np.eye(4))
    assert data.name == "original" and data.components[0].text == "label"
    np.testing.assert_array_equal(data.matrix_to_world(), np.eye(4))


def test_component_list(cube):
    import _tervalon_testing as testing

    cloud = tervalon.PointCloud(cube[0])
    components = cloud.components
    assert isinstance(components, tervalon.DataComponentList)
    assert len(components) == 0 and list(components) == []
    held = testing.attach_label(cloud, "first")
    again = testing.attach_label(cloud, "second")  # same type: the held one is updated
    assert len(components) == 1
    assert isinstance(components[0], testing.LabelComponent)
    assert isinstance(components[0], tervalon.DataComponentBase)
    assert components[0].id == "LabelComponent"
    assert held.text == again.text == components[-1].text == "second"
    assert [c.text for c in components] == ["second"]
    assert repr(components) == "DataComponentList(['LabelComponent'])"
    with pytest.raises(IndexError, match="component index 1 out of range for a list of 1"):
        components[1]


def test_base_package_leaves_add_to_the_typed_overloads():
    # tervalon.vision chains typed `add` overloads onto the class; a catch-all defined by the
    # base package would shadow them. Checked in a fresh interpreter, before vision loads.
    import subprocess
    import sys

    script = "import tervalon, sys; sys.exit(1 if hasattr(tervalon.DataComponentList, 'add') else 0)"
    assert subprocess.run([sys.executable, "-c", script], timeout=120).returncode == 0


def test_components_keep_their_data_alive(cube):
    import _tervalon_testing as testing

    def component_of_a_dropped_cloud():
        cloud = tervalon.PointCloud(cube[0])
        testing.attach_label(cloud, "kept")
        return cloud.components[0]

    def list_of_a_dropped_mesh():
        mesh = tervalon.Mesh(*cube)
        testing.attach_label(mesh, "kept too")
        return mesh.components

    component = component_of_a_dropped_cloud()
    components = list_of_a_dropped_mesh()
    iterated = list(list_of_a_dropped_mesh())
    gc.collect()
    assert component.text == "kept"
    assert components[0].text == "kept too"
    assert iterated[0].text == "kept too"
