"""tervalon.vision.point_cloud_filtering: the shared filter run, and the nineteen filters on
clouds made here with known truth (a noisy sphere with planted outliers, planes, a rendered
depth map with a step and flying pixels). Lengths are in millimetres."""
import concurrent.futures
import math
import re

import numpy as np
import pytest

import tervalon
from tervalon.vision import point_cloud_filtering as pcf

FILTERS = [
    "compute_normals", "denoise", "sor_filter", "distance_subsampling", "remove_borders", "viewing_angle_filter",
    "additive_noise_filter", "random_subsampling", "invert_normals", "voxel_grid_subsampling",
    "uniform_subsampling", "radius_outlier_removal", "clustered_iterative_subsampling",
    "clustered_hierarchical_subsampling", "connected_component_removal", "flying_pixel_filter", "normalize",
    "estimate_curvature", "quadric_based_subsampling",
]
# Every filter but curvature, which makes three clouds and cannot work in place.
ONE_PER_INPUT = [name for name in FILTERS if name != "estimate_curvature"]

SPHERE_CENTRE = np.array([10.0, -20.0, 400.0])
SPHERE_RADIUS = 50.0


def sphere_directions(count, seed=3):
    directions = np.random.default_rng(seed).normal(size=(count, 3))
    return directions / np.linalg.norm(directions, axis=1, keepdims=True)


@pytest.fixture(scope="module")
def noisy_sphere():
    """6000 points 0.1 mm off a sphere of radius 50 mm, then 60 (1 %) uniform outliers at
    least 10 mm off the surface. Returns (points, is_outlier)."""
    rng = np.random.default_rng(5)
    surface = SPHERE_CENTRE + sphere_directions(6000) * (SPHERE_RADIUS + rng.normal(0, 0.1, (6000, 1)))
    outliers = []
    while len(outliers) < 60:
        candidate = SPHERE_CENTRE + rng.uniform(-90, 90, 3)
        if abs(np.linalg.norm(candidate - SPHERE_CENTRE) - SPHERE_RADIUS) > 10:
            outliers.append(candidate)
    points = np.concatenate([surface, outliers])
    return points, np.arange(len(points)) >= 6000


def depth_grid(width=40, height=30, focal=50.0):
    """A dense cloud seen by a pinhole camera at the origin looking along +z: a wall at
    600 mm whose right part (x >= 20) steps forward to 500 mm, with two flying pixels half
    way between the two depths on the step's edge. Returns (cloud, depth)."""
    v, u = np.mgrid[0:height, 0:width]
    depth = np.where(u >= 20, 500.0, 600.0)
    depth[10, 20] = depth[20, 20] = 550.0
    x = (u - width / 2) / focal * depth
    y = (v - height / 2) / focal * depth
    points = np.stack([x, y, depth], axis=-1).reshape(-1, 3)
    return tervalon.PointCloud(points, width=width, height=height), depth


def finite_rows(cloud):
    points = cloud.points
    return points[np.isfinite(points).all(axis=1)]


def sorted_rows(points):
    return points[np.lexsort(points.T[::-1])]


# ---------------------------------------------------------------------------------------
# The shared run


def test_submodule_and_functions_in_order():
    assert pcf.__doc__ == "Performs various operations on point clouds."
    assert [name for name in pcf.__dict__ if not name.startswith("_")] == FILTERS


@pytest.mark.parametrize("name", FILTERS)
def test_docstrings_share_parameters_and_returns(name):
    doc = getattr(pcf, name).__doc__
    signature, body = doc.split("\n", 1)
    assert signature.startswith(f"{name}(point_clouds: List[tervalon.PointCloud], *, use_gpu: bool = True, "
                                "in_place: bool = True")
    assert signature.endswith("-> List[tervalon.PointCloud]")
    assert body.count("Parameters:") == 1 and body.count("Returns:") == 1
    entries = body.split("Parameters:\n")[1].split("\n\n")[0].split("\n")
    assert [entry.split(":")[0] for entry in entries[:3]] == ["\tpoint_clouds", "\tuse_gpu", "\tin_place"]
    keywords = re.findall(r", (\w+): ", signature.split("in_place: bool = True")[1])
    assert [entry.split(":")[0].strip() for entry in entries[3:]] == keywords
    assert body.rstrip().endswith("\tlist [ pointCloud ]: list of filtered point clouds, return Empty list if "
                                  "``in_place`` is True.")


def test_docstring_first_sentences():
    assert pcf.sor_filter.__doc__.split("\n")[2] == ("This mode removes all points where the average distance to "
                                                      "the ``neighbors`` nearest neighbors exceeds a threshold. ")
    assert pcf.random_subsampling.__doc__.split("\n")[2] == "Discards points from the point cloud at random. "
    assert "* Sphere mode:" in pcf.normalize.__doc__ and "* Bounding Box mode:" in pcf.normalize.__doc__
    assert "\tdistance_threshold:  for dense" in pcf.compute_normals.__doc__


# Clauses a docstring keeps because they state a mended behaviour, and clauses that restated
# our implementation beyond the documented text and went.
MENDED_CLAUSES = [
    ("compute_normals", "(1 to 101)"),
    ("flying_pixel_filter", "at most 101"),
    ("sor_filter", "number of neighbours used per point (at least 2)"),
    ("clustered_hierarchical_subsampling", "a cluster of equal points cannot be split and stays as it is"),
    ("viewing_angle_filter", "the direction from the point to the camera"),
    ("quadric_based_subsampling", "does not exceed this value"),
    ("distance_subsampling", "a point stays unless a point kept before it is that close"),
    ("estimate_curvature", "needs ``in_place=False``"),
]
UNDOCUMENTED_CLAUSES = [
    ("compute_normals", "sits at the origin"),
    ("compute_normals", "On a sparse point cloud they agree with the normals it had"),
    ("compute_normals", "the size in pixels of the window"),
    ("denoise", "The random choice is seeded"),
    ("denoise", "no GPU is used here"),
    ("sor_filter", "mean + M * stddev"),
    ("sor_filter", "the point itself included"),
    ("additive_noise_filter", "The noise is seeded"),
    ("random_subsampling", "0 for no target"),
    ("clustered_iterative_subsampling", "settings below"),
    ("clustered_hierarchical_subsampling", "settings below"),
    ("connected_component_removal", "(the largest ones)"),
    ("connected_component_removal", "dilated by this radius in pixels"),
    ("flying_pixel_filter", "search window in pixels"),
    ("flying_pixel_filter", "that mean, in millimetres"),
    ("normalize", "The center is the mean of the points."),
]


