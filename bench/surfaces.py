"""Surface reconstruction and cropping: tervalon.vision against Open3D's Python API on the
same data in one process.

- ball pivoting and Poisson on 100 k points sampled on a sphere (with normals), with the
  same parameters on both sides (ball radii 1, 2 and 4 times the mean point spacing; Poisson
  depth 8 on one thread, no trimming);
- crop of 1 M points with a rotated box (Open3D: ``PointCloud.crop`` with an
  ``OrientedBoundingBox``);
- greedy projection triangulation (PCL; Open3D has none): time per 100 k points.

Run by hand (``make bench``); it prints the best of a few runs, the ratio ours / Open3D's and
the sizes of both results.
"""
import math
import time

import numpy as np

import tervalon
from tervalon import vision

REPEATS = 4


def sphere(count, radius=50.0):
    index = np.arange(count) + 0.5
    polar = np.arccos(1 - 2 * index / count)
    azimuth = math.pi * (1 + 5 ** 0.5) * index
    normals = np.stack([np.cos(azimuth) * np.sin(polar), np.sin(azimuth) * np.sin(polar), np.cos(polar)], axis=1)
    return radius * normals, normals


def best(job, prepare=None):
    argument = prepare() if prepare else None
    start = time.perf_counter()
    result = job(argument) if prepare else job()
    return time.perf_counter() - start, result


def compare(ours, theirs, prepare=None):
    """Best times of both jobs, run in turns so that both see the same machine load."""
    times = ([], [])
    results = [None, None]
    for _ in range(REPEATS):
        for side, job in enumerate((ours, theirs)):
            elapsed, results[side] = best(job, prepare if side == 0 else None)
            times[side].append(elapsed)
    return min(times[0]), results[0], min(times[1]), results[1]


def report(name, ours, theirs, detail):
    print(f"{name:<16} tervalon {ours * 1000:9.1f} ms   open3d {theirs * 1000:9.1f} ms   "
          f"ratio {ours / theirs:5.2f}   {detail}")


def main():
    import open3d as o3d

    points, normals = sphere(100_000)
    colors = points / 100.0 + 0.5
    cloud = tervalon.PointCloud(points, normals=normals, colors=colors)
    peer = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(points))
    peer.normals = o3d.utility.Vector3dVector(normals)
    peer.colors = o3d.utility.Vector3dVector(colors)

    def open3d_ball_pivoting():
        spacing = np.mean(peer.compute_nearest_neighbor_distance())
        radii = o3d.utility.DoubleVector([spacing, 2 * spacing, 4 * spacing])
        return o3d.geometry.TriangleMesh.create_from_point_cloud_ball_pivoting(peer, radii)

    ours, mesh, theirs, peer_mesh = compare(lambda: vision.ball_pivoting_surface_reconstruction(cloud),
                                            open3d_ball_pivoting)
    report("ball pivoting", ours, theirs, f"triangles {mesh.num_faces} / {len(peer_mesh.triangles)}")

    sources = vision.PoissonReconstructionColorSource
    plain = o3d.geometry.PointCloud(peer.points)
    plain.normals = peer.normals

    def open3d_poisson():
        result, _ = o3d.geometry.TriangleMesh.create_from_point_cloud_poisson(plain, depth=8, n_threads=1)
        return result.compute_vertex_normals()

    ours, mesh, theirs, peer_mesh = compare(
        lambda: vision.poisson_reconstruction(cloud, level=8, surface_dist_r1=math.inf, surface_dist_r2=math.inf,
                                              color_source=sources.NO_COLOR), open3d_poisson)
    report("poisson", ours, theirs, f"triangles {mesh.num_faces} / {len(peer_mesh.triangles)}")

    rng = np.random.default_rng(3)
    million = rng.uniform(-100, 100, size=(1_000_000, 3))
    million_normals = rng.normal(size=(1_000_000, 3))
    angle = math.radians(30)
    rotation = np.array([[math.cos(angle), -math.sin(angle), 0], [math.sin(angle), math.cos(angle), 0], [0, 0, 1]])
    transform = np.eye(4)
    transform[:3, :3] = rotation
    center, extent = np.array([10.0, -5.0, 0.0]), np.array([80.0, 60.0, 120.0])
    kept = []

    def crop_ours(fresh):
        vision.crop_point_clouds([fresh], False, center, extent, transform)
        kept.append(len(fresh))

    big = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(million))
    big.normals = o3d.utility.Vector3dVector(million_normals)
    box = o3d.geometry.OrientedBoundingBox(rotation @ center, rotation, extent)
    ours, _, theirs, cropped = compare(crop_ours, lambda: big.crop(box),
                                       lambda: tervalon.PointCloud(million, normals=million_normals))
    report("crop 1 M points", ours, theirs, f"points kept {kept[-1]} / {len(cropped.points)}")

    ours, mesh = best(lambda: vision.triangulate_point_cloud(cloud, search_radius=3.0, max_nn=20,
                                                             normal_consistency=True))
    print(f"{'greedy triang.':<16} tervalon {ours * 1000:9.1f} ms per 100 k points   triangles {mesh.num_faces}")


if __name__ == "__main__":
    main()
