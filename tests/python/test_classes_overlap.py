"""PointCloudsOverlap: pairwise overlap of point clouds, on two sampled planar patches
whose overlap is known."""
import gc
import re

import numpy as np
import pytest

import tervalon
import tervalon.vision as vision

STEP = 2.0  # grid spacing, mm


def _patch(columns, rows, height, normal=(0.0, 0.0, 1.0)):
    y, x = np.mgrid[0:rows, 0:columns] * STEP
    points = np.stack([x.ravel(), y.ravel(), np.full(x.size, height)], axis=1)
    normals = np.tile(np.asarray(normal, dtype=np.float64), (x.size, 1))
    return tervalon.PointCloud(points, normals, width=columns, height=rows)


def _shift_x(cloud, x):
    matrix = np.eye(4)
    matrix[0, 3] = x
    cloud.set_matrix_to_world(matrix)
    return cloud


@pytest.fixture
def patches():
    """A: 50 x 25 points at z = 0. B: 100 x 25 points at z = 1, placed 50 mm further along
    x. The right half of A lies 1 mm under the left quarter of B: 625 points of each
    overlap, 1 mm apart."""
    return _patch(50, 25, 0.0), _shift_x(_patch(100, 25, 1.0), 50.0)


def _overlap(clouds, **options):
    # Below the diagonal grid distance sqrt(2^2 + 1^2), so only the point straight
    # across matches.
    options.setdefault("matching_distance_threshold", 1.5)
    return vision.PointCloudsOverlap(list(clouds), **options)


def test_overlap_fractions_flags_and_rms_match_the_geometry(patches):
    a, b = patches
    overlap = _overlap(patches, compute_rms=True)
    assert overlap.compute_overlap() == []

    factor, flags, rms = overlap.pair_overlap(0, 1)
    assert factor == pytest.approx(0.5)
    assert rms == pytest.approx(1.0)
    assert isinstance(flags, list) and all(isinstance(flag, bool) for flag in flags)
    assert flags == list(a.points[:, 0] >= 50.0)

    factor, flags, _ = overlap.pair_overlap(1, 0)
    assert factor == pytest.approx(0.25)
    assert flags == list(b.points[:, 0] < 50.0)
    assert overlap.pair_overlap(1, 1)[0] == 1.0


def test_symmetric_overlap_and_rms_switched_off(patches):
    overlap = _overlap(patches, compute_bidirectional_overlap=False)
    overlap()
    forward, _, rms = overlap.pair_overlap(0, 1)
    backward = overlap.pair_overlap(1, 0)[0]
    # 625 + 625 overlapping points of 1250 + 2500.
    assert forward == pytest.approx(1 / 3)
    assert backward == forward
    assert rms == -1.0


@pytest.mark.parametrize("tilt, threshold, expected", [(30, 45, 0.5), (30, 20, 0.0), (180, 45, 0.0)])
def test_normal_angle_threshold(tilt, threshold, expected):
    angle = np.radians(tilt)
    a = _patch(50, 25, 0.0)
    b = _shift_x(_patch(100, 25, 1.0, normal=(np.sin(angle), 0.0, np.cos(angle))), 50.0)
    overlap = _overlap([a, b], matching_angle_threshold=threshold)
    overlap.compute_overlap()
    assert overlap.pair_overlap(0, 1)[0] == pytest.approx(expected)


def test_options_take_effect_at_the_next_run(patches):
    overlap = _overlap(patches)
    overlap.compute_overlap()
    overlap.matching_distance_threshold = 5.0
    assert overlap.matching_distance_threshold == 5.0
    assert overlap.pair_overlap(0, 1)[0] == pytest.approx(0.5)
    overlap.compute_overlap()
    # Now also the two columns of A left of B match (sqrt(5) and sqrt(17) mm away).
    assert overlap.pair_overlap(0, 1)[0] == pytest.approx(27 / 50)


@pytest.mark.parametrize("call", [
    lambda overlap: overlap.compute_overlap(True),
    lambda overlap: overlap(export_overlap_point_clouds=True),
])
def test_exported_overlap_point_clouds(patches, call):
    clouds = call(_overlap(patches))
    assert [type(cloud) for cloud in clouds] == [tervalon.PointCloud] * 2
    assert [len(cloud) for cloud in clouds] == [625, 625]
    assert (clouds[0].points[:, 0] >= 50.0).all()
    assert (clouds[1].points[:, 0] < 50.0).all()
    np.testing.assert_array_equal(clouds[1].matrix_to_world(), patches[1].matrix_to_world())


def test_calling_the_object_is_compute_overlap(patches):
    overlap = _overlap(patches)
    assert overlap() == []
    assert overlap.pair_overlap(0, 1)[0] == pytest.approx(0.5)
    assert overlap.__call__.__doc__.split("\n", 1)[1] == overlap.compute_overlap.__doc__.split("\n", 1)[1]


