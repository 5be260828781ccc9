"""hand_eye_calibration on robot poses made by the test: a camera (or a target) on the hand
with a known hand-eye transform, a fixed target (or camera) at a known place in the base."""

import math

import numpy as np
import pytest

import rendering
import tervalon
from tervalon import vision

Type = vision.HandEyeCalibrationType
Direction = vision.HandEyeCalibrationStreamInfo
Method = vision.HandEyeCalibrationMethod


def rigid(rx, ry, rz, t):
    pose = np.eye(4)
    pose[:3, :3] = rendering.rotation(math.radians(rx), math.radians(ry), math.radians(rz))
    pose[:3, 3] = t
    return pose


# hand_from_moving and base_from_fixed, in millimetres.
HAND_FROM_MOVING = rigid(12, -7, 95, [35.0, -12.0, 80.0])
BASE_FROM_FIXED = rigid(175, 4, -30, [600.0, 150.0, -20.0])


def angle_between(a, b):
    # From the chord, not the trace: acos cannot tell angles below 1e-6 degrees apart.
    chord = np.linalg.norm(a[:3, :3] - b[:3, :3]) / (2 * math.sqrt(2))
    return math.degrees(2 * math.asin(min(chord, 1.0)))


def perturb(pose, rng, degrees, millimetres):
    axis = rng.normal(size=3)
    axis /= np.linalg.norm(axis)
    angle = math.radians(rng.normal(scale=degrees))
    k = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    noisy = pose.copy()
    noisy[:3, :3] = (np.eye(3) + math.sin(angle) * k + (1 - math.cos(angle)) * k @ k) @ pose[:3, :3]
    noisy[:3, 3] += rng.normal(scale=millimetres, size=3)
    return noisy


def recording(count=30, eye_on_base=False, noise=(0.0, 0.0), outliers=0.0, seed=7):
    """(first sequence as camera_from_calibration, second as base_from_hand)."""
    rng = np.random.default_rng(seed)
    first, second = [], []
    for i in range(count):
        # Large rotations about varied axes, as a robot sweeping around a target.
        base_from_hand = rigid(*rng.uniform(-60, 60, 2), rng.uniform(-170, 170), rng.uniform(-300, 300, 3) + [0, 0, 500])
        moving_from_fixed = np.linalg.inv(HAND_FROM_MOVING) @ np.linalg.inv(base_from_hand) @ BASE_FROM_FIXED
        camera_from_calibration = np.linalg.inv(moving_from_fixed) if eye_on_base else moving_from_fixed
        camera_from_calibration = perturb(camera_from_calibration, rng, *noise)
        if rng.uniform() < outliers:
            camera_from_calibration = perturb(camera_from_calibration, rng, 20, 80)
        first.append(camera_from_calibration)
        second.append(perturb(base_from_hand, rng, noise[0] / 2, noise[1] / 2))
    times = np.arange(count) * 0.1
    return tervalon.TrackingSequence(np.array(first), times), tervalon.TrackingSequence(np.array(second), times)


def assert_recovered(result, degrees, millimetres):
    moving_out, hand_out, hand_from_moving, base_from_fixed = result
    assert angle_between(hand_from_moving, HAND_FROM_MOVING) < degrees
    assert np.linalg.norm(hand_from_moving[:3, 3] - HAND_FROM_MOVING[:3, 3]) < millimetres
    assert angle_between(base_from_fixed, BASE_FROM_FIXED) < degrees
    assert np.linalg.norm(base_from_fixed[:3, 3] - BASE_FROM_FIXED[:3, 3]) < millimetres


def test_noise_free_recording_is_solved_exactly_by_each_method():
    first, second = recording()
    for method in (Method.TSAI_LENZ, Method.GLOBAL_MLSL):
        for refine in (False, True):
            result = vision.hand_eye_calibration(first, second, method=method, refine_non_linear=refine)
            assert_recovered(result, 1e-6, 1e-6)


def test_outputs_hold_the_kept_samples_with_the_calibration_applied():
    first, second = recording(count=12)
    moving_out, hand_out, hand_from_moving, base_from_fixed = vision.hand_eye_calibration(first, second)
    assert isinstance(moving_out, tervalon.TrackingSequence) and len(moving_out) == 12 == len(hand_out)
    np.testing.assert_array_equal(moving_out.poses, first.poses)
    np.testing.assert_array_equal(hand_out.timestamps, second.timestamps)
    # base_from_hand * hand_from_moving is base_from_moving: the fixed object sits at one place.
    for base_from_moving, moving_from_fixed in zip(hand_out.poses, first.poses):
        np.testing.assert_allclose(base_from_moving @ moving_from_fixed, BASE_FROM_FIXED, atol=1e-6)
    assert hand_from_moving.flags.writeable and not np.shares_memory(hand_from_moving, base_from_fixed)
    # C-ordered, as cv2 takes the arrays it writes into: they came back Fortran-ordered.
    assert hand_from_moving.flags.c_contiguous and base_from_fixed.flags.c_contiguous


