"""Registration, tracking comparison and mesh collision: tervalon.vision against the peers a
user would pick instead, on the same data in one run.

- ICP (point-to-point, point-to-plane, generalized) on 100 k points of an asymmetric shape
  moved by 8 degrees, against Open3D's registration_icp / registration_generalized_icp with
  the same correspondence distance and iteration budget (30); the error of each result is
  shown. Run once on one thread and once on all, each in its own process (OpenMP limited on
  both sides).
- A loop of 200 point-to-plane ICPs on 5 k points of the same shape, the time of one call,
  against registration_icp in the same loop.
- Global registration of two overlapping halves of a terrain (60 k points each, with normals,
  moved by 20 degrees and (40, -25, 30) mm): fast global registration refined down to 0.5 mm,
  against Open3D's FGR on the same FPFH features followed by its point-to-plane ICP at the
  same distances (twice the voxel, halved down to 0.5 mm); the error of each against the truth.
  Run on all threads.
- Tracking comparison (ATE and RPE) of 10 k poses against the same statistics in NumPy.
- Mesh collision of two spheres of 20 k triangles each against Open3D's is_intersecting:
  overlapping, apart with their boxes apart, and apart with their boxes overlapping.

Run by hand (``make bench``); peer time / ours, best of 3 interleaved runs after a warm-up.
"""
import math
import sys

import numpy as np

sys.dont_write_bytecode = True

import tervalon  # noqa: E402
from tervalon import vision  # noqa: E402

from _timing import apply_thread_limit, interleaved, per_thread_setting, row  # noqa: E402


def rotation(axis, degrees):
    axis = np.asarray(axis, float) / np.linalg.norm(axis)
    k = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    angle = math.radians(degrees)
    return np.eye(3) + math.sin(angle) * k + (1 - math.cos(angle)) * k @ k


def pose_error(matrix):
    """(degrees, mm) between a 4x4 transform and the identity."""
    r = matrix[:3, :3]
    sine = np.linalg.norm([r[2, 1] - r[1, 2], r[0, 2] - r[2, 0], r[1, 0] - r[0, 1]]) / 2
    return math.degrees(math.atan2(sine, (np.trace(r) - 1) / 2)), float(np.linalg.norm(matrix[:3, 3]))


def compound(count):
    """Points and normals of a box with a sphere on a corner and a cylinder on top (mm)."""
    rng = np.random.default_rng(5)
    n = count // 2
    face = np.arange(n) % 6
    axis, side = face // 2, np.where(face % 2, 1.0, -1.0)
    half = np.array([40.0, 25.0, 15.0])
    box = rng.uniform(-1, 1, (n, 3)) * half
    box[np.arange(n), axis] = side * half[axis]
    box_normals = np.zeros((n, 3))
    box_normals[np.arange(n), axis] = side
    m = count // 4
    directions = rng.normal(size=(m, 3))
    directions /= np.linalg.norm(directions, axis=1, keepdims=True)
    around = rng.uniform(0, 2 * math.pi, count - n - m)
    ring = np.stack([np.cos(around), np.sin(around), np.zeros_like(around)], axis=1)
    cylinder = np.array([-30.0, -15.0, 0.0]) + 8 * ring
    cylinder[:, 2] = rng.uniform(15, 55, len(around))
    points = np.concatenate([box, np.array([40.0, 25.0, 15.0]) + 15 * directions, cylinder])
    return points, np.concatenate([box_normals, directions, ring])


