"""Point-cloud filtering on a 2 M-point cloud: tervalon.vision.point_cloud_filtering against
Open3D's own Python API on the same points, in one process (``make bench``).

The cloud is a noisy sphere of radius 200 mm sampled with 2 M points (about 4 points per
square millimetre) plus 1 % uniform outliers around it. For each filter both sides run on
the same data; the script prints both times, the ratio and whether the results agree.

Open3D's radius outlier removal visits every neighbour inside the radius (about 300 per
point here) and would take minutes on the whole cloud: it runs on a cap of the sphere
holding 5 % of the points, at the same density, and its time is scaled by the point count.
Ours runs on both the cap (to compare the result) and the whole cloud.
"""
import sys
import time

import numpy as np

import tervalon
from tervalon.vision import point_cloud_filtering as pcf

from _timing import best_of

COUNT = 2_000_000
RADIUS = 200.0
NOISE = 0.3
OUTLIERS = 0.01
REPEATS = 3


def make_cloud():
    rng = np.random.default_rng(11)
    surface = COUNT - int(COUNT * OUTLIERS)
    directions = rng.normal(size=(surface, 3))
    directions /= np.linalg.norm(directions, axis=1, keepdims=True)
    points = directions * (RADIUS + rng.normal(0.0, NOISE, size=(surface, 1)))
    outliers = rng.uniform(-1.5 * RADIUS, 1.5 * RADIUS, size=(COUNT - surface, 3))
    return np.concatenate([points, outliers]) + [0.0, 0.0, 600.0]


def timed(function):
    return best_of(REPEATS, function)


def compared(ours, theirs):
    """Both sides, taking turns, so that neither meets a colder machine: ((seconds, result)
    of ours, (seconds, result) of theirs), each the best of its runs."""
    results = [[float("inf"), None], [float("inf"), None]]
    for _ in range(REPEATS):
        for side, function in enumerate((ours, theirs)):
            started = time.perf_counter()
            value = function()
            seconds = time.perf_counter() - started
            if seconds < results[side][0]:
                results[side] = [seconds, value]
    return tuple(results[0]), tuple(results[1])


def row(name, ours, theirs, agreement, theirs_note=""):
    print(f"{name:30}{ours:9.3f} s {theirs:10.3f} s {theirs_note:10} {theirs / ours:8.2f}x   {agreement}")


def sorted_rows(points):
    points = np.asarray(points)
    return points[np.lexsort(points.T[::-1])]


def main():
    try:
        import open3d as o3d
    except ImportError:
        print("Open3D's Python bindings (python3-open3d) are not installed: no comparison")
        return 0
    started = time.perf_counter()
    points = make_cloud()
    ours_cloud = tervalon.PointCloud(points)
    theirs_cloud = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(points))
    print(f"{COUNT} points made in {time.perf_counter() - started:.1f} s; best of {REPEATS} runs; "
          f"Open3D {o3d.__version__}")
    print(f"{'filter':30}{'tervalon':>11} {'Open3D':>12} {'':10} {'speed-up':>8}   result")

    leaf = 2.0
    ours, theirs = compared(lambda: pcf.voxel_grid_subsampling([ours_cloud], in_place=False, leaf_size=leaf)[0],
                            lambda: theirs_cloud.voxel_down_sample(leaf))
    same = np.allclose(sorted_rows(ours[1].points), sorted_rows(theirs[1].points), atol=1e-9)
    row("voxel grid (2 mm)", ours[0], theirs[0], f"{len(ours[1])} points, {'equal' if same else 'DIFFERENT'}")

    ours, theirs = compared(
        lambda: pcf.sor_filter([ours_cloud], in_place=False, neighbors=7, std_dev_multiplier=2.5)[0],
        lambda: theirs_cloud.remove_statistical_outlier(7, 2.5))
    row("statistical outliers (7, 2.5)", ours[0], theirs[0], f"kept {len(ours[1])} and {len(theirs[1][1])} points")

    radius = 3.0
    def open3d_normals():
        cloud = o3d.geometry.PointCloud(theirs_cloud)
        cloud.estimate_normals(o3d.geometry.KDTreeSearchParamRadius(radius))
        return cloud

    ours, theirs = compared(
        lambda: pcf.compute_normals([ours_cloud], in_place=False, radius=radius, remove_points=False)[0],
        open3d_normals)
    cosines = np.abs(np.sum(ours[1].normals * np.asarray(theirs[1].normals), axis=1))
    agree = np.mean(cosines[np.isfinite(cosines)] > np.cos(np.radians(1.0)))
    row("normals (radius 3 mm)", ours[0], theirs[0], f"{100 * agree:.2f} % within 1 degree (up to sign)")

    radius = 5.0

    ours, theirs = compared(
        lambda: pcf.random_subsampling([ours_cloud], in_place=False, discard_probability=0.5, final_points_num=0)[0],
        lambda: theirs_cloud.random_down_sample(0.5))
    row("random subsampling (0.5)", ours[0], theirs[0], f"{len(ours[1])} and {len(theirs[1].points)} points")

    # Radius outlier removal: Open3D on a cap of the sphere, scaled to the whole cloud.
    cap = points[points[:, 2] - 600.0 > RADIUS * 0.9]
    cap_ours = tervalon.PointCloud(cap)
    cap_theirs = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(cap))
    minimum = 3
    started = time.perf_counter()
    _, kept_theirs = cap_theirs.remove_radius_outlier(minimum, radius)
    theirs_cap_seconds = time.perf_counter() - started
    kept_ours = pcf.radius_outlier_removal([cap_ours], in_place=False, radius=radius, min_num_neighbors=minimum)[0]
    same = np.array_equal(sorted_rows(kept_ours.points), sorted_rows(cap[kept_theirs]))
    ours = timed(lambda: pcf.radius_outlier_removal([ours_cloud], in_place=False, radius=radius,
                                                    min_num_neighbors=minimum)[0])
    scaled = theirs_cap_seconds * COUNT / len(cap)
    row("radius outliers (5 mm, 3)", ours[0], scaled,
        f"kept {len(ours[1])} points; on a cap of {len(cap)}: {'same' if same else 'DIFFERENT'} result", "(scaled)")
    print(f"{'':30}radius outlier removal on 2 M points: {ours[0]:.2f} s (must stay under 5 s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
