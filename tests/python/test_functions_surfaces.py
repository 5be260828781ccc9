"""Surface reconstruction: sampled spheres and boxes with known normals, meshed back."""

import concurrent.futures
import math

import numpy as np
import pytest

import tervalon
from tervalon import vision

RADIUS = 50.0  # mm
CENTRE = np.array([10.0, -20.0, 5.0])
WORLD = np.array([[0.0, -1.0, 0.0, 100.0], [1.0, 0.0, 0.0, -50.0], [0.0, 0.0, 1.0, 25.0], [0.0, 0.0, 0.0, 1.0]])


def colour_at(points):
    """A colour that varies linearly over the sphere, so interpolated colours are predictable."""
    return np.clip((points - CENTRE) / (2 * RADIUS) + 0.5, 0.0, 1.0)


def sphere_cloud(count, radius=RADIUS):
    index = np.arange(count) + 0.5
    polar = np.arccos(1 - 2 * index / count)
    azimuth = math.pi * (1 + 5 ** 0.5) * index
    normals = np.stack([np.cos(azimuth) * np.sin(polar), np.sin(azimuth) * np.sin(polar), np.cos(polar)], axis=1)
    points = CENTRE + radius * normals
    return points, normals


def box_cloud(size=(60.0, 40.0, 30.0), step=2.5):
    """Points on the faces of an axis-aligned box centred at the origin, with outward normals."""
    half = np.array(size) / 2
    points, normals = [], []
    for axis in range(3):
        u, w = (axis + 1) % 3, (axis + 2) % 3
        # Faces own their interior grid; edges belong to the faces of the lower axes.
        gu = np.arange(-half[u], half[u] + 1e-9, step)
        gw = np.arange(-half[w], half[w] + 1e-9, step)
        for sign in (1.0, -1.0):
            for a in gu:
                for b in gw:
                    on_edge_u = abs(abs(a) - half[u]) < 1e-9
                    on_edge_w = abs(abs(b) - half[w]) < 1e-9
                    if (on_edge_u and u < axis) or (on_edge_w and w < axis):
                        continue
                    p = np.zeros(3)
                    p[axis], p[u], p[w] = sign * half[axis], a, b
                    n = np.zeros(3)
                    n[axis] = sign
                    points.append(p)
                    normals.append(n)
    return np.array(points), np.array(normals), half


def make_cloud(points, normals=None, colors=None):
    cloud = tervalon.PointCloud(points, normals=normals, colors=colors)
    cloud.set_matrix_to_world(WORLD)
    return cloud


def edge_use(mesh):
    faces = mesh.faces
    edges = np.sort(np.concatenate([faces[:, [0, 1]], faces[:, [1, 2]], faces[:, [2, 0]]]), axis=1)
    return np.unique(edges, axis=0, return_counts=True)[1]


def is_closed(mesh):
    return bool(np.all(edge_use(mesh) == 2))


def outward_fraction(mesh, centre):
    v, f = mesh.vertices, mesh.faces
    a, b, c = v[f[:, 0]], v[f[:, 1]], v[f[:, 2]]
    return np.mean(np.einsum("ij,ij->i", np.cross(b - a, c - a), (a + b + c) / 3 - centre) > 0)


@pytest.fixture(scope="module")
def sphere():
    points, normals = sphere_cloud(2000)
    return make_cloud(points, normals, colour_at(points))


@pytest.fixture(scope="module")
def meshes(sphere):
    return {
        "ball_pivoting": vision.ball_pivoting_surface_reconstruction(sphere),
        "triangulation": vision.triangulate_point_cloud(sphere, search_radius=15.0),
        "poisson": vision.poisson_reconstruction(sphere, level=6),
    }


@pytest.mark.parametrize("method, closed, colour_tolerance", [
    ("ball_pivoting", True, 1e-12),
    ("triangulation", True, 1e-12),
    ("poisson", True, 0.02),
])
def test_sphere_is_reconstructed(meshes, sphere, method, closed, colour_tolerance):
    mesh = meshes[method]
    assert mesh.num_faces > 2000
    radii = np.linalg.norm(mesh.vertices - CENTRE, axis=1)
    assert np.all(np.abs(radii - RADIUS) < 0.01 * RADIUS)
    assert is_closed(mesh) == closed
    assert outward_fraction(mesh, CENTRE) > 0.999
    np.testing.assert_allclose(mesh.colors, colour_at(mesh.vertices), atol=colour_tolerance)
    # Normals point away from the centre.
    unit = (mesh.vertices - CENTRE) / radii[:, None]
    assert np.min(np.einsum("ij,ij->i", mesh.normals, unit)) > 0.95
    np.testing.assert_array_equal(mesh.matrix_to_world(), WORLD)
    # The input stays as it was.
    assert len(sphere) == 2000 and sphere.normals is not None


