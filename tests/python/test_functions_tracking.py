"""compare_tracking_sequences against the same statistics computed by hand with NumPy, on a
rigidly moved, time-shifted, noisy copy of a reference trajectory."""
import math

import numpy as np
import pytest

import tervalon
from tervalon import vision

COUNT = 120
STEP = 1 / 30  # seconds between poses
SHIFT = 0.007  # the copy's clock runs 7 ms late


def rotation(axis, angle):
    axis = np.asarray(axis, float) / np.linalg.norm(axis)
    k = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    return np.eye(3) + math.sin(angle) * k + (1 - math.cos(angle)) * k @ k


@pytest.fixture(scope="module")
def trajectories():
    rng = np.random.default_rng(11)
    times = np.arange(COUNT) * STEP
    reference = np.tile(np.eye(4), (COUNT, 1, 1))
    for i, t in enumerate(times):
        reference[i, :3, :3] = rotation([0.3, 0.2, 1.0], 0.8 * t) @ rotation([1, 0, 0], 0.3 * math.sin(t))
        reference[i, :3, 3] = [400 * math.cos(0.5 * t), 300 * math.sin(0.7 * t), 50 * t]
    world = np.eye(4)
    world[:3, :3] = rotation([1, -1, 2], 0.4)
    world[:3, 3] = [120, -40, 15]
    # The copy samples the same motion 7 ms later, seen from another frame, with noise.
    copy = np.tile(np.eye(4), (COUNT, 1, 1))
    for i, t in enumerate(times + SHIFT):
        pose = np.eye(4)
        pose[:3, :3] = rotation([0.3, 0.2, 1.0], 0.8 * t) @ rotation([1, 0, 0], 0.3 * math.sin(t))
        pose[:3, 3] = [400 * math.cos(0.5 * t), 300 * math.sin(0.7 * t), 50 * t]
        noise = np.eye(4)
        noise[:3, :3] = rotation(rng.normal(size=3), math.radians(0.3) * rng.random())
        noise[:3, 3] = rng.normal(scale=0.5, size=3)
        copy[i] = world @ pose @ noise
    return times, reference, times + SHIFT, copy


def quaternion(r):
    """Unit quaternion (w, x, y, z) of a rotation matrix; either sign."""
    w = math.sqrt(max(0.0, 1 + np.trace(r))) / 2
    if w > 0.1:
        return np.array([w, (r[2, 1] - r[1, 2]) / (4 * w), (r[0, 2] - r[2, 0]) / (4 * w), (r[1, 0] - r[0, 1]) / (4 * w)])
    i = int(np.argmax(np.diag(r)))
    j, k = (i + 1) % 3, (i + 2) % 3
    q = np.zeros(4)
    q[i + 1] = math.sqrt(max(0.0, 1 + r[i, i] - r[j, j] - r[k, k])) / 2
    q[0] = (r[k, j] - r[j, k]) / (4 * q[i + 1])
    q[j + 1] = (r[j, i] + r[i, j]) / (4 * q[i + 1])
    q[k + 1] = (r[k, i] + r[i, k]) / (4 * q[i + 1])
    return q


def matrix(q):
    w, x, y, z = q / np.linalg.norm(q)
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
                     [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
                     [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)]])


def interpolate(a, b, s):
    qa, qb = quaternion(a[:3, :3]), quaternion(b[:3, :3])
    d = qa @ qb
    theta = math.acos(min(1.0, abs(d)))
    wa, wb = math.sin((1 - s) * theta) / math.sin(theta), math.sin(s * theta) / math.sin(theta)
    pose = np.eye(4)
    pose[:3, :3] = matrix(wa * qa + math.copysign(wb, d) * qb)
    pose[:3, 3] = (1 - s) * a[:3, 3] + s * b[:3, 3]
    return pose


def by_hand(ref_times, reference, times, poses, delta, threshold_ms=20.0):
    """Association (nearest in time within the threshold, interpolated inside the copy's
    span), Umeyama alignment, then ATE and RPE with their statistics."""
    pairs = []
    for t, ref in zip(ref_times, reference):
        after = int(np.searchsorted(times, t, side="left"))
        if after == 0:
            nearest = 0
        elif after == len(times):
            nearest = len(times) - 1
        else:
            nearest = after - 1 if t - times[after - 1] <= times[after] - t else after
        if abs(times[nearest] - t) > threshold_ms / 1000:
            continue
        if 0 < after < len(times) and times[after] != t:
            s = (t - times[after - 1]) / (times[after] - times[after - 1])
            pairs.append((t, ref, interpolate(poses[after - 1], poses[after], s)))
        else:
            pairs.append((t, ref, poses[nearest]))
    ref_positions = np.array([p[1][:3, 3] for p in pairs])
    positions = np.array([p[2][:3, 3] for p in pairs])
    ref_mean, mean = ref_positions.mean(axis=0), positions.mean(axis=0)
    u, _, vt = np.linalg.svd((ref_positions - ref_mean).T @ (positions - mean) / len(pairs))
    fix = np.diag([1.0, 1.0, np.sign(np.linalg.det(u) * np.linalg.det(vt))])
    alignment = np.eye(4)
    alignment[:3, :3] = u @ fix @ vt
    alignment[:3, 3] = ref_mean - alignment[:3, :3] @ mean
    aligned = [alignment @ p[2] for p in pairs]
    ate = np.linalg.norm(ref_positions - np.array([a[:3, 3] for a in aligned]), axis=1)
    rpe = []
    for i in range(len(pairs) - delta):
        ref_motion = np.linalg.inv(pairs[i][1]) @ pairs[i + delta][1]
        motion = np.linalg.inv(aligned[i]) @ aligned[i + delta]
        error = np.linalg.inv(ref_motion) @ motion
        r = error[:3, :3]
        sine = np.linalg.norm([r[2, 1] - r[1, 2], r[0, 2] - r[2, 0], r[1, 0] - r[0, 1]]) / 2
        rpe.append([math.degrees(math.atan2(sine, (np.trace(r) - 1) / 2)), np.linalg.norm(error[:3, 3])])
    return ate, np.array(rpe)