def bench_icp(o3d):
    points, normals = compound(100_000)
    start = np.eye(4)
    start[:3, :3] = rotation([1, 2, 3], 8)
    start[:3, 3] = [3, -2, 1]
    distance, iterations = 15.0, 30
    reg = o3d.pipelines.registration
    target = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(points))
    target.normals = o3d.utility.Vector3dVector(normals)
    source = o3d.geometry.PointCloud(target)
    source.transform(start)
    criteria = reg.ICPConvergenceCriteria(1e-6, 1e-6, iterations)
    peers = {
        vision.AlignmentIcpAlgorithm.POINT_TO_POINT_ICP: lambda: reg.registration_icp(
            source, target, distance, np.eye(4), reg.TransformationEstimationPointToPoint(), criteria),
        vision.AlignmentIcpAlgorithm.POINT_TO_PLANE_ICP: lambda: reg.registration_icp(
            source, target, distance, np.eye(4), reg.TransformationEstimationPointToPlane(), criteria),
        vision.AlignmentIcpAlgorithm.GENERALIZED_ICP: lambda: reg.registration_generalized_icp(
            source, target, distance, np.eye(4), reg.TransformationEstimationForGeneralizedICP(), criteria),
    }
    ours_target = tervalon.PointCloud(points, normals)
    moved = tervalon.PointCloud(points, normals)
    for method, peer in peers.items():
        def ours():
            moved.set_matrix_to_world(start)
            vision.align([moved, ours_target], icp_algorithm=method, max_correspondence_distance=distance,
                         max_icp_iterations=iterations)
            return moved.matrix_to_world()

        (ours_time, ours_pose), (theirs_time, result) = interleaved(ours, peer)
        ours_error = pose_error(ours_pose)
        theirs_error = pose_error(result.transformation @ start)
        row(f"ICP {method.name}", ours_time, theirs_time, "Open3D",
            f"error ours {ours_error[0]:.1e} deg {ours_error[1]:.1e} mm, Open3D {theirs_error[0]:.1e} deg "
            f"{theirs_error[1]:.1e} mm", width=30)


def bench_small_icp_loop(o3d, calls=200):
    """One call's time in a loop of small point-to-plane ICPs, where a call's fixed costs and
    the round trips to the threads weigh most."""
    points, normals = compound(5_000)
    start = np.eye(4)
    start[:3, :3] = rotation([1, 2, 3], 8)
    start[:3, 3] = [3, -2, 1]
    reg = o3d.pipelines.registration
    target = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(points))
    target.normals = o3d.utility.Vector3dVector(normals)
    source = o3d.geometry.PointCloud(target)
    source.transform(start)
    criteria = reg.ICPConvergenceCriteria(1e-6, 1e-6, 30)
    ours_target, moved = tervalon.PointCloud(points, normals), tervalon.PointCloud(points, normals)

    def ours():
        for _ in range(calls):
            moved.set_matrix_to_world(start)
            vision.align([moved, ours_target], icp_algorithm=vision.AlignmentIcpAlgorithm.POINT_TO_PLANE_ICP,
                         max_correspondence_distance=15.0, max_icp_iterations=30)
        return moved.matrix_to_world()

    def theirs():
        for _ in range(calls):
            result = reg.registration_icp(source, target, 15.0, np.eye(4), reg.TransformationEstimationPointToPlane(),
                                          criteria)
        return result.transformation @ start

    (ours_time, ours_pose), (theirs_time, their_pose) = interleaved(ours, theirs)
    ours_error, theirs_error = pose_error(ours_pose), pose_error(their_pose)
    row(f"{calls} x ICP 5k points, per call", ours_time / calls, theirs_time / calls, "Open3D",
        f"error ours {ours_error[0]:.1e} deg {ours_error[1]:.1e} mm, Open3D {theirs_error[0]:.1e} deg "
        f"{theirs_error[1]:.1e} mm", width=30)