@pytest.mark.parametrize("method", ["triangulation", "poisson"])
def test_a_surface_far_from_the_origin_is_meshed_as_near_it(meshes, sphere, method):
    # Scans in site or survey coordinates lie kilometres from the origin (1e7 mm here): the
    # solvers work in single precision, where such positions keep about a millimetre.
    offset = np.array([1e7, -2e7, 5e6])
    far = tervalon.PointCloud(sphere.points + offset, normals=sphere.normals, colors=sphere.colors)
    far.set_matrix_to_world(WORLD)
    if method == "poisson":
        mesh = vision.poisson_reconstruction(far, level=6)
    else:
        mesh = vision.triangulate_point_cloud(far, search_radius=15.0)
    near = meshes[method]
    assert mesh.num_faces == near.num_faces
    # Within single-precision rounding of a 100 mm surface.
    np.testing.assert_allclose(mesh.vertices - offset, near.vertices, atol=1e-4)


@pytest.mark.parametrize("scale", [1e-6, 1e3])
def test_ball_pivoting_meshes_the_sphere_at_any_scale(meshes, sphere, scale):
    # The sphere of 50 mm as one of 50 micrometres in metres, and as one of 50 m in mm.
    mesh = vision.ball_pivoting_surface_reconstruction(
        tervalon.PointCloud(sphere.points * scale, normals=sphere.normals, colors=sphere.colors))
    near = meshes["ball_pivoting"]
    assert mesh.num_faces == near.num_faces and is_closed(mesh)
    np.testing.assert_array_equal(mesh.vertices, near.vertices * scale)


# Ball pivoting looks for a Ctrl-C before and after each of its own steps: the repeated points,
# the mean spacing, Open3D's pivoting (which cannot be stopped) and after it.
@pytest.mark.parametrize("check", [1, 2, 3, 4, 5])
def test_ctrl_c_stops_ball_pivoting_between_its_steps(meshes, sphere, facility, check):
    points = sphere.points.copy()
    facility.interrupt_at_check(check)
    with pytest.raises(KeyboardInterrupt):
        vision.ball_pivoting_surface_reconstruction(sphere)
    np.testing.assert_array_equal(sphere.points, points)
    mesh = vision.ball_pivoting_surface_reconstruction(sphere)
    np.testing.assert_array_equal(mesh.faces, meshes["ball_pivoting"].faces)


# A box sampled on an exact grid, as from a CAD model: every four neighbours of a face lie on
# one circle, a tie the pivoting settles one way or another. Rounding the points moved those
# ties and left holes in millimetres, and in metres where the grid is 1 mm.
@pytest.mark.parametrize("step, scale", [(2.5, 1.0), (1.0, 1e-3)])
def test_ball_pivoting_covers_a_box_sampled_on_a_grid(step, scale):
    points, normals, half = box_cloud(step=step)
    mesh = vision.ball_pivoting_surface_reconstruction(tervalon.PointCloud(points * scale, normals=normals))
    v, f = mesh.vertices / scale, mesh.faces
    area = 0.5 * np.linalg.norm(np.cross(v[f[:, 1]] - v[f[:, 0]], v[f[:, 2]] - v[f[:, 0]]), axis=1).sum()
    box_area = 8 * (half[0] * half[1] + half[1] * half[2] + half[2] * half[0])
    assert area > 0.9 * box_area