def test_eye_on_base_and_inverted_directions():
    first, second = recording(eye_on_base=True)
    assert_recovered(vision.hand_eye_calibration(first, second, calibration_type=Type.EYE_ON_BASE), 1e-6, 1e-6)

    inverted_first = tervalon.TrackingSequence(np.linalg.inv(first.poses), first.timestamps)
    inverted_second = tervalon.TrackingSequence(np.linalg.inv(second.poses), second.timestamps)
    result = vision.hand_eye_calibration(inverted_first, inverted_second, calibration_type=Type.EYE_ON_BASE,
                                         sequence_direction_1=Direction.CAM_TO_CALIB,
                                         sequence_direction_2=Direction.BASE_TO_HAND)
    assert_recovered(result, 1e-6, 1e-6)


@pytest.mark.parametrize("method", [Method.TSAI_LENZ, Method.GLOBAL_MLSL])
def test_noise_and_outliers(method):
    first, second = recording(count=40, noise=(0.05, 0.2), outliers=0.1)
    robust = {"use_ransac": True} if method == Method.TSAI_LENZ else {}
    result = vision.hand_eye_calibration(first, second, method=method, pose_inlier_threshold=3.0, **robust)
    assert_recovered(result, 0.2, 1.0)


def test_more_pairs_than_are_used_calibrate_the_same_run_after_run():
    # 220 samples make 24,090 pairs, of which a fixed draw of 20,000 is solved.
    first, second = recording(count=220, noise=(0.05, 0.2))
    runs = [vision.hand_eye_calibration(first, second, refine_non_linear=False) for _ in range(2)]
    assert_recovered(runs[0], 0.05, 0.5)
    np.testing.assert_array_equal(runs[0][2], runs[1][2])
    np.testing.assert_array_equal(runs[0][3], runs[1][3])


def test_a_robot_base_in_site_coordinates_gives_the_same_calibration():
    # The robot reports its hand in a site frame thousands of kilometres from the origin: the
    # refined calibration is the one found with the base at the origin, the fixed object
    # moved with the base.
    first, second = recording(noise=(0.1, 0.5))
    at_origin = vision.hand_eye_calibration(first, second)
    site = np.array([5e8, 5e9, 1e5])
    far_poses = second.poses.copy()
    far_poses[:, :3, 3] += site
    far = vision.hand_eye_calibration(first, tervalon.TrackingSequence(far_poses, second.timestamps))
    np.testing.assert_allclose(far[2], at_origin[2], rtol=0, atol=1e-6)
    np.testing.assert_allclose(far[3][:3, :3], at_origin[3][:3, :3], rtol=0, atol=1e-9)
    np.testing.assert_allclose(far[3][:3, 3] - site, at_origin[3][:3, 3], rtol=0, atol=1e-5)


def test_ransac_is_reproducible_and_inputs_stay_unchanged():
    first, second = recording(count=25, noise=(0.05, 0.2), outliers=0.1)
    before = first.poses, second.poses
    # A million draws allowed: the draws stop once a consensus is certain.
    runs = [vision.hand_eye_calibration(first, second, use_ransac=True, ransac_iterations=10**6) for _ in range(2)]
    assert_recovered(runs[0], 0.2, 1.0)
    np.testing.assert_array_equal(runs[0][2], runs[1][2])
    np.testing.assert_array_equal(first.poses, before[0])
    np.testing.assert_array_equal(second.poses, before[1])