def test_point_clouds_are_kept_alive():
    overlap = _overlap([_patch(50, 25, 0.0), _shift_x(_patch(100, 25, 1.0), 50.0)])
    gc.collect()
    # Clouds of another geometry would take the memory of clouds that were freed.
    others = [_patch(100, 25, 50.0) for _ in range(8)]
    overlap.compute_overlap()
    assert overlap.pair_overlap(0, 1)[0] == pytest.approx(0.5)
    assert len(overlap.pair_overlap(1, 0)[1]) == 2500
    del others


@pytest.mark.parametrize("source, target", [(2, 0), (0, 2), (-1, 0), (0, -1)])
def test_pair_overlap_checks_its_indices(patches, source, target):
    overlap = _overlap(patches)
    overlap.compute_overlap()
    with pytest.raises(IndexError, match="out of range for 2 point clouds"):
        overlap.pair_overlap(source, target)


def test_pair_overlap_needs_a_successful_run(patches):
    overlap = _overlap(patches)
    with pytest.raises(tervalon.AlgorithmExecutionError, match="compute_overlap must run successfully"):
        overlap.pair_overlap(0, 1)
    overlap.compute_overlap()
    overlap.matching_distance_threshold = float("nan")
    with pytest.raises(tervalon.AlgorithmExecutionError, match="Algorithm returned with error status: 2"):
        overlap.compute_overlap()
    # The values of the earlier run are gone with the failed one.
    with pytest.raises(tervalon.AlgorithmExecutionError,
                       match=r"^No overlap map: compute_overlap must run successfully before pair_overlap$"):
        overlap.pair_overlap(0, 1)


# The scan of B (2,500 points) against A asks at every 256th point: checks 1 to 10; that of A
# (1,250) against B: 11 to 15; the export of the overlapping points: one per cloud, 16 and 17.
@pytest.mark.parametrize("check", [3, 12, 16])
def test_ctrl_c_stops_the_overlap_computation(patches, facility, check):
    # Dense clouds took seconds per pair without one look for a Ctrl-C.
    overlap = _overlap(patches)
    overlap.compute_overlap()
    before = [(cloud.points.copy(), cloud.matrix_to_world()) for cloud in patches]
    facility.interrupt_at_check(check)
    with pytest.raises(KeyboardInterrupt):
        overlap.compute_overlap(True)
    # The earlier run's values are gone with the stopped one; the clouds are as they were.
    with pytest.raises(tervalon.AlgorithmExecutionError, match="^No overlap map"):
        overlap.pair_overlap(0, 1)
    for cloud, (points, matrix) in zip(patches, before):
        np.testing.assert_array_equal(cloud.points, points)
        np.testing.assert_array_equal(cloud.matrix_to_world(), matrix)
    assert [len(cloud) for cloud in overlap.compute_overlap(True)] == [625, 625]


@pytest.mark.parametrize("make_clouds, message", [
    (lambda cloud: [], "Empty list is not supported"),
    (lambda cloud: [cloud], "Algorithm does not support input data"),
    (lambda cloud: [cloud, None], "Algorithm does not support input data"),
    (lambda cloud: [cloud, tervalon.PointCloud()], "Algorithm does not support input data"),
], ids=["empty", "one cloud", "None", "empty cloud"])
def test_refused_inputs(make_clouds, message):
    with pytest.raises(ValueError, match=message):
        vision.PointCloudsOverlap(make_clouds(_patch(3, 3, 0.0)))


def test_wrong_argument_types_raise_type_error(patches):
    with pytest.raises(TypeError):
        vision.PointCloudsOverlap([patches[0], "cloud"])
    overlap = _overlap(patches)
    overlap.compute_overlap()
    with pytest.raises(TypeError):
        overlap.pair_overlap("0", 1)


def test_defaults_shown_in_the_signature_are_the_property_values(patches):
    signature = vision.PointCloudsOverlap.__init__.__doc__.splitlines()[0]
    shown = dict(re.findall(r"(\w+): (?:bool|float) = ([^,)]+)", signature))
    assert set(shown) == {"compute_bidirectional_overlap", "compute_rms", "matching_distance_threshold",
                          "matching_angle_threshold"}
    overlap = vision.PointCloudsOverlap(list(patches))
    for name, text in shown.items():
        assert repr(getattr(overlap, name)) == text


def test_class_layout_and_docstrings():
    cls = vision.PointCloudsOverlap
    assert issubclass(cls, tervalon.Algorithm)
    assert cls.__doc__ is None
    init_doc = cls.__init__.__doc__
    assert "\nComputes the pairwise overlap of a set of dense point clouds.\n\nArguments:\n" in init_doc
    assert ("\tcompute_rms: If set to True then root mean square error is also calculate when building the "
            "overlap map.\n") in init_doc
    assert cls.matching_angle_threshold.__doc__ == (
        "Maximum normal angle in degrees for points in different point clouds to be considered the same one.")
    assert cls.pair_overlap.__doc__.splitlines()[0].startswith("pair_overlap(self: ")
    assert "- RMS error, return -1 if ``compute_rms`` was set to False." in cls.pair_overlap.__doc__