def test_greedy_triangulation_keeps_to_the_faces_of_a_box():
    points, normals, half = box_cloud()

    def off_the_faces(max_surface_angle):
        mesh = vision.triangulate_point_cloud(make_cloud(points, normals), search_radius=6.0, max_nn=30,
                                              max_surface_angle=max_surface_angle, normal_consistency=True)
        v, f = mesh.vertices, mesh.faces
        centroids = (v[f[:, 0]] + v[f[:, 1]] + v[f[:, 2]]) / 3
        # A triangle whose centroid is on no face cuts across an edge of the box.
        return mesh, np.sum(np.min(np.abs(np.abs(centroids) - half), axis=1) > 1e-9)

    mesh, across = off_the_faces(45.0)
    faces = mesh.num_faces
    assert faces > 1.1 * len(points)
    assert outward_fraction(mesh, np.zeros(3)) > 0.99
    assert across < 0.005 * faces
    assert off_the_faces(180.0)[1] > 20 * across


def test_poisson_on_a_box_with_known_normals_is_closed_and_close():
    points, normals, half = box_cloud(step=2.0)
    mesh = vision.poisson_reconstruction(make_cloud(points, normals), level=6)
    assert is_closed(mesh)
    # Away from the rounded edges the surface lies on the faces.
    v = mesh.vertices
    distance_to_box = np.max(np.abs(v) - half, axis=1)
    inner = np.sum(np.abs(v) < half - 5.0, axis=1) == 2
    assert np.all(np.abs(distance_to_box[inner]) < 0.01 * np.linalg.norm(half))


def test_nan_points_and_zero_normals_are_left_out(sphere):
    points, normals = sphere.points.copy(), sphere.normals.copy()
    points[5] = np.nan
    normals[7] = 0.0
    cloud = tervalon.PointCloud(points, normals=normals)
    for mesh in (vision.ball_pivoting_surface_reconstruction(cloud), vision.poisson_reconstruction(cloud, level=6)):
        assert np.all(np.isfinite(mesh.vertices))
        assert is_closed(mesh)
        radii = np.linalg.norm(mesh.vertices - CENTRE, axis=1)
        assert np.all(np.abs(radii - RADIUS) < 0.01 * RADIUS)


@pytest.mark.parametrize("call", [
    vision.ball_pivoting_surface_reconstruction,
    lambda cloud: vision.triangulate_point_cloud(cloud, search_radius=15.0),
], ids=["ball_pivoting", "triangulation"])
@pytest.mark.parametrize("copies", [
    np.r_[np.arange(2000), np.arange(1000)],  # half the scan seen twice, as where two views overlap
    np.repeat(np.arange(2000), 3),            # every point three times
], ids=["half-twice", "all-three-times"])
def test_repeated_points_mesh_like_the_points_once(sphere, call, copies):
    once = call(sphere)
    repeated = call(tervalon.PointCloud(sphere.points[copies], normals=sphere.normals[copies],
                                        colors=sphere.colors[copies]))
    assert repeated.num_faces == once.num_faces
    np.testing.assert_array_equal(repeated.vertices, once.vertices)
    np.testing.assert_array_equal(repeated.faces, once.faces)


def test_poisson_trimming_removes_surface_far_from_a_hemisphere():
    points, normals = sphere_cloud(3000)
    upper = points[:, 2] > CENTRE[2] + 5.0
    cloud = tervalon.PointCloud(points[upper], normals=normals[upper])
    closed = vision.poisson_reconstruction(cloud, level=6, surface_dist_r1=math.inf, surface_dist_r2=math.inf)
    trimmed = vision.poisson_reconstruction(cloud, level=6, surface_dist_r1=2.0, surface_dist_r2=4.0)
    lowest_sample = cloud.points[:, 2].min()
    assert closed.vertices[:, 2].min() < lowest_sample - 10.0  # extrapolated below the samples
    assert not is_closed(trimmed)
    # Nothing is left more than r2 (plus a triangle's reach) from the samples.
    assert trimmed.vertices[:, 2].min() > lowest_sample - 5.0


MODES = vision.PoissonReconstructionDensityThresholdMode


@pytest.fixture(scope="module")
def coarse_poisson(sphere):
    return vision.poisson_reconstruction(sphere, level=5)


@pytest.mark.parametrize("mode, threshold, kept", [
    (MODES.NONE, 0.9, (1.0, 1.0)),
    (MODES.QUANTILE_DENSITY, 0.25, (0.7, 0.8)),
    (MODES.QUANTILE_DENSITY, 0.0, (1.0, 1.0)),
    (MODES.MEDIAN_DENSITY, 0.0, (1.0, 1.0)),
    (MODES.MEDIAN_DENSITY, 1.0, (0.4, 0.6)),
    (MODES.ABSOLUTE_DENSITY, -1e30, (1.0, 1.0)),
])
def test_density_trimming(sphere, coarse_poisson, mode, threshold, kept):
    trimmed = vision.poisson_reconstruction(sphere, level=5, density_threshold_mode=mode, density_threshold=threshold)
    fraction = trimmed.num_vertices / coarse_poisson.num_vertices
    assert kept[0] - 0.01 <= fraction <= kept[1]


