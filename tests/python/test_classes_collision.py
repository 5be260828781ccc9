"""MeshGroupCollisionDetection on boxes at known distances."""
import numpy as np
import pytest

import tervalon
import tervalon.vision as vision


@pytest.fixture
def make_cube(cube):
    """Unit cubes shifted along x: make_cube(x) spans x to x + 1."""
    vertices, faces = cube

    def make(x=0.0):
        return tervalon.Mesh(vertices + [x, 0.0, 0.0], faces)

    return make


@pytest.mark.parametrize("gap, safety_distance, collide", [
    (0.5, None, False),
    (0.5, 0.4, False),
    (0.5, 0.6, True),
    (-0.5, None, True),
    (-0.5, 0, True),
])
def test_two_cubes_at_known_gaps(make_cube, gap, safety_distance, collide):
    detection = vision.MeshGroupCollisionDetection()
    first = detection.add_mesh_to_group(make_cube(), 1)
    second = detection.add_mesh_to_group(make_cube(1.0 + gap), 2)
    assert (first, second) == (0, 1)
    extra = {} if safety_distance is None else {"safety_distance": safety_distance}
    assert detection.do_meshes_collide(first, second, **extra) is collide
    assert detection.do_groups_collide(1, 2, **extra) is collide


def test_minimum_distance_to_a_group(make_cube):
    detection = vision.MeshGroupCollisionDetection()
    cube = detection.add_mesh_to_group(make_cube(), 0)
    detection.add_mesh_to_group(make_cube(3.25), 1)
    detection.add_mesh_to_group(make_cube(-1.75), 1)
    distance = detection.mesh_min_distance(cube, 1)
    assert isinstance(distance, float)
    assert distance == pytest.approx(0.75, abs=1e-6)
    assert distance == float(np.float32(distance))  # single precision, widened
    detection.add_mesh_to_group(make_cube(0.5), 2)
    assert detection.mesh_min_distance(mesh_id=cube, group_id=2) == 0.0


def test_groups_and_world_placement(make_cube):
    detection = vision.MeshGroupCollisionDetection()
    moved = make_cube()
    matrix = np.eye(4)
    matrix[0, 3] = 5.5
    moved.set_matrix_to_world(matrix)
    detection.add_mesh_to_group(make_cube(0.0), 1)
    detection.add_mesh_to_group(make_cube(5.0), 1)
    detection.add_mesh_to_group(make_cube(10.0), 2)
    assert not detection.do_groups_collide(1, 2)
    detection.add_mesh_to_group(moved, 2)  # in world coordinates it hits the second cube
    assert detection.do_groups_collide(group_id1=2, group_id2=1, safety_distance=0.0)


def test_meshes_are_copied_when_added(make_cube):
    detection = vision.MeshGroupCollisionDetection()
    first = detection.add_mesh_to_group(make_cube(), 0)
    mesh = make_cube(2.0)
    second = detection.add_mesh_to_group(mesh, 1)
    mesh.vertices = mesh.vertices - [2.0, 0.0, 0.0]  # later changes do not reach the detection
    del mesh
    assert not detection.do_meshes_collide(first, second, 0.5)
    assert detection.do_meshes_collide(first, second, 1.5)


@pytest.mark.parametrize("meshes, call, error, message", [
    (1, lambda d: d.do_meshes_collide(0, 1), IndexError, r"No mesh with id 1 \(ids 0 to 0 are assigned\)"),
    (1, lambda d: d.mesh_min_distance(-1, 3), IndexError, "No mesh with id -1"),
    (0, lambda d: d.mesh_min_distance(0, 3), IndexError, r"No mesh with id 0 \(no mesh has been added\)"),
    (1, lambda d: d.do_groups_collide(3, 4), ValueError, "No mesh group with id 4"),
    (1, lambda d: d.mesh_min_distance(0, 4), ValueError, "No mesh group with id 4"),
])
def test_identifiers_that_were_never_assigned_raise(make_cube, meshes, call, error, message):
    detection = vision.MeshGroupCollisionDetection()
    for _ in range(meshes):
        detection.add_mesh_to_group(make_cube(), 3)
    with pytest.raises(error, match=message):
        call(detection)


