"""Point-cloud filtering on a 500 k-point cloud: tervalon.vision.point_cloud_filtering against
Open3D's own Python API on the same points, in one process (``make bench``).

The cloud is a noisy sphere of radius 200 mm sampled with 500 k points (about 1 point per
square millimetre) plus 1 % uniform outliers around it. For each filter both sides run on
the same data; the script prints both times, peer time / ours (best of 3 interleaved runs
after a warm-up, nothing scaled) and whether the results agree. Open3D runs with its default
threads.

Open3D's radius outlier removal visits every neighbour inside the radius (about 80 per
point here): it is the slowest job of all benchmarks, and is timed whole all the same.
"""
import sys
import time

import numpy as np

sys.dont_write_bytecode = True

import tervalon  # noqa: E402
from tervalon.vision import point_cloud_filtering as pcf  # noqa: E402

from _timing import interleaved, row as timing_row  # noqa: E402

COUNT = 500_000
RADIUS = 200.0
NOISE = 0.3
OUTLIERS = 0.01


def make_cloud():
    rng = np.random.default_rng(11)
    surface = COUNT - int(COUNT * OUTLIERS)
    directions = rng.normal(size=(surface, 3))
    directions /= np.linalg.norm(directions, axis=1, keepdims=True)
    points = directions * (RADIUS + rng.normal(0.0, NOISE, size=(surface, 1)))
    outliers = rng.uniform(-1.5 * RADIUS, 1.5 * RADIUS, size=(COUNT - surface, 3))
    return np.concatenate([points, outliers]) + [0.0, 0.0, 600.0]


def compared(ours, theirs):
    """((seconds, result) of ours, (seconds, result) of theirs), best of interleaved runs."""
    return interleaved(ours, theirs)


def row(name, ours, theirs, agreement):
    timing_row(name, ours, theirs, "Open3D", agreement, width=30)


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
    print(f"{COUNT} points made in {time.perf_counter() - started:.1f} s; best of 3 interleaved runs; "
          f"Open3D {o3d.__version__}")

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

    minimum = 3
    ours, theirs = compared(
        lambda: pcf.radius_outlier_removal([ours_cloud], in_place=False, radius=radius, min_num_neighbors=minimum)[0],
        lambda: theirs_cloud.remove_radius_outlier(minimum, radius)[1])
    same = np.array_equal(sorted_rows(ours[1].points), sorted_rows(points[theirs[1]]))
    row("radius outliers (5 mm, 3)", ours[0], theirs[0],
        f"kept {len(ours[1])} and {len(theirs[1])} points: {'same' if same else 'DIFFERENT'} result")
    return 0


if __name__ == "__main__":
    sys.exit(main())