def test_trimming_everything_fails_the_run(sphere, facility):
    facility.capture_log(True)
    with pytest.raises(tervalon.AlgorithmExecutionError, match="error status: 1"):
        vision.poisson_reconstruction(sphere, level=5, density_threshold_mode=MODES.ABSOLUTE_DENSITY,
                                      density_threshold=1e30)
    assert any("trimming by distance and density removed every triangle" in message
               for _, message in facility.captured_log())


def test_poisson_colour_sources(sphere):
    sources = vision.PoissonReconstructionColorSource
    assert vision.poisson_reconstruction(sphere, level=5, color_source=sources.NO_COLOR).colors is None
    by_density = vision.poisson_reconstruction(sphere, level=5, color_source=sources.DENSITY).colors
    # Dark blue for the lowest density kept, yellow for the highest, a range between.
    for end in ([0.267, 0.005, 0.329], [0.993, 0.906, 0.144]):
        assert np.min(np.abs(by_density - end).max(axis=1)) < 1e-9
    assert len(np.unique(by_density, axis=0)) > 10
    uncoloured = tervalon.PointCloud(sphere.points, normals=sphere.normals)
    assert vision.poisson_reconstruction(uncoloured, level=5, color_source=sources.COLOR).colors is None


def test_spacing_coarsens_the_poisson_octree():
    # Dense enough that depth 7 is finer than depth 5.
    sphere = make_cloud(*sphere_cloud(6000))
    fine = vision.poisson_reconstruction(sphere, level=6)
    # Leaves of 1/32 of the bounding cube: depth 5 instead of 6.
    coarse = vision.poisson_reconstruction(sphere, level=6, spacing=110.0 / 32, surface_dist_r1=math.inf,
                                           surface_dist_r2=math.inf)
    assert coarse.num_vertices < 0.4 * fine.num_vertices
    assert is_closed(coarse)


# The solver completes its octree to depth 5 whatever it is asked; run shallower, it printed
# "getValue assumes leaf node" to stderr once per sample, and its surface was less accurate.
@pytest.mark.parametrize("keywords", [{"level": 1}, {"level": 4}, {"level": 7, "spacing": 1e300},
                                      {"level": 7, "spacing": math.inf}])
def test_the_coarsest_poisson_octree_is_the_solvers_complete_one(sphere, keywords, capfd):
    untrimmed = {"surface_dist_r1": math.inf, "surface_dist_r2": math.inf}
    coarsest = vision.poisson_reconstruction(sphere, **keywords, **untrimmed)
    assert capfd.readouterr() == ("", "")
    assert is_closed(coarsest)
    shallowest = vision.poisson_reconstruction(sphere, level=5, **untrimmed)
    np.testing.assert_array_equal(coarsest.vertices, shallowest.vertices)


POISSON_REFUSALS = [
    ({"level": 0}, "the level must lie in [1, 12], got 0"),
    ({"level": 13}, "the level must lie in [1, 12], got 13"),
    ({"spacing": -1.0}, "the spacing must be at least 0"),
    ({"surface_dist_r1": 5.0, "surface_dist_r2": 4.0}, "0 <= r1 <= r2"),
    ({"max_angle_degrees": math.nan}, "the maximum angle must lie in [0, 180]"),
    ({"samples_per_node": 3.0}, "takes 1.5 samples per node and cannot be set to 3"),
    ({"density_threshold_mode": vision.PoissonReconstructionDensityThresholdMode.QUANTILE_DENSITY,
      "density_threshold": 1.5}, "a density quantile lies in [0, 1], got 1.5"),
]

TRIANGULATION_REFUSALS = [
    ({"search_radius": 0.0}, "the search radius must be a positive number"),
    ({"search_radius": math.inf}, "the search radius must be a positive number"),
    ({"max_nn": 2}, "the number of nearest neighbours must lie in [3, 1000], got 2"),
    ({"max_surface_angle": 0.0}, "the maximum surface angle must lie in (0, 180]"),
]