# Thirty samples, none dropped: the sample selection asks once per sample (checks 1 to 30),
# the pairing once per kept sample (31 to 60); then come the refinement's iterations (61, 62)
# or the RANSAC draws, many of them among outliers.
@pytest.mark.parametrize("check, keywords, outliers", [
    (10, {}, 0.0),
    (45, {}, 0.0),
    (62, {}, 0.0),
    (64, {"use_ransac": True, "refine_non_linear": False}, 0.3),
])
def test_ctrl_c_stops_the_calibration_and_changes_nothing(facility, check, keywords, outliers):
    # 3,000 poses kept Tsai-Lenz pairing them for many seconds without one look for a Ctrl-C.
    first, second = recording(count=30, noise=(0.05, 0.2), outliers=outliers)
    first.set_matrix_to_world(rigid(0, 0, 30, [1.0, 2.0, 3.0]))
    before = [(s.poses, s.timestamps, s.matrix_to_world()) for s in (first, second)]
    facility.interrupt_at_check(check)
    with pytest.raises(KeyboardInterrupt):
        vision.hand_eye_calibration(first, second, **keywords)
    for sequence, (poses, timestamps, matrix) in zip((first, second), before):
        np.testing.assert_array_equal(sequence.poses, poses)
        np.testing.assert_array_equal(sequence.timestamps, timestamps)
        np.testing.assert_array_equal(sequence.matrix_to_world(), matrix)
    # Nothing of the stop lingers: the next call runs as usual.
    assert len(vision.hand_eye_calibration(first, second, **keywords)) == 4


@pytest.mark.parametrize("decimals, degrees, millimetres", [(6, 1e-4, 1e-3), (5, 1e-3, 1e-2)])
def test_poses_written_with_a_few_decimals_are_all_used(decimals, degrees, millimetres):
    # Tracker and robot exports round the rotation entries: orthonormal only to about 1e-5.
    first, second = recording()
    rounded = [tervalon.TrackingSequence(np.round(s.poses, decimals), s.timestamps) for s in (first, second)]
    result = vision.hand_eye_calibration(*rounded)
    assert len(result[0]) == len(first)
    assert_recovered(result, degrees, millimetres)


def test_poses_that_are_no_rotation_are_named_as_the_reason():
    first, second = recording(count=10)
    scaled = first.poses.copy()
    scaled[:, :3, :3] *= 1.01
    with pytest.raises(tervalon.AlgorithmExecutionError, match="^Algorithm returned with error status: 2$") as raised:
        vision.hand_eye_calibration(tervalon.TrackingSequence(scaled, first.timestamps), second)
    (reason,) = raised.value.__notes__
    assert reason.endswith("; 10 of the 10 samples were left out because a pose of theirs is not a finite rigid "
                           "transform (a rotation orthonormal within 0.0001 and a last row (0, 0, 0, 1))")


def test_sample_selection_drops_near_duplicates():
    first, second = recording(count=10)
    doubled = [tervalon.TrackingSequence(np.concatenate([s.poses, s.poses]), np.arange(20.0)) for s in (first, second)]
    moving_out, hand_out, _, _ = vision.hand_eye_calibration(*doubled, min_relative_angle_sample_selection=1.0,
                                                             min_relative_translation_sample_selection=1.0)
    assert len(moving_out) == len(hand_out) == 10
    np.testing.assert_array_equal(moving_out.timestamps, np.arange(10.0))


def axis_angle(axis, degrees):
    axis = np.asarray(axis, float) / np.linalg.norm(axis)
    k = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    angle = math.radians(degrees)
    return np.eye(3) + math.sin(angle) * k + (1 - math.cos(angle)) * k @ k


def selection_recording():
    """Four far-apart hand poses (samples 0-3), then one variant of each: sample 4 turned by 5
    degrees and moved by 100 mm from sample 0, sample 5 turned by 20 degrees and moved by
    10 mm from 1, sample 6 turned by 5 degrees and moved by 10 mm from 2, sample 7 turned by
    20 degrees and moved by 100 mm from 3. Samples of different groups lie over 35 degrees
    and 200 mm apart."""
    centres = [rigid(0, 0, 0, [0, 0, 500]), rigid(60, 0, 0, [300, 0, 500]), rigid(0, 60, 0, [0, 300, 500]),
               rigid(0, 0, 90, [-300, -300, 500])]
    variants = [(0, 5, 100), (1, 20, 10), (2, 5, 10), (3, 20, 100)]
    poses = list(centres)
    for centre, degrees, millimetres in variants:
        pose = centres[centre].copy()
        pose[:3, :3] = pose[:3, :3] @ axis_angle([1, 1, 0], degrees)
        pose[:3, 3] += millimetres * np.array([0.0, 0.6, 0.8])
        poses.append(pose)
    first = [np.linalg.inv(HAND_FROM_MOVING) @ np.linalg.inv(p) @ BASE_FROM_FIXED for p in poses]
    times = np.arange(len(poses), dtype=float)
    return tervalon.TrackingSequence(np.array(first), times), tervalon.TrackingSequence(np.array(poses), times)