def statistics(values):
    return {"mean": values.mean(axis=0), "rmse": np.sqrt((values ** 2).mean(axis=0)),
            "median": np.median(values, axis=0), "std": values.std(axis=0), "min": values.min(axis=0),
            "max": values.max(axis=0)}


@pytest.mark.parametrize("delta", [1, 5])
def test_ate_and_rpe_match_a_numpy_computation(trajectories, delta):
    ref_times, reference, times, poses = trajectories
    ate, rpe = vision.compare_tracking_sequences(tervalon.TrackingSequence(reference, ref_times),
                                                 tervalon.TrackingSequence(poses, times), iter_delta_rpe=delta)
    assert isinstance(ate, vision.TrackingSequenceStatisticsFloat)
    assert isinstance(rpe, vision.TrackingSequenceStatisticsArray2)
    expected_ate, expected_rpe = by_hand(ref_times, reference, times, poses, delta)
    assert len(expected_ate) == COUNT and len(expected_rpe) == COUNT - delta
    for name, value in statistics(expected_ate).items():
        assert getattr(ate, name) == pytest.approx(value, abs=1e-9), name
    for name, value in statistics(expected_rpe).items():
        np.testing.assert_allclose(getattr(rpe, name), value, rtol=0, atol=1e-9, err_msg=name)
    # The noise is what is left: about half a millimetre and a fraction of a degree.
    assert 0.3 < ate.rmse < 1.5 and 0.05 < rpe.mean[0] < 0.5


def test_the_threshold_is_in_milliseconds(trajectories):
    ref_times, reference, times, poses = trajectories
    reference_sequence = tervalon.TrackingSequence(reference, ref_times)
    late = tervalon.TrackingSequence(poses, times)
    # 7 ms late: a 6.5 ms threshold associates nothing, a 7.5 ms one everything.
    with pytest.raises(tervalon.AlgorithmExecutionError, match=r"^Algorithm returned with error status: 3$"):
        vision.compare_tracking_sequences(reference_sequence, late, timestamp_filtering_ate_max_distance=6.5)
    ate, _ = vision.compare_tracking_sequences(reference_sequence, late, timestamp_filtering_ate_max_distance=7.5)
    assert ate.rmse == pytest.approx(statistics(by_hand(ref_times, reference, times, poses, 1)[0])["rmse"], abs=1e-9)
    vision.compare_tracking_sequences(reference_sequence, late, use_timestamp_filtering_ate=False,
                                      timestamp_filtering_ate_max_distance=0)


def test_sequences_are_compared_where_their_world_matrices_place_them(trajectories):
    # A tracker registered to the world by its sequence's matrix, as hand-eye calibration
    # reads and writes it: compared without alignment, the matrix was ignored and the
    # error was the registration's size instead of the noise's.
    ref_times, reference, times, poses = trajectories
    world = poses[0] @ np.linalg.inv(reference[0])  # roughly the copy's frame
    local = tervalon.TrackingSequence(np.linalg.inv(world) @ poses, times)
    local.set_matrix_to_world(world)
    reference_sequence = tervalon.TrackingSequence(reference, ref_times)
    for aligned in (False, True):
        expected_ate, expected_rpe = vision.compare_tracking_sequences(
            reference_sequence, tervalon.TrackingSequence(poses, times), use_auto_alignment=aligned)
        ate, rpe = vision.compare_tracking_sequences(reference_sequence, local, use_auto_alignment=aligned)
        for name in ("mean", "rmse", "median", "std", "min", "max"):
            assert getattr(ate, name) == pytest.approx(getattr(expected_ate, name), abs=1e-6), name
            np.testing.assert_allclose(getattr(rpe, name), getattr(expected_rpe, name), rtol=0, atol=1e-6)

    local.set_matrix_to_world(np.diag([1000.0, 1000.0, 1000.0, 1.0]))
    with pytest.raises(tervalon.AlgorithmExecutionError, match=r"^Algorithm returned with error status: 2$") as caught:
        vision.compare_tracking_sequences(reference_sequence, local)
    assert caught.value.__notes__ == ["the input sequence's world matrix is not a rigid transform"]