@pytest.mark.parametrize("call", [
    lambda d, mesh: d.do_groups_collide("1", 2),
    lambda d, mesh: d.do_meshes_collide(0, 0, "far"),
    lambda d, mesh: d.add_mesh_to_group(None, 1),
    lambda d, mesh: d.add_mesh_to_group(mesh, 2 ** 31),
])
def test_argument_conversion_errors(make_cube, call):
    detection = vision.MeshGroupCollisionDetection()
    mesh = make_cube()
    detection.add_mesh_to_group(mesh, 1)
    with pytest.raises(TypeError):
        call(detection, mesh)


def test_a_mesh_without_faces_is_refused():
    with pytest.raises(ValueError, match="no faces"):
        vision.MeshGroupCollisionDetection().add_mesh_to_group(tervalon.Mesh(), 0)


def test_coordinates_whose_distances_leave_single_precision_are_refused(cube):
    # A cube 1e39 wide next to one 2e37 wide: their distances are no floats, and
    # mesh_min_distance reported inf for the gap between them.
    vertices, faces = cube
    detection = vision.MeshGroupCollisionDetection()
    detection.add_mesh_to_group(tervalon.Mesh(vertices * 2e37, faces), 0)
    far = tervalon.Mesh((vertices + [2.0, 0.0, 0.0]) * 1e39, faces)
    with pytest.raises(ValueError, match=r"^The mesh has world coordinates beyond \+-8.5070586659632215e\+37, "
                                         r"where distances leave single precision$"):
        detection.add_mesh_to_group(far, 1)


def test_class_docstring_and_signatures():
    cls = vision.MeshGroupCollisionDetection
    lines = cls.__doc__.splitlines()
    assert lines[0] == "Check for collision between two groups of meshes."
    assert len([line for line in lines if line]) == 5
    assert lines[4].endswith(
        "To avoid false positives, the mesh should not belong to the other group, or to the group of the other mesh.")
    assert "safety_distance: float = 0)" in cls.do_groups_collide.__doc__
    assert cls.do_meshes_collide.__doc__.rstrip().endswith("Check for compenetration between two single meshes.")
    assert "mesh: The mesh to be added (its lifetime must be longer than the class)" in cls.add_mesh_to_group.__doc__


def test_meshes_moved_after_adding_are_queried_where_they_are_now(make_cube):
    # An alignment moves a mesh by its world matrix only; the detection answered from the
    # placement at the time the mesh was added, and so missed the collision it now has.
    detection = vision.MeshGroupCollisionDetection()
    fixed = detection.add_mesh_to_group(make_cube(), 0)
    mesh = make_cube(3.0)
    moving = detection.add_mesh_to_group(mesh, 1)
    assert detection.mesh_min_distance(fixed, 1) == pytest.approx(2.0, abs=1e-6)
    for shift, distance in [(-2.5, 0.0), (-1.75, 0.25), (4.0, 6.0)]:
        matrix = np.eye(4)
        matrix[0, 3] = shift
        mesh.set_matrix_to_world(matrix)
        assert detection.mesh_min_distance(fixed, 1) == pytest.approx(distance, abs=1e-6)
        assert detection.do_meshes_collide(fixed, moving) is (distance == 0.0)
        assert detection.do_groups_collide(0, 1, safety_distance=0.5) is (distance < 0.5)
    del mesh  # the detection keeps what it follows
    assert detection.mesh_min_distance(fixed, 1) == pytest.approx(6.0, abs=1e-6)


def far_along_x(distance):
    matrix = np.eye(4)
    matrix[0, 3] = distance
    return matrix


@pytest.mark.parametrize("matrix, message", [
    (np.diag([2.0, 1.0, 1.0, 1.0]), r"^The mesh transform must be a rigid transformation$"),
    (far_along_x(1e38), r"^The mesh has world coordinates beyond \+-8.5070586659632215e\+37, "
                        r"where distances leave single precision$"),
])
def test_a_mesh_moved_where_no_query_can_be_answered_is_refused_at_the_query(make_cube, matrix, message):
    detection = vision.MeshGroupCollisionDetection()
    detection.add_mesh_to_group(make_cube(), 0)
    mesh = make_cube(3.0)
    detection.add_mesh_to_group(mesh, 1)
    mesh.set_matrix_to_world(matrix)
    with pytest.raises(ValueError, match=message):
        detection.do_groups_collide(0, 1)
    mesh.set_matrix_to_world(far_along_x(2.0))
    assert detection.mesh_min_distance(0, 1) == pytest.approx(4.0, abs=1e-6)