def terrain(low, high, count, rng):
    """Points and upward normals of a terrain of bumps on a gentle wave, where low <= x < high."""
    bumps = [(-60, 20, 12, 15), (-35, -25, 9, 10), (-5, 10, 15, -12), (15, -30, 7, 8), (30, 25, 11, 14),
             (60, -10, 14, 18), (-70, -35, 8, 9), (50, 35, 6, -7), (0, -5, 5, 6), (-25, 35, 10, 8)]
    x, y = rng.uniform(low, high, count), rng.uniform(-50, 50, count)
    z = 5 * np.sin(x / 19) * np.cos(y / 23)
    gx = 5 / 19 * np.cos(x / 19) * np.cos(y / 23)
    gy = -5 / 23 * np.sin(x / 19) * np.sin(y / 23)
    for cx, cy, r, h in bumps:
        e = h * np.exp(-((x - cx) ** 2 + (y - cy) ** 2) / (2 * r * r))
        z, gx, gy = z + e, gx - e * (x - cx) / r ** 2, gy - e * (y - cy) / r ** 2
    normals = np.c_[-gx, -gy, np.ones(count)]
    return np.c_[x, y, z], normals / np.linalg.norm(normals, axis=1, keepdims=True)


def bench_global_registration(o3d, count=60_000, distance=0.5):
    rng = np.random.default_rng(21)
    first, second = terrain(-80, 20, count, rng), terrain(-20, 80, count, rng)
    start = np.eye(4)
    start[:3, :3] = rotation([1, 2, 3], 20)
    start[:3, 3] = [40, -25, 30]
    reg = o3d.pipelines.registration
    voxel = float(np.linalg.norm(second[0].max(0) - second[0].min(0))) / 40
    distances = [2 * voxel]
    while distances[-1] / 2 > distance:
        distances.append(distances[-1] / 2)
    distances.append(distance)

    def o3d_cloud(points, normals, matrix=np.eye(4)):
        cloud = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(points))
        cloud.normals = o3d.utility.Vector3dVector(normals)
        return cloud.transform(matrix)

    source, target = o3d_cloud(*first, start), o3d_cloud(*second)

    def theirs():
        reduced = [cloud.voxel_down_sample(voxel) for cloud in (source, target)]
        features = [reg.compute_fpfh_feature(cloud, o3d.geometry.KDTreeSearchParamHybrid(radius=5 * voxel, max_nn=100))
                    for cloud in reduced]
        option = reg.FastGlobalRegistrationOption(use_absolute_scale=True,
                                                  maximum_correspondence_distance=1.5 * voxel)
        pose = reg.registration_fgr_based_on_feature_matching(*reduced, *features, option).transformation
        for d in distances:
            pose = reg.registration_icp(source, target, d, pose, reg.TransformationEstimationPointToPlane(),
                                        reg.ICPConvergenceCriteria(1e-6, 1e-6, 50)).transformation
        return pose @ start

    ours_source, ours_target = tervalon.PointCloud(*first), tervalon.PointCloud(*second)

    def ours():
        ours_source.set_matrix_to_world(start)
        vision.align([ours_source, ours_target], icp_algorithm=vision.AlignmentIcpAlgorithm.FAST_GLOBAL_REGISTRATION,
                     max_correspondence_distance=distance, max_icp_iterations=50)
        return ours_source.matrix_to_world()

    (ours_time, ours_pose), (theirs_time, their_pose) = interleaved(ours, theirs)
    ours_error, theirs_error = pose_error(ours_pose), pose_error(their_pose)
    row(f"FGR + ICP to {distance} mm, 2 x {count // 1000}k", ours_time, theirs_time, "Open3D",
        f"error ours {ours_error[0]:.1e} deg {ours_error[1]:.1e} mm, Open3D {theirs_error[0]:.1e} deg "
        f"{theirs_error[1]:.1e} mm", width=30)


def trajectory(count):
    rng = np.random.default_rng(3)
    times = np.arange(count) / 30.0
    angles = 0.8 * times
    poses = np.tile(np.eye(4), (count, 1, 1))
    c, s = np.cos(angles), np.sin(angles)
    poses[:, 0, 0], poses[:, 0, 1], poses[:, 1, 0], poses[:, 1, 1] = c, -s, s, c
    poses[:, :3, 3] = np.stack([400 * np.cos(0.5 * times), 300 * np.sin(0.7 * times), 50 * times], axis=1)
    copy = poses.copy()
    copy[:, :3, 3] += rng.normal(scale=0.5, size=(count, 3))
    return times, poses, times + 0.007, copy