def test_rpe_filtering_leaves_out_the_pairs_across_a_dropout_of_the_input(trajectories):
    # A tracker that lost its target for 0.4 s: the pair of poses on either side of the
    # dropout spans 13 frames, not one. The filter measured the time span against the input's
    # own largest step, which is the dropout itself, so it never left that pair out.
    ref_times, reference, _, _ = trajectories
    scaled = reference.copy()
    scaled[:, :3, 3] *= 1.05  # a tracker that overstates every motion by 5 %
    kept = np.r_[0:50, 62:COUNT]
    reference_sequence = tervalon.TrackingSequence(reference, ref_times)
    _, whole = vision.compare_tracking_sequences(reference_sequence, tervalon.TrackingSequence(scaled, ref_times),
                                                 use_auto_alignment=False)
    dropout = tervalon.TrackingSequence(scaled[kept], ref_times[kept])
    _, filtered = vision.compare_tracking_sequences(reference_sequence, dropout, use_auto_alignment=False)
    _, unfiltered = vision.compare_tracking_sequences(reference_sequence, dropout, use_auto_alignment=False,
                                                      use_timestamp_filtering_rpe=False)
    # Filtered, only steps of one frame remain, the same as in the whole recording.
    assert filtered.max[1] <= whole.max[1] + 1e-9
    assert unfiltered.max[1] > 5 * whole.max[1]


def test_compare_refuses_what_has_no_answer(trajectories):
    ref_times, reference, times, poses = trajectories
    reference_sequence = tervalon.TrackingSequence(reference, ref_times)
    copy = tervalon.TrackingSequence(poses, times)
    with pytest.raises(tervalon.AlgorithmExecutionError, match=r"^Algorithm returned with error status: 2$"):
        vision.compare_tracking_sequences(reference_sequence, copy, iter_delta_rpe=0)
    with pytest.raises(tervalon.AlgorithmExecutionError, match=r"^Algorithm returned with error status: 2$"):
        vision.compare_tracking_sequences(reference_sequence, copy, timestamp_filtering_ate_max_distance=float("nan"))
    two = tervalon.TrackingSequence(poses[:2], times[:2])
    with pytest.raises(tervalon.AlgorithmExecutionError, match=r"^Algorithm returned with error status: 3$"):
        vision.compare_tracking_sequences(reference_sequence, two)
    for refused in ([reference_sequence, None], [tervalon.TrackingSequence(), copy]):
        with pytest.raises(ValueError, match="^Algorithm does not support input data$"):
            vision.compare_tracking_sequences(*refused)
    with pytest.raises(TypeError):
        vision.compare_tracking_sequences(reference_sequence, copy, 1)


@pytest.mark.parametrize("break_pose", [
    lambda pose: pose.__setitem__(3, [1.0, 2.0, 3.0, 4.0]),  # a projective bottom row
    lambda pose: pose.__setitem__((slice(0, 3), slice(0, 3)), 2.0 * pose[:3, :3]),  # scaled
    lambda pose: pose.__setitem__((slice(0, 3), 0), -pose[:3, 0]),  # mirrored
    lambda pose: pose.__setitem__((0, 3), np.nan),
], ids=["bottom row", "scale", "mirror", "nan"])
def test_a_pose_that_is_not_rigid_is_refused(trajectories, break_pose):
    # A bottom row other than (0, 0, 0, 1) passed the check and turned the relative poses of
    # the RPE into garbage (300 mm on an exact copy), reported as success.
    ref_times, reference, _, _ = trajectories
    broken = reference.copy()
    break_pose(broken[10])
    with pytest.raises(tervalon.AlgorithmExecutionError, match=r"^Algorithm returned with error status: 2$") as caught:
        vision.compare_tracking_sequences(tervalon.TrackingSequence(reference, ref_times),
                                          tervalon.TrackingSequence(broken, ref_times))
    assert caught.value.__notes__ == ["the input sequence's pose 10 is not a finite rigid transform"]


def test_duplicate_timestamps_need_permission(trajectories):
    ref_times, reference, times, poses = trajectories
    doubled = tervalon.TrackingSequence(np.concatenate([poses, poses[:1]]), np.concatenate([times, times[:1]]))
    reference_sequence = tervalon.TrackingSequence(reference, ref_times)
    with pytest.raises(tervalon.AlgorithmExecutionError, match=r"^Algorithm returned with error status: 2$"):
        vision.compare_tracking_sequences(reference_sequence, doubled)
    ate, _ = vision.compare_tracking_sequences(reference_sequence, doubled, allow_duplicates=True)
    assert ate.rmse == pytest.approx(statistics(by_hand(ref_times, reference, times, poses, 1)[0])["rmse"], abs=1e-9)


def test_defaults_are_read_from_the_platform():
    signature = vision.compare_tracking_sequences.__doc__.splitlines()[0]
    assert ("*, iter_delta_rpe: int = 1, use_auto_alignment: bool = True, use_interpolation: bool = True, "
            "use_timestamp_filtering_ate: bool = True, use_timestamp_filtering_rpe: bool = True, "
            "timestamp_filtering_ate_max_distance: float = 20, allow_duplicates: bool = False)") in signature