@pytest.mark.parametrize("call, keywords, reason",
                         [(vision.poisson_reconstruction, k, r) for k, r in POISSON_REFUSALS]
                         + [(vision.triangulate_point_cloud, k, r) for k, r in TRIANGULATION_REFUSALS])
def test_parameters_out_of_range_fail_the_run_with_a_reason(sphere, facility, call, keywords, reason):
    facility.capture_log(True)
    with pytest.raises(tervalon.AlgorithmExecutionError, match="Algorithm returned with error status: 2"):
        call(sphere, **keywords)
    assert any(reason in message for _, message in facility.captured_log())


# Also the sphere in metres, in site coordinates thousands of kilometres out: its points lie
# millimetres apart there, which the normals must resolve.
@pytest.mark.parametrize("scale, offset", [(1.0, np.zeros(3)), (1e-3, np.array([5e5, 5e6, 100.0]))])
def test_triangulation_estimates_missing_normals(sphere, scale, offset):
    mesh = vision.triangulate_point_cloud(tervalon.PointCloud(sphere.points * scale + offset),
                                          search_radius=15.0 * scale)
    assert mesh.num_faces > 3500 and is_closed(mesh)
    radii = np.linalg.norm((mesh.vertices - offset) / scale - CENTRE, axis=1)
    assert np.all(np.abs(radii - RADIUS) < 1e-5)


def test_inputs_that_cannot_be_meshed_are_refused(sphere):
    without_normals = tervalon.PointCloud(sphere.points)
    two_points = tervalon.PointCloud(sphere.points[:2], normals=sphere.normals[:2])
    with pytest.raises(ValueError, match=r"^Input point cloud must have normals\.$"):
        vision.ball_pivoting_surface_reconstruction(without_normals)
    for call in (lambda c: vision.ball_pivoting_surface_reconstruction(c), vision.triangulate_point_cloud,
                 vision.poisson_reconstruction):
        with pytest.raises(ValueError, match="^Algorithm does not support input data$"):
            call(two_points)
        with pytest.raises(ValueError, match="^Algorithm does not support input data$"):
            call(None)
    with pytest.raises(ValueError, match="^Algorithm does not support input data$"):
        vision.poisson_reconstruction(without_normals)


@pytest.mark.parametrize("points, call, status, reason", [
    (np.c_[np.arange(10.0), np.zeros(10), np.zeros(10)], vision.ball_pivoting_surface_reconstruction, 1,
     "produced no triangles"),
    (np.c_[np.arange(10.0), np.zeros(10), np.zeros(10)], vision.triangulate_point_cloud, 1, "produced no triangles"),
    # Along a slanted line Open3D pivots to triangles of three collinear points.
    (np.random.default_rng(4).random(500)[:, None] * [100.0, 200.0, -100.0], vision.ball_pivoting_surface_reconstruction,
     1, "produced no triangles"),
    # One position repeated: Open3D's Poisson solver crashes on it.
    (np.ones((10, 3)), vision.poisson_reconstruction, 2, "all usable points coincide"),
    (np.ones((10, 3)), vision.ball_pivoting_surface_reconstruction, 2, "all usable points coincide"),
    # Beyond single precision PCL aborts the process and the Poisson solver crashes.
    (np.random.default_rng(3).normal(size=(50, 3)) * 1e30, vision.triangulate_point_cloud, 2,
     "point coordinates must lie within"),
    (np.random.default_rng(3).normal(size=(50, 3)) * 1e30, vision.poisson_reconstruction, 2,
     "point coordinates must lie within"),
])
def test_points_that_span_nothing_or_too_much_fail_the_run(facility, points, call, status, reason):
    facility.capture_log(True)
    cloud = tervalon.PointCloud(points, normals=np.tile([0.0, 0.0, 1.0], (len(points), 1)))
    with pytest.raises(tervalon.AlgorithmExecutionError, match=f"Algorithm returned with error status: {status}"):
        call(cloud)
    assert any(reason in message for _, message in facility.captured_log())


@pytest.mark.parametrize("call", [vision.ball_pivoting_surface_reconstruction, vision.triangulate_point_cloud,
                                  vision.poisson_reconstruction])