def numpy_comparison(ref_times, reference, times, poses, threshold=0.020):
    """The same association (nearest in time, interpolated inside the span), Umeyama
    alignment, ATE and RPE (delta 1) statistics, vectorised."""
    after = np.searchsorted(times, ref_times, side="left")
    inside = (after > 0) & (after < len(times))
    lower = np.clip(after - 1, 0, len(times) - 1)
    upper = np.clip(after, 0, len(times) - 1)
    nearest = np.where(np.abs(ref_times - times[lower]) <= np.abs(times[upper] - ref_times), lower, upper)
    keep = np.abs(times[nearest] - ref_times) <= threshold
    s = np.where(inside, (ref_times - times[lower]) / np.where(inside, times[upper] - times[lower], 1), 0)
    q = rotation_to_quaternion(poses[:, :3, :3])
    qa, qb = q[lower], q[upper]
    d = np.sum(qa * qb, axis=1)
    theta = np.arccos(np.clip(np.abs(d), 0, 1))
    sin_theta = np.where(theta > 1e-12, np.sin(theta), 1)
    wa = np.where(theta > 1e-12, np.sin((1 - s) * theta) / sin_theta, 1 - s)
    wb = np.where(theta > 1e-12, np.sin(s * theta) / sin_theta, s) * np.sign(np.where(d == 0, 1, d))
    qi = np.where(inside[:, None], wa[:, None] * qa + wb[:, None] * qb, q[nearest])
    matched = np.tile(np.eye(4), (len(ref_times), 1, 1))
    matched[:, :3, :3] = quaternion_to_rotation(qi)
    matched[:, :3, 3] = np.where(inside[:, None], (1 - s)[:, None] * poses[lower, :3, 3] +
                                 s[:, None] * poses[upper, :3, 3], poses[nearest, :3, 3])
    ref, matched = reference[keep], matched[keep]
    a, b = matched[:, :3, 3], ref[:, :3, 3]
    u, _, vt = np.linalg.svd((b - b.mean(0)).T @ (a - a.mean(0)) / len(a))
    r = u @ np.diag([1, 1, np.sign(np.linalg.det(u) * np.linalg.det(vt))]) @ vt
    aligned = matched.copy()
    aligned[:, :3, :3] = r @ matched[:, :3, :3]
    aligned[:, :3, 3] = a @ r.T + (b.mean(0) - r @ a.mean(0))
    ate = np.linalg.norm(b - aligned[:, :3, 3], axis=1)
    ref_motion = np.linalg.inv(ref[:-1]) @ ref[1:]
    motion = np.linalg.inv(aligned[:-1]) @ aligned[1:]
    error = np.linalg.inv(ref_motion) @ motion
    rr = error[:, :3, :3]
    sine = np.linalg.norm(np.stack([rr[:, 2, 1] - rr[:, 1, 2], rr[:, 0, 2] - rr[:, 2, 0],
                                    rr[:, 1, 0] - rr[:, 0, 1]], axis=1), axis=1) / 2
    cosine = (np.trace(rr, axis1=1, axis2=2) - 1) / 2
    rpe = np.stack([np.degrees(np.arctan2(sine, cosine)), np.linalg.norm(error[:, :3, 3], axis=1)], axis=1)
    stats = lambda v: (v.mean(0), np.sqrt((v ** 2).mean(0)), np.median(v, 0), v.std(0), v.min(0), v.max(0))
    return stats(ate), stats(rpe)


def rotation_to_quaternion(r):
    w = np.sqrt(np.clip(1 + np.trace(r, axis1=1, axis2=2), 0, None)) / 2
    w = np.maximum(w, 1e-12)
    return np.stack([w, (r[:, 2, 1] - r[:, 1, 2]) / (4 * w), (r[:, 0, 2] - r[:, 2, 0]) / (4 * w),
                     (r[:, 1, 0] - r[:, 0, 1]) / (4 * w)], axis=1)