def test_docstrings_state_the_documented_text_and_the_mends():
    normals = " ".join(pcf.compute_normals.__doc__.split())
    assert ("For a dense cloud with non-zero camera intrinsics and a non-identity transform matrix, the normals are "
            "chosen to point towards the camera.") in normals
    for name, clause in MENDED_CLAUSES:
        assert clause in " ".join(getattr(pcf, name).__doc__.split()), (name, clause)
    for name, clause in UNDOCUMENTED_CLAUSES:
        assert clause not in " ".join(getattr(pcf, name).__doc__.split()), (name, clause)


def test_keyword_defaults_in_the_signatures():
    first_line = {name: getattr(pcf, name).__doc__.split("\n")[0] for name in FILTERS}
    assert "max_viewing_angle: float = 70)" in first_line["viewing_angle_filter"]
    assert "max_number: int = 2147483647" in first_line["connected_component_removal"]
    assert ("border_crop: numpy.ndarray[numpy.int32[4, 1]] = array([0, 0, 0, 0], dtype=int32)"
            in first_line["remove_borders"])
    assert "final_points_num: int = 65536" in first_line["random_subsampling"]


def test_arguments_the_binding_refuses():
    cloud = tervalon.PointCloud(np.zeros((3, 3)))
    with pytest.raises(TypeError):
        pcf.invert_normals([cloud], False)
    with pytest.raises(TypeError):
        pcf.invert_normals([cloud], radius=1.0)
    with pytest.raises(TypeError):
        pcf.random_subsampling([cloud], final_points_num=-1)
    assert pcf.invert_normals(point_clouds=[cloud], use_gpu=False) == []