def test_points_without_a_usable_normal_are_named_as_the_reason(sphere, facility, call):
    facility.capture_log(True)
    cloud = tervalon.PointCloud(sphere.points, normals=np.zeros_like(sphere.points))
    with pytest.raises(tervalon.AlgorithmExecutionError, match="Algorithm returned with error status: 2"):
        call(cloud)
    assert any(message.endswith("0 of the 2000 points have a finite position and normal; at least 3 are needed")
               for _, message in facility.captured_log())


def test_keywords_and_defaults(sphere):
    with pytest.raises(TypeError):
        vision.poisson_reconstruction(sphere, 7)
    with pytest.raises(TypeError):
        vision.triangulate_point_cloud(sphere, 10.0)
    assert "search_radius: float = 10.0, max_nn: int = 20, max_surface_angle: float = 45.0, " \
           "normal_consistency: bool = False" in vision.triangulate_point_cloud.__doc__
    assert "level: int = 7, spacing: float = 0.0, surface_dist_r1: float = 2.0, surface_dist_r2: float = 4.0, " \
           "max_angle_degrees: float = 10.0" in vision.poisson_reconstruction.__doc__
    assert "density_threshold: float = 0.0, samples_per_node: float = 1.5" in vision.poisson_reconstruction.__doc__
    assert "= <PoissonReconstructionColorSource.COLOR: 0>" in vision.poisson_reconstruction.__doc__
    assert "= <PoissonReconstructionDensityThresholdMode.NONE: 0>" in vision.poisson_reconstruction.__doc__


def test_poisson_configuration_is_written_as_the_library_takes_it(sphere, facility):
    facility.script_next_run(0, outputs=[tervalon.Mesh()])
    vision.poisson_reconstruction(sphere, density_threshold=0.1000000001, samples_per_node=1.5,
                                  color_source=vision.PoissonReconstructionColorSource.DENSITY)
    record = facility.runs()[-1]
    xml = record["configuration_xml"]
    # The threshold went through single precision: the digits beyond it are gone.
    assert 'name="DensityThreshold"' in xml and ">0.1<" in xml
    assert record["configuration"]["ColorSource"] == 2


def test_each_call_returns_a_new_mesh(sphere):
    first = vision.ball_pivoting_surface_reconstruction(sphere)
    second = vision.ball_pivoting_surface_reconstruction(sphere)
    assert first is not second
    np.testing.assert_array_equal(first.faces, second.faces)


def test_poisson_lets_other_threads_run_and_gives_the_same_surface_from_several(wake_ups_during):
    """A solve takes seconds: other Python threads go on meanwhile, and calls from several
    threads at once give what calls one after the other give."""
    points, normals = sphere_cloud(4000)
    clouds = [make_cloud(points + shift, normals) for shift in (0.0, 1.0, 2.0)]
    solve = lambda cloud: vision.poisson_reconstruction(cloud, level=6, surface_dist_r1=math.inf,  # noqa: E731
                                                        surface_dist_r2=math.inf)
    serial = [solve(cloud) for cloud in clouds]
    _, wake_ups = wake_ups_during(lambda: solve(clouds[0]))
    assert wake_ups >= 10
    with concurrent.futures.ThreadPoolExecutor(len(clouds)) as pool:
        together = list(pool.map(solve, clouds))
    for one, other in zip(serial, together):
        np.testing.assert_array_equal(one.vertices, other.vertices)
        np.testing.assert_array_equal(one.faces, other.faces)


def test_docstrings():
    assert vision.ball_pivoting_surface_reconstruction.__doc__.split("\n", 2)[2].startswith(
        "Algorithm for computing a mesh from a point cloud with normals, based on the `Open3D")
    assert "\n\n\n\nParameters:\n\tpoint_cloud: input point cloud with normals.\n\nReturns:\n\tresult mesh." in \
        vision.ball_pivoting_surface_reconstruction.__doc__
    assert "Computes a mesh from a given point cloud by greedily triangulating in the local tangent plane." in \
        vision.triangulate_point_cloud.__doc__
    doc = vision.poisson_reconstruction.__doc__
    assert "By design Poisson Reconstruction always creates a closed, hole-free surface." in doc
    assert "Triangles whose distance to the original point cloud is in the range [0, r1] are all kept." in doc
    assert "\tdensity_threshold_mode:  Allows to exclude" in doc