def quaternion_to_rotation(q):
    q = q / np.linalg.norm(q, axis=1, keepdims=True)
    w, x, y, z = q.T
    return np.stack([np.stack([1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)], -1),
                     np.stack([2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)], -1),
                     np.stack([2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)], -1)], axis=1)


def bench_tracking():
    ref_times, reference, times, poses = trajectory(10_000)
    ref_sequence = tervalon.TrackingSequence(reference, ref_times)
    sequence = tervalon.TrackingSequence(poses, times)
    (ours, (ate, rpe)), (theirs, (numpy_ate, numpy_rpe)) = interleaved(
        lambda: vision.compare_tracking_sequences(ref_sequence, sequence),
        lambda: numpy_comparison(ref_times, reference, times, poses))
    difference = max(abs(ate.rmse - numpy_ate[1]), float(np.abs(rpe.rmse - numpy_rpe[1]).max()))
    row(f"tracking comparison, {len(ref_times)} poses", ours, theirs, "NumPy",
        f"results differ by {difference:.1e}", width=30)


def sphere(radius, centre, rings=100, segments=101):
    """A closed UV sphere of 2 * segments * (rings - 1) triangles."""
    polar = np.linspace(0, math.pi, rings + 1)[1:-1]
    azimuth = np.linspace(0, 2 * math.pi, segments, endpoint=False)
    p, a = np.meshgrid(polar, azimuth, indexing="ij")
    body = np.stack([np.sin(p) * np.cos(a), np.sin(p) * np.sin(a), np.cos(p)], -1).reshape(-1, 3)
    vertices = np.concatenate([[[0, 0, 1]], body, [[0, 0, -1]]]) * radius + centre
    faces = []
    index = lambda ring, seg: 1 + ring * segments + seg % segments
    for seg in range(segments):
        faces.append([0, index(0, seg), index(0, seg + 1)])
        faces.append([len(vertices) - 1, index(rings - 2, seg + 1), index(rings - 2, seg)])
        for ring in range(rings - 2):
            faces.append([index(ring, seg), index(ring + 1, seg), index(ring + 1, seg + 1)])
            faces.append([index(ring, seg), index(ring + 1, seg + 1), index(ring, seg + 1)])
    return vertices, np.array(faces, dtype=np.int32)


def bench_collision(o3d):
    first = sphere(50, [0, 0, 0])
    print(f"mesh collision of two spheres of {len(first[1])} triangles each:")
    diagonal = (100 + 5) / math.sqrt(3)  # 5 mm apart, with overlapping bounding boxes
    for centre, label in (([95, 0, 0], "overlapping"), ([105, 0, 0], "5 mm apart, boxes apart"),
                          ([diagonal] * 3, "5 mm apart, boxes overlapping")):
        second = sphere(50, centre)
        ours = (tervalon.Mesh(*first), tervalon.Mesh(*second))
        theirs = [o3d.geometry.TriangleMesh(o3d.utility.Vector3dVector(v), o3d.utility.Vector3iVector(f))
                  for v, f in (first, second)]
        (ours_time, ours_answer), (theirs_time, theirs_answer) = interleaved(
            lambda: vision.detect_mesh_collision(*ours), lambda: theirs[0].is_intersecting(theirs[1]))
        row(label, ours_time, theirs_time, "Open3D", f"answers {ours_answer} / {theirs_answer}", width=30)


def main():
    try:
        import open3d as o3d
    except ImportError:
        print("Open3D's Python bindings (python3-open3d) are not installed: no comparison")
        return 0
    if apply_thread_limit() is not None:
        bench_icp(o3d)
        bench_small_icp_loop(o3d)
        return 0
    print("ICP on 100000 points, 8 degree start, correspondence distance 15 mm, 30 iterations at most")
    ok = per_thread_setting(__file__)
    bench_global_registration(o3d)
    bench_tracking()
    bench_collision(o3d)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