@pytest.mark.parametrize("min_angle, min_translation, selected", [
    (0.0, 0.0, [0, 1, 2, 3, 4, 5, 6, 7]),  # no threshold imposes nothing
    (10.0, 0.0, [0, 1, 2, 3, 5, 7]),  # the angle alone drops 4 and 6
    (0.0, 50.0, [0, 1, 2, 3, 4, 7]),  # the translation alone drops 5 and 6
    (10.0, 50.0, [0, 1, 2, 3, 7]),  # both: a sample must clear each
])
def test_each_sample_selection_threshold_acts_on_its_own(min_angle, min_translation, selected):
    first, second = selection_recording()
    moving_out, hand_out, hand_from_moving, _ = vision.hand_eye_calibration(
        first, second, min_relative_angle_sample_selection=min_angle,
        min_relative_translation_sample_selection=min_translation)
    np.testing.assert_array_equal(moving_out.timestamps, selected)
    np.testing.assert_array_equal(hand_out.timestamps, selected)
    assert angle_between(hand_from_moving, HAND_FROM_MOVING) < 1e-6


def parallel_axes_recording():
    poses = [rigid(0, 0, angle, [angle, 2 * angle, 0]) for angle in (0, 40, 90, 150, -60)]
    first = [np.linalg.inv(HAND_FROM_MOVING) @ np.linalg.inv(p) @ BASE_FROM_FIXED for p in poses]
    return tervalon.TrackingSequence(np.array(first)), tervalon.TrackingSequence(np.array(poses))


@pytest.mark.parametrize("make, keywords", [
    (parallel_axes_recording, {}),
    (parallel_axes_recording, {"use_ransac": True}),
    (lambda: recording(count=2), {}),
    (lambda: recording(), {"min_relative_angle": 179.0}),
    (lambda: recording(), {"use_ransac": True, "ransac_iterations": 0}),
    (lambda: recording(), {"use_ransac": True, "ransac_iterations": 2**31 - 1}),
    (lambda: recording(), {"pose_inlier_threshold": float("nan")}),
    (lambda: recording(), {"min_relative_angle": -1.0}),
    (lambda: recording(), {"sequence_direction_1": Direction.HAND_TO_BASE}),
    (lambda: recording(), {"sequence_direction_2": Direction.CALIB_TO_CAM}),
    (lambda: recording(), {"method": Method(5)}),
    (lambda: (recording()[0], recording(count=20)[1]), {}),
])
def test_undetermined_or_invalid_runs_fail(make, keywords):
    first, second = make()
    with pytest.raises(tervalon.AlgorithmExecutionError, match="Algorithm returned with error status: 2"):
        vision.hand_eye_calibration(first, second, **keywords)


def test_argument_errors():
    first, second = recording(count=5)
    with pytest.raises(ValueError, match="Algorithm does not support input data"):
        vision.hand_eye_calibration(first, None)
    with pytest.raises(TypeError):
        vision.hand_eye_calibration(first, second, Type.EYE_IN_HAND)
    with pytest.raises(TypeError):
        vision.hand_eye_calibration(first, second, method=None)


@pytest.mark.parametrize("count, message", [
    (0, "Algorithm output could not be extracted"),
    (1, "hand eye calibration algorithm failed"),
    (3, "hand eye calibration algorithm failed"),
])
def test_a_run_must_yield_exactly_two_sequences(facility, count, message):
    first, second = recording(count=5)
    facility.script_next_run(0, outputs=[tervalon.TrackingSequence() for _ in range(count)])
    with pytest.raises(tervalon.AlgorithmExecutionError, match=f"^{message}$"):
        vision.hand_eye_calibration(first, second)


def test_keywords_reach_the_algorithm_in_full(facility):
    first, second = recording(count=5)
    facility.script_next_run(0, outputs=[tervalon.TrackingSequence(), tervalon.TrackingSequence()])
    result = vision.hand_eye_calibration(first, second, calibration_type=Type.EYE_ON_BASE,
                                         method=Method.GLOBAL_MLSL, min_relative_angle=7.5, use_ransac=True,
                                         ransac_iterations=12, refine_non_linear=False)
    assert len(result) == 4
    configuration = facility.runs()[-1]["configuration"]
    assert (configuration["calibrationType"], configuration["calibrationMethod"]) == (
        int(Type.EYE_ON_BASE), int(Method.GLOBAL_MLSL))
    assert (configuration["minRelativeAngle"], configuration["useRansac"], configuration["ransacIterations"],
            configuration["refineNonLinear"]) == (7.5, True, 12, False)