@pytest.mark.parametrize("clouds, message", [
    ([], "Empty list is not supported"),
    ([None], "Algorithm does not support input data"),
])
def test_inputs_the_run_refuses(facility, clouds, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        pcf.invert_normals(clouds)
    assert facility.runs() == []


def test_the_run_receives_mode_switches_and_defaults(facility):
    cloud = tervalon.PointCloud(np.zeros((3, 3)))
    calls = [
        (lambda: pcf.denoise([cloud]), 1, {"denoiseRadius": 5.0, "denoiseWindowSize": 9}),
        (lambda: pcf.denoise([cloud], radius=3), 1, {"denoiseRadius": 3.0}),
        (lambda: pcf.random_subsampling([cloud], in_place=False), 7,
         {"discardProbability": 0.5, "finalPointsNum": 65536}),
        (lambda: pcf.viewing_angle_filter([cloud]), 5, {"maxViewingAngle": 70.0}),
        (lambda: pcf.remove_borders([cloud], border_crop=np.array([1, 2, 3, 4])), 4, {"borderCrop": [1, 2, 3, 4]}),
        (lambda: pcf.remove_borders([cloud]), 4, {"borderCrop": [0, 0, 0, 0], "borderPixels": 2}),
        (lambda: pcf.normalize([cloud], same_scale=True, use_sphere=False), 16,
         {"normalizationSameScale": True, "useSphereForNormalization": False}),
        (lambda: pcf.quadric_based_subsampling([cloud], max_angle=45.0, use_colors=False), 18,
         {"quadricMaxAngle": 45.0, "quadricUseColors": False, "quadricConsolidatingRadius": 30.0}),
    ]
    for call, mode, expected in calls:
        facility.reset()
        facility.activate()
        facility.script_next_run(0, [cloud])
        call()
        (run,) = facility.runs()
        configuration = run["configuration"]
        assert run["name"] == "PointCloudFilteringAlgorithm"
        assert configuration["mode"] == mode
        for key, value in expected.items():
            got = configuration[key]
            assert (list(got) if isinstance(value, list) else got) == value, key


def test_use_gpu_and_in_place_reach_the_run(facility):
    cloud = tervalon.PointCloud(np.zeros((3, 3)))
    facility.script_next_run(0, [cloud])
    pcf.invert_normals([cloud], use_gpu=False, in_place=False)
    configuration = facility.runs()[0]["configuration"]
    assert configuration["useGPU"] in (False, 0) and configuration["createNewPointCloud"] in (True, 1)


def test_scripted_outcomes_of_the_run(facility):
    cloud = tervalon.PointCloud(np.zeros((2, 3)), name="a")
    mesh = tervalon.Mesh(np.zeros((3, 3)), np.array([[0, 1, 2]]))
    second = tervalon.PointCloud(np.ones((4, 3)), name="b")
    # -1 passes; only the point clouds among the outputs come back, in output order.
    facility.script_next_run(-1, [mesh, second, mesh, cloud])
    result = pcf.invert_normals([cloud], in_place=False)
    assert [c.name for c in result] == ["b", "a"] and len(result[0]) == 4
    facility.script_next_run(0, [mesh])
    with pytest.raises(tervalon.AlgorithmExecutionError, match="^Algorithm output could not be extracted$"):
        pcf.invert_normals([cloud], in_place=False)
    facility.script_next_run(0, [mesh])
    assert pcf.invert_normals([cloud]) == []
    facility.script_next_run(3)
    with pytest.raises(tervalon.AlgorithmExecutionError, match="^Algorithm returned with error status: 3$"):
        pcf.invert_normals([cloud])


@pytest.mark.parametrize("name", ONE_PER_INPUT)
def test_every_filter_returns_one_new_cloud_per_input_and_leaves_inputs_alone(name, noisy_sphere):
    points = noisy_sphere[0][:500]
    clouds = [tervalon.PointCloud(points, name="first"), tervalon.PointCloud(points[:300] + 1.0, name="second")]
    result = getattr(pcf, name)(clouds, in_place=False)
    assert [c.name for c in result] == ["first", "second"]
    assert all(c is not d for c in result for d in clouds)
    np.testing.assert_array_equal(clouds[0].points, points)


@pytest.mark.parametrize("name", ONE_PER_INPUT)
def test_in_place_changes_the_inputs_as_new_clouds_would_be(name, noisy_sphere):
    points = noisy_sphere[0][:400]
    expected = getattr(pcf, name)([tervalon.PointCloud(points)], in_place=False)[0]
    cloud = tervalon.PointCloud(points)
    assert getattr(pcf, name)([cloud, cloud]) == []
    np.testing.assert_array_equal(cloud.points, expected.points)


def cloud_contents(cloud):
    """Everything a filter may change, to the bit (a cloud without normals or colours has None)."""
    arrays = [cloud.points, cloud.normals, cloud.colors]
    return [None if a is None else a.tobytes() for a in arrays] + [cloud.width, cloud.height]


# A Ctrl-C during a filter was heard once the call had returned, with the clouds already
# filtered in place.
@pytest.mark.parametrize("name", ONE_PER_INPUT)
def test_ctrl_c_leaves_the_clouds_as_they_were(name, noisy_sphere, stopped_at_every_check):
    points = noisy_sphere[0][:400]
    normals = (points - SPHERE_CENTRE) / np.linalg.norm(points - SPHERE_CENTRE, axis=1, keepdims=True)
    colors = np.linspace(0.0, 1.0, points.size).reshape(-1, 3)
    make = [lambda: tervalon.PointCloud(points, normals, colors), lambda: tervalon.PointCloud(points[:300] + 1.0)]
    expected = getattr(pcf, name)([m() for m in make], in_place=False)
    clouds = [m() for m in make]
    before = [cloud_contents(c) for c in clouds]

    def unchanged():
        assert [cloud_contents(c) for c in clouds] == before

    assert stopped_at_every_check(lambda: getattr(pcf, name)(clouds), unchanged) == []
    assert [cloud_contents(c) for c in clouds] == [cloud_contents(c) for c in expected]


def test_a_failing_cloud_leaves_every_input_unchanged():
    good = tervalon.PointCloud(np.arange(30.0).reshape(10, 3))
    empty = tervalon.PointCloud(np.zeros((0, 3)))
    with pytest.raises(tervalon.AlgorithmExecutionError, match="status: 2$"):
        pcf.random_subsampling([good, empty], final_points_num=20)
    np.testing.assert_array_equal(good.points, np.arange(30.0).reshape(10, 3))


@pytest.mark.parametrize("call", [
    lambda c: pcf.sor_filter(c, neighbors=1),
    lambda c: pcf.sor_filter(c, neighbors=2 ** 31 - 1),
    lambda c: pcf.quadric_based_subsampling(c, consolidating_radius=1e9),
    lambda c: pcf.random_subsampling(c, discard_probability=1.5),
    lambda c: pcf.random_subsampling(c, discard_probability=math.nan),
    lambda c: pcf.random_subsampling(c, final_points_num=2 ** 31),
    lambda c: pcf.additive_noise_filter(c, noise_standard_deviation_mm=-1.0),
    lambda c: pcf.additive_noise_filter(c, noise_standard_deviation_mm=math.nan),
    lambda c: pcf.additive_noise_filter(c, noise_standard_deviation_mm=1e308),
    lambda c: pcf.clustered_iterative_subsampling(c, max_points_per_cluster=0),
    lambda c: pcf.clustered_hierarchical_subsampling(c, max_points_per_cluster=-3),
    lambda c: pcf.compute_normals(c, window_size=0),
    lambda c: pcf.flying_pixel_filter(c, window_size=0),
    lambda c: pcf.flying_pixel_filter(c, window_size=10001),
    lambda c: pcf.compute_normals(c, window_size=1001),
    lambda c: pcf.denoise(c, window_size=-1),
    lambda c: pcf.remove_borders(c, border_pixels=-1),
    lambda c: pcf.remove_borders(c, border_crop=np.array([0, -1, 0, 0])),
    lambda c: pcf.voxel_grid_subsampling(c, leaf_size=0.0),
    lambda c: pcf.voxel_grid_subsampling(c, leaf_size=1e-300),
    lambda c: pcf.uniform_subsampling(c, leaf_size=1e-6),
    lambda c: pcf.normalize(c, scale=math.nan),
    lambda c: pcf.estimate_curvature(c, num_neighbors=10),
    lambda c: pcf.estimate_curvature(c, in_place=False, num_neighbors=2),
])
def test_settings_that_would_fail_or_never_end_are_refused(call, facility):
    facility.capture_log(True)
    cloud = tervalon.PointCloud(np.random.default_rng(0).uniform(0, 100, (50, 3)))
    before = cloud.points
    with pytest.raises(tervalon.AlgorithmExecutionError, match="^Algorithm returned with error status: 2$"):
        call([cloud])
    np.testing.assert_array_equal(cloud.points, before)
    ((level, message),) = facility.captured_log()
    assert level == 4 and message.startswith("Point cloud filtering (")


# ---------------------------------------------------------------------------------------
# Outliers, normals, curvature


@pytest.mark.parametrize("call", [
    lambda c: pcf.sor_filter(c, in_place=False, neighbors=10, std_dev_multiplier=1.0),
    lambda c: pcf.radius_outlier_removal(c, in_place=False, radius=4.0, min_num_neighbors=3),
])
def test_outlier_filters_remove_the_planted_outliers_and_keep_the_surface(call, noisy_sphere):
    points, is_outlier = noisy_sphere
    # One invalid point must not spoil the statistics of the others.
    with_nan = np.concatenate([points, [[np.nan, 0.0, 0.0]]])
    (kept,) = call([tervalon.PointCloud(with_nan)])
    kept_rows = {tuple(row) for row in kept.points}
    assert len(kept_rows) == len(kept)
    kept_surface = sum(tuple(row) in kept_rows for row in points[~is_outlier])
    kept_outliers = sum(tuple(row) in kept_rows for row in points[is_outlier])
    assert kept_surface >= 0.99 * (~is_outlier).sum()
    assert kept_outliers <= 3
    assert np.isfinite(kept.points).all()


def test_outlier_filters_keep_duplicates():
    y, x = np.mgrid[0:20, 0:20]
    grid = np.stack([x.ravel(), y.ravel(), np.zeros(400)], axis=1) * 2.0
    (kept,) = pcf.sor_filter([tervalon.PointCloud(np.concatenate([grid, grid]))], in_place=False)
    rows, counts = np.unique(kept.points, axis=0, return_counts=True)
    assert len(rows) > 380 and (counts == 2).all()
    same = tervalon.PointCloud(np.tile([[1.0, 2.0, 3.0]], (10, 1)))
    assert len(pcf.sor_filter([same], in_place=False)[0]) == 10
    assert len(pcf.radius_outlier_removal([same], in_place=False, radius=0.5, min_num_neighbors=9)[0]) == 10
    assert len(pcf.radius_outlier_removal([same], in_place=False, radius=0.5, min_num_neighbors=10)[0]) == 0


def test_sor_filter_lets_other_threads_run_and_gives_the_same_clouds_from_several(wake_ups_during):
    """A filter of many points takes a while: other Python threads go on meanwhile, and
    calls from several threads at once give what calls one after the other give."""
    rng = np.random.default_rng(9)
    clouds = [tervalon.PointCloud(SPHERE_CENTRE + sphere_directions(300_000, seed) *
                                  (SPHERE_RADIUS + rng.normal(0, 0.1, (300_000, 1)))) for seed in range(4)]
    sor = lambda cloud: pcf.sor_filter([cloud], in_place=False, neighbors=7)[0]  # noqa: E731
    serial = [sor(cloud) for cloud in clouds]
    at_once, wake_ups = wake_ups_during(lambda: pcf.sor_filter(clouds, in_place=False, neighbors=7))
    assert wake_ups >= 10
    with concurrent.futures.ThreadPoolExecutor(len(clouds)) as pool:
        together = list(pool.map(sor, clouds))
    for one, other, third in zip(serial, together, at_once):
        np.testing.assert_array_equal(one.points, other.points)
        np.testing.assert_array_equal(one.points, third.points)


def test_radius_outlier_removal_counts_other_points_strictly_inside():
    points = np.array([[0.0, 0, 0], [1.0, 0, 0], [0, 0.999, 0], [10.0, 0, 0]])
    (kept,) = pcf.radius_outlier_removal([tervalon.PointCloud(points)], in_place=False, radius=1.0,
                                          min_num_neighbors=1)
    # The first point has two others within 1 mm, but only one strictly inside.
    np.testing.assert_array_equal(kept.points, points[[0, 2]])


def test_radius_outlier_removal_is_the_same_on_every_run_with_nan_rows():
    # A grid of spacing 1 in which every point has at least 6 others closer than 1.5 (a
    # corner: 3 along the edges, 3 across the faces), and isolated points far from it and
    # from each other. NaN rows between them move the finite points off the boundaries of
    # packed flags, where the threads' chunks used to share a word.
    axis = np.arange(67.0)
    grid = np.stack(np.meshgrid(axis, axis, axis, indexing="ij"), -1).reshape(-1, 3)
    isolated = 1000.0 + 10.0 * np.arange(30.0)[:, None] * np.ones(3)
    rng = np.random.default_rng(8)
    points = np.concatenate([grid, isolated])[rng.permutation(len(grid) + 30)]
    points = np.insert(points, np.sort(rng.choice(len(points), 37, replace=False)), np.nan, axis=0)
    cloud = tervalon.PointCloud(points)
    expected = (points < 500).all(axis=1)  # false for the NaN rows too
    for _ in range(20):
        (kept,) = pcf.radius_outlier_removal([cloud], in_place=False, radius=1.5, min_num_neighbors=6)
        assert len(kept) == len(grid)
        np.testing.assert_array_equal(kept.points, points[expected])


def test_normals_of_a_sphere_point_towards_the_camera():
    directions = sphere_directions(8000)
    points = SPHERE_CENTRE + SPHERE_RADIUS * directions
    (cloud,) = pcf.compute_normals([tervalon.PointCloud(points)], in_place=False, radius=8.0, remove_points=False)
    normals = cloud.normals
    assert len(cloud) == len(points)
    cosines = np.abs(np.sum(normals * directions, axis=1))
    assert np.degrees(np.arccos(np.clip(cosines.min(), -1, 1))) < 2.0
    assert (np.sum(normals * -points, axis=1) > 0).all()


def test_normals_of_a_dense_wall_and_failed_points():
    cloud, _ = depth_grid()
    points = cloud.points
    points[0] = np.nan
    wall = tervalon.PointCloud(points, width=40, height=30)
    (with_normals,) = pcf.compute_normals([wall], in_place=False, window_size=3, distance_threshold=20.0)
    assert (with_normals.width, with_normals.height) == (40, 30)
    normals = with_normals.normals.reshape(30, 40, 3)
    # Away from the step and the flying pixels, both walls face the camera along -z.
    np.testing.assert_allclose(normals[3:8, 2:15], np.broadcast_to([0, 0, -1.0], (5, 13, 3)), atol=1e-9)
    np.testing.assert_allclose(normals[3:8, 24:38], np.broadcast_to([0, 0, -1.0], (5, 14, 3)), atol=1e-9)
    # The invalid point has no normal and stays invalid on the grid.
    assert np.isnan(with_normals.points[0]).all()
    (kept_nan,) = pcf.compute_normals([wall], in_place=False, remove_points=False)
    assert np.isnan(kept_nan.normals[0]).all() and len(kept_nan) == 1200


def test_viewing_angle_keeps_surfaces_facing_the_camera():
    directions = sphere_directions(2000)
    points = SPHERE_CENTRE + SPHERE_RADIUS * directions
    cloud = tervalon.PointCloud(points, directions)
    (kept,) = pcf.viewing_angle_filter([cloud], in_place=False, max_viewing_angle=60.0)
    to_camera = -points / np.linalg.norm(points, axis=1, keepdims=True)
    angles = np.degrees(np.arccos(np.clip(np.sum(directions * to_camera, axis=1), -1, 1)))
    np.testing.assert_array_equal(kept.points, points[angles <= 60.0])
    assert 0.15 * len(points) < len(kept) < 0.5 * len(points)
    no_normals = tervalon.PointCloud(points)
    assert len(pcf.viewing_angle_filter([no_normals], in_place=False)[0]) == len(points)


def test_curvature_makes_three_heat_maps_per_cloud():
    # A cylinder of radius 40 along y: its maximum curvature runs around the axis, so the
    # direction has no y component (the middle of the heat map).
    angle, height = np.meshgrid(np.linspace(0, 2 * np.pi, 120, endpoint=False), np.linspace(-60, 60, 40))
    points = np.stack([40 * np.cos(angle), height, 400 + 40 * np.sin(angle)], axis=-1).reshape(-1, 3)
    cloud = tervalon.PointCloud(points, name="tube")
    result = pcf.estimate_curvature([cloud], in_place=False, num_neighbors=30)
    assert [c.name for c in result] == ["tube curvature x", "tube curvature y", "tube curvature z"]
    middle = np.array([0.5, 1.0, 0.5])
    interior = np.abs(points[:, 1]) < 45
    np.testing.assert_allclose(result[1].colors[interior], np.broadcast_to(middle, (interior.sum(), 3)), atol=0.03)
    # Around the axis the x component runs through the whole heat map.
    assert np.ptp(result[0].colors[interior, 0]) > 0.7
    np.testing.assert_array_equal(result[0].points, points)


# ---------------------------------------------------------------------------------------
# Subsampling


def test_distance_subsampling_keeps_the_first_of_every_close_group():
    rng = np.random.default_rng(2)
    points = rng.uniform(0, 20, (800, 3))
    points[100] = points[50]  # a duplicate keeps its first copy only
    radius = 2.0
    (kept,) = pcf.distance_subsampling([tervalon.PointCloud(points)], in_place=False, radius_mm=radius)
    expected = []
    for p in points:
        if all(np.linalg.norm(p - q) >= radius for q in expected):
            expected.append(p)
    np.testing.assert_array_equal(kept.points, np.array(expected))


# Also a scan in survey coordinates, kilometres from the origin (whole cells away), where
# single precision keeps positions to about 64 mm, and a microscope's sample a thousandth
# of the size, whose distances from the cell centres are far below one.
@pytest.mark.parametrize("scale, offset", [(1.0, np.zeros(3)), (1.0, np.array([1e9, -2e8, 4e7])),
                                           (1e-3, np.zeros(3))])
def test_uniform_subsampling_keeps_the_point_nearest_each_voxel_centre(scale, offset):
    rng = np.random.default_rng(4)
    leaf = 4.0
    points = rng.uniform(-20, 20, (3000, 3))
    # Away from the cell walls, so single-precision rounding cannot move a point across.
    fraction = points / leaf - np.floor(points / leaf)
    points = points[((fraction > 0.01) & (fraction < 0.99)).all(axis=1)]
    (kept,) = pcf.uniform_subsampling([tervalon.PointCloud(points * scale + offset)], in_place=False,
                                      leaf_size=leaf * scale)
    cells = np.floor(points / leaf)
    distance = np.linalg.norm(points - (cells + 0.5) * leaf, axis=1)
    expected = []
    for cell in np.unique(cells, axis=0):
        members = np.flatnonzero((cells == cell).all(axis=1))
        expected.append(members[np.argmin(distance[members])])
    np.testing.assert_array_equal(kept.points, points[np.sort(expected)] * scale + offset)


def test_uniform_subsampling_along_a_strip_millions_of_cells_long():
    # A road scan: 40 km long at a 1 mm leaf. Five points in each of 300 cells along it; in
    # single precision a position 2e7 cells from the strip's middle is kept to two cells.
    rng = np.random.default_rng(8)
    cells = np.stack([np.sort(rng.choice(40_000_000, 300, replace=False)), np.zeros(300), np.zeros(300)], axis=1)
    points = (np.repeat(cells, 5, axis=0) + rng.uniform(0.01, 0.99, (1500, 3)))
    (kept,) = pcf.uniform_subsampling([tervalon.PointCloud(points)], in_place=False, leaf_size=1.0)
    distance = np.linalg.norm(points - np.floor(points) - 0.5, axis=1).reshape(300, 5)
    expected = 5 * np.arange(300) + np.argmin(distance, axis=1)
    np.testing.assert_array_equal(kept.points, points[expected])


def test_voxel_grid_averages_each_voxel():
    rng = np.random.default_rng(6)
    leaf = 5.0
    # Enough points to be split among several workers.
    count = 40000
    points = rng.uniform(0, 60, (count, 3))
    colors = rng.uniform(0, 1, (count, 3))
    normals = rng.normal(size=(count, 3))
    normals[::13, 1] = np.nan
    valid = tervalon.PointCloud(points, normals=normals, colors=colors)
    (reduced,) = pcf.voxel_grid_subsampling([valid], in_place=False, leaf_size=leaf)
    np.testing.assert_array_equal(valid.points, points)
    np.testing.assert_array_equal(valid.colors, colors)
    # An invalid point must not be folded into some voxel.
    with_nan = tervalon.PointCloud(np.concatenate([points, [[np.nan, 1.0, 1.0], [1.0, np.inf, 1.0]]]),
                                   normals=np.concatenate([normals, np.ones((2, 3))]),
                                   colors=np.concatenate([colors, np.ones((2, 3))]))
    (with_nan_reduced,) = pcf.voxel_grid_subsampling([with_nan], in_place=False, leaf_size=leaf)
    np.testing.assert_array_equal(with_nan_reduced.points, reduced.points)
    # Open3D's voxels start half a voxel below the smallest coordinate. Its normals are
    # means too, not unit vectors: normals with a NaN add nothing but still count.
    cells = np.floor((points - (points.min(axis=0) - leaf / 2)) / leaf)
    keys, inverse = np.unique(cells, axis=0, return_inverse=True)
    inverse = inverse.ravel()
    sizes = np.bincount(inverse)[:, None]

    def means(values):
        sums = np.zeros((len(keys), 3))
        np.add.at(sums, inverse, values)
        return sums / sizes

    expected_points = means(points)
    order, expected_order = np.lexsort(reduced.points.T[::-1]), np.lexsort(expected_points.T[::-1])
    np.testing.assert_allclose(reduced.points[order], expected_points[expected_order], atol=1e-9)
    np.testing.assert_allclose(reduced.colors[order], means(colors)[expected_order], atol=1e-9)
    usable = np.where(np.isnan(normals).any(axis=1, keepdims=True), 0.0, normals)
    np.testing.assert_allclose(reduced.normals[order], means(usable)[expected_order], atol=1e-9)


def test_voxel_grid_spanning_more_voxels_than_a_key_holds():
    # A billion voxels along each axis: too many to number them all in 64 bits.
    points = np.array([[0.0, 0.0, 0.0], [1e-4, 0.0, 0.0], [1e6, 1e6, 1e6]])
    (reduced,) = pcf.voxel_grid_subsampling([tervalon.PointCloud(points)], in_place=False, leaf_size=1e-3)
    np.testing.assert_allclose(sorted_rows(reduced.points), [[5e-5, 0.0, 0.0], [1e6, 1e6, 1e6]], rtol=0, atol=1e-12)


def test_random_subsampling_is_reproducible_and_reaches_the_target():
    points = np.arange(300.0).reshape(100, 3)
    cloud = tervalon.PointCloud(points)
    halves = [pcf.random_subsampling([cloud], in_place=False, final_points_num=0)[0].points for _ in range(2)]
    np.testing.assert_array_equal(halves[0], halves[1])
    assert 30 < len(halves[0]) < 70
    assert {tuple(p) for p in halves[0]} <= {tuple(p) for p in points}
    (fewer,) = pcf.random_subsampling([cloud], in_place=False, discard_probability=0.0, final_points_num=40)
    assert len({tuple(p) for p in fewer.points}) == 40
    (more,) = pcf.random_subsampling([cloud], in_place=False, discard_probability=0.0, final_points_num=250)
    rows, counts = np.unique(more.points, axis=0, return_counts=True)
    # Twice the whole cloud, then 50 more distinct points.
    assert len(more) == 250 and len(rows) == 100 and sorted(set(counts)) == [2, 3] and (counts == 3).sum() == 50


def test_large_radii_end_at_once(noisy_sphere):
    cloud = tervalon.PointCloud(noisy_sphere[0])
    (clustered,) = pcf.clustered_iterative_subsampling([cloud], in_place=False, cluster_radius=1e9,
                                                        max_variation=1.0)
    assert math.ceil(len(cloud) / 30) <= len(clustered) < len(cloud) / 15
    (smooth,) = pcf.denoise([cloud], in_place=False, radius=1e9)
    assert len(smooth) == len(cloud)


def test_clustered_subsampling_of_a_plane():
    y, x = np.mgrid[0:30, 0:30]
    plane = np.stack([x.ravel(), y.ravel(), np.full(900, 200.0)], axis=1).astype(float)
    cloud = tervalon.PointCloud(plane, np.tile([0, 0, -1.0], (900, 1)))
    (iterative,) = pcf.clustered_iterative_subsampling([cloud], in_place=False, max_points_per_cluster=10,
                                                         cluster_radius=4.0)
    (hierarchical,) = pcf.clustered_hierarchical_subsampling([cloud], in_place=False, max_points_per_cluster=10)
    for reduced in (iterative, hierarchical):
        assert 90 <= len(reduced) < 300
        np.testing.assert_allclose(reduced.points[:, 2], 200.0)
        np.testing.assert_allclose(reduced.normals, np.tile([0, 0, -1.0], (len(reduced), 1)))
        assert reduced.points[:, 0].min() >= 0 and reduced.points[:, 0].max() <= 29
    # No cluster holds more than ten points.
    assert len(hierarchical) >= 900 / 10 and len(iterative) >= 900 / 10


def test_hierarchical_split_stops_at_duplicates():
    points = np.concatenate([np.tile([[1.0, 1.0, 1.0]], (100, 1)), np.tile([[5.0, 1.0, 1.0]], (50, 1))])
    (reduced,) = pcf.clustered_hierarchical_subsampling([tervalon.PointCloud(points)], in_place=False,
                                                         max_points_per_cluster=10)
    np.testing.assert_array_equal(sorted_rows(reduced.points), [[1.0, 1.0, 1.0], [5.0, 1.0, 1.0]])


def test_quadric_subsampling_lands_on_the_surface_and_keeps_edges():
    # Two faces of a box meeting at a right angle along x = 0, z = 300.
    a, b = np.meshgrid(np.arange(0.25, 40, 0.5), np.arange(0.25, 40, 0.5))
    top = np.stack([a.ravel(), b.ravel(), np.full(a.size, 300.0)], axis=1)
    side = np.stack([np.zeros(a.size), b.ravel(), 300.0 + a.ravel()], axis=1)
    normals = np.concatenate([np.tile([0, 0, -1.0], (a.size, 1)), np.tile([-1.0, 0, 0], (a.size, 1))])
    cloud = tervalon.PointCloud(np.concatenate([top, side]), normals)
    (reduced,) = pcf.quadric_based_subsampling([cloud], in_place=False, voxel_grid_size=4.0,
                                                consolidating_radius=8.0, max_angle=30.0)
    off_surface = np.minimum(np.abs(reduced.points[:, 2] - 300.0), np.abs(reduced.points[:, 0]))
    # The voxels on the edge hold both faces: their point sits on the edge, up to the
    # uncertainty the quadrics carry.
    assert off_surface.max() < 0.05
    assert 150 < len(reduced) < 250
    # Beside the edge, voxels of the other face differ by 90 degrees and are not used.
    beside = (reduced.points[:, 0] > 4.0) | (reduced.points[:, 2] > 304.0)
    assert (np.abs(np.abs(reduced.normals[beside]).max(axis=1) - 1.0) < 1e-9).all()
    (blended,) = pcf.quadric_based_subsampling([cloud], in_place=False, voxel_grid_size=4.0,
                                                consolidating_radius=8.0, max_angle=90.0)
    assert (np.abs(blended.normals[beside]).max(axis=1) < 0.99).sum() >= 20


@pytest.mark.parametrize("points, normals, reason", [
    (np.random.default_rng(1).uniform(0, 50, (200, 3)), np.full((200, 3), np.nan),
     "none of the 200 finite points has a usable normal"),
    # A line has no plane, so no normal can be estimated either.
    (np.c_[np.arange(50.0), np.zeros(50), np.full(50, 300.0)], None,
     "none of the 50 finite points has a usable normal"),
])
def test_quadric_subsampling_without_a_single_normal_fails(facility, points, normals, reason):
    # Each point gives its quadric through its normal: with none, the whole cloud would go.
    facility.capture_log(True)
    cloud = tervalon.PointCloud(points, normals)
    with pytest.raises(tervalon.AlgorithmExecutionError, match="^Algorithm returned with error status: 2$"):
        pcf.quadric_based_subsampling([cloud], in_place=False)
    assert any(reason in message for _, message in facility.captured_log())


# ---------------------------------------------------------------------------------------
# Dense clouds: grid filters, and grids kept through removal


def test_flying_pixels_leave_and_the_grid_stays():
    cloud, depth = depth_grid()
    (filtered,) = pcf.flying_pixel_filter([cloud], in_place=False, window_size=3, max_allowed_depth_var=30.0)
    assert (filtered.width, filtered.height) == (40, 30) and len(filtered) == 1200
    removed = np.isnan(filtered.points[:, 2]).reshape(30, 40)
    assert removed[10, 20] and removed[20, 20]
    # Away from the step and the flying pixels every point stays.
    assert not removed[:, :18].any() and not removed[:, 22:].any()


def test_connected_components_keep_the_largest_parts():
    cloud, _ = depth_grid()
    points = cloud.points.reshape(30, 40, 3)
    points[:, 10] = np.nan       # splits the grid into 30 x 10 | 30 x 29
    points[5:8, 30:33] = np.nan
    points[6, 31] = [0, 0, 500]  # a lone point inside a hole
    split = tervalon.PointCloud(points.reshape(-1, 3), width=40, height=30)
    (kept,) = pcf.connected_component_removal([split], in_place=False, min_size=2, max_number=1)
    valid = np.isfinite(kept.points[:, 0]).reshape(30, 40)
    assert not valid[:, :11].any() and not valid[6, 31]
    assert valid[:, 11:].sum() == 30 * 29 - 9
    (joined,) = pcf.connected_component_removal([split], in_place=False, min_size=2, dilation_radius=2)
    assert np.isfinite(joined.points[:, 0]).sum() == 1200 - 30 - 9 + 1
    # A radius far beyond the grid joins everything and still ends at once.
    (whole,) = pcf.connected_component_removal([split], in_place=False, min_size=2, dilation_radius=2 ** 30)
    assert np.isfinite(whole.points[:, 0]).sum() == 1200 - 30 - 9 + 1


def test_remove_borders_erodes_around_holes_and_crops():
    cloud, _ = depth_grid()
    points = cloud.points.reshape(30, 40, 3)
    points[15, 30] = np.nan
    holed = tervalon.PointCloud(points.reshape(-1, 3), width=40, height=30)
    (eroded,) = pcf.remove_borders([holed], in_place=False, border_pixels=1, border_crop=np.array([1, 2, 3, 4]))
    valid = np.isfinite(eroded.points[:, 0]).reshape(30, 40)
    expected = np.zeros((30, 40), bool)
    expected[3:26, 1:38] = True
    expected[14:17, 29:32] = False
    np.testing.assert_array_equal(valid, expected)
    # A crop of 2**32 + 1 was cut to 1 and cropped one row without a word.
    for crop in (np.array([0, 0, 2**32 + 1, 0]), [0, 0, 1.5, 0]):
        with pytest.raises(ValueError, match="^border_crop must hold whole numbers within the 32-bit integer range"):
            pcf.remove_borders([holed], in_place=False, border_pixels=1, border_crop=crop)


@pytest.mark.parametrize("name", ["remove_borders", "connected_component_removal", "flying_pixel_filter"])
def test_grid_filters_leave_sparse_clouds_alone(name, noisy_sphere):
    cloud = tervalon.PointCloud(noisy_sphere[0][:300])
    (result,) = getattr(pcf, name)([cloud], in_place=False)
    np.testing.assert_array_equal(result.points, cloud.points)


@pytest.mark.parametrize("call", [
    lambda c: pcf.sor_filter(c, in_place=False),
    lambda c: pcf.radius_outlier_removal(c, in_place=False, radius=30.0, min_num_neighbors=5),
    lambda c: pcf.distance_subsampling(c, in_place=False, radius_mm=20.0),
    lambda c: pcf.uniform_subsampling(c, in_place=False, leaf_size=50.0),
    lambda c: pcf.random_subsampling(c, in_place=False, final_points_num=0),
    lambda c: pcf.viewing_angle_filter(c, in_place=False, max_viewing_angle=1.0),
])
def test_removing_filters_keep_a_dense_grid(call):
    cloud, _ = depth_grid()
    cloud.normals = np.tile([0.3, 0, -1.0], (1200, 1))
    (result,) = call([cloud])
    assert (result.width, result.height, len(result)) == (40, 30, 1200)
    invalid = np.isnan(result.points).any(axis=1)
    assert 0 < invalid.sum() < 1200
    np.testing.assert_array_equal(result.points[~invalid], cloud.points[~invalid])


# ---------------------------------------------------------------------------------------
# Point by point


def test_additive_noise_has_the_asked_spread_and_is_reproducible():
    directions = sphere_directions(5000)
    points = SPHERE_CENTRE + SPHERE_RADIUS * directions
    cloud = tervalon.PointCloud(points, directions)
    (along,) = pcf.additive_noise_filter([cloud], in_place=False, noise_standard_deviation_mm=0.5)
    moved = along.points - points
    lengths = np.sum(moved * directions, axis=1)
    np.testing.assert_allclose(moved, lengths[:, None] * directions, atol=1e-9)
    assert lengths.std() == pytest.approx(0.5, rel=0.05)
    (again,) = pcf.additive_noise_filter([cloud], in_place=False, noise_standard_deviation_mm=0.5)
    np.testing.assert_array_equal(again.points, along.points)
    (free,) = pcf.additive_noise_filter([cloud], in_place=False, noise_standard_deviation_mm=0.5,
                                         add_noise_in_normal_direction=False)
    assert (free.points - points).std(axis=0) == pytest.approx([0.5] * 3, rel=0.05)


def test_denoise_moves_points_onto_the_local_plane():
    rng = np.random.default_rng(8)
    x, y = rng.uniform(0, 40, (2, 3000))
    noise = rng.normal(0, 0.2, 3000)
    points = np.stack([x, y, 300.0 + noise], axis=1)
    isolated = np.array([[100.0, 100.0, 300.5]])
    cloud = tervalon.PointCloud(np.concatenate([points, isolated]))
    (smooth,) = pcf.denoise([cloud], in_place=False, radius=3.0)
    assert np.abs(smooth.points[:-1, 2] - 300.0).std() < 0.5 * noise.std()
    np.testing.assert_array_equal(smooth.points[-1], isolated[0])
    (again,) = pcf.denoise([cloud], in_place=False, radius=3.0)
    np.testing.assert_array_equal(again.points, smooth.points)


def noisy_wall(dense):
    """A 40 x 30 grid of points 1 mm apart on the plane z = 300, with noise of 0.2 mm in z."""
    y, x = np.mgrid[0:30, 0:40].astype(float)
    z = 300.0 + np.random.default_rng(9).normal(0, 0.2, x.shape)
    points = np.stack([x, y, z], axis=-1).reshape(-1, 3)
    return tervalon.PointCloud(points, width=40, height=30) if dense else tervalon.PointCloud(points)


@pytest.mark.parametrize("dense, use_gpu, searched", [
    (True, True, "window"),
    (True, False, "radius"),
    (False, True, "radius"),
    (False, False, "radius"),
])
def test_denoise_searches_the_window_of_dense_clouds_with_use_gpu_and_the_radius_elsewhere(dense, use_gpu,
                                                                                          searched):
    cloud = noisy_wall(dense)
    noise = np.std(cloud.points[:, 2] - 300.0)

    def denoised(window_size, radius):
        (smooth,) = pcf.denoise([cloud], in_place=False, use_gpu=use_gpu, window_size=window_size, radius=radius)
        return smooth.points

    # A window of 1 pixel and a radius under the spacing find no neighbours: nothing moves.
    # A 7 x 7 window and a 3 mm radius find enough to flatten the noise.
    narrow = denoised(1, 0.5)
    np.testing.assert_array_equal(narrow, cloud.points)
    wide = {"window": denoised(7, 0.5), "radius": denoised(1, 3.0)}[searched]
    assert np.std(wide[:, 2] - 300.0) < 0.5 * noise
    # The other setting makes no difference.
    other = {"window": denoised(7, 3.0), "radius": denoised(7, 3.0)}[searched]
    np.testing.assert_array_equal(other, wide)


def test_denoise_keeps_the_two_sides_of_a_depth_step_apart():
    # The window of a dense cloud reaches across depth edges: a plane fitted through both
    # sides pulled the points along the edge half way to the other side, millimetres off.
    y, x = np.mgrid[0:30, 0:40].astype(float)
    surface = np.where(x >= 20, 290.0, 300.0)
    z = surface + np.random.default_rng(4).normal(0, 0.2, x.shape)
    cloud = tervalon.PointCloud(np.stack([x, y, z], axis=-1).reshape(-1, 3), width=40, height=30)
    (smooth,) = pcf.denoise([cloud], in_place=False)
    error = smooth.points[:, 2] - surface.ravel()
    assert np.abs(error).max() < 0.6
    assert error.std() < 0.5 * 0.2


def test_invert_normals():
    normals = sphere_directions(10)
    cloud = tervalon.PointCloud(np.zeros((10, 3)), normals)
    pcf.invert_normals([cloud])
    np.testing.assert_array_equal(cloud.normals, -normals)


@pytest.mark.parametrize("use_sphere, extent", [(True, lambda p: 2 * np.linalg.norm(p, axis=1).max()),
                                                (False, lambda p: np.ptp(p, axis=0).max())])
def test_normalize_centres_and_scales(use_sphere, extent):
    rng = np.random.default_rng(9)
    big = tervalon.PointCloud(rng.uniform(0, 100, (200, 3)) + 500)
    small = tervalon.PointCloud(rng.uniform(0, 10, (200, 3)))
    separate = pcf.normalize([big, small], in_place=False, scale=2.0, use_sphere=use_sphere)
    for cloud in separate:
        np.testing.assert_allclose(cloud.points.mean(axis=0), 0.0, atol=1e-9)
        assert extent(cloud.points) == pytest.approx(2.0)
    shared = pcf.normalize([big, small], in_place=False, scale=2.0, use_sphere=use_sphere, same_scale=True)
    assert extent(shared[0].points) == pytest.approx(2.0)
    # One factor, set by the larger cloud.
    ratio = extent(small.points - small.points.mean(axis=0)) / extent(big.points - big.points.mean(axis=0))
    assert extent(shared[1].points) == pytest.approx(2.0 * ratio)


@pytest.mark.parametrize("points", [np.zeros((0, 3)), np.array([[5.0, 6.0, 7.0]]), np.tile([[1.0, 2.0, 3.0]], (4, 1)),
                                    np.array([[1.0, 2.0, 3.0], [np.nan, 0, 0]])])
def test_normalize_without_extent_only_moves(points):
    (result,) = pcf.normalize([tervalon.PointCloud(points)], in_place=False)
    finite = np.isfinite(points).all(axis=1)
    np.testing.assert_array_equal(result.points[finite], np.zeros((finite.sum(), 3)))
    np.testing.assert_array_equal(result.points[~finite], points[~finite])
