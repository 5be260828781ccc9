"""Surface reconstruction and cropping: tervalon.vision against Open3D's Python API on the
same data in one process.

- ball pivoting and Poisson on 100 k points sampled on a sphere (with normals), with the
  same parameters on both sides (ball radii 1, 2 and 4 times the mean point spacing; Poisson
  depth 8, no trimming). Our Poisson runs on one thread (its surface is the same on every
  run); Open3D's runs with its default threads and, the same job, on one thread;
- crop of 1 M points with a rotated box (Open3D: ``PointCloud.crop`` with an
  ``OrientedBoundingBox``);
- greedy projection triangulation (PCL; Open3D has none): time per 100 k points.

Run by hand (``make bench``); peer time / ours, best of 3 interleaved runs after a warm-up,
and the sizes of both results.
"""
import math
import sys

import numpy as np

sys.dont_write_bytecode = True

import tervalon  # noqa: E402
from tervalon import vision  # noqa: E402

from _timing import interleaved, row  # noqa: E402


def sphere(count, radius=50.0):
    index = np.arange(count) + 0.5
    polar = np.arccos(1 - 2 * index / count)
    azimuth = math.pi * (1 + 5 ** 0.5) * index
    normals = np.stack([np.cos(azimuth) * np.sin(polar), np.sin(azimuth) * np.sin(polar), np.cos(polar)], axis=1)
    return radius * normals, normals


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

    (ours, mesh), (theirs, peer_mesh) = interleaved(lambda: vision.ball_pivoting_surface_reconstruction(cloud),
                                                    open3d_ball_pivoting)
    row("ball pivoting, 100 k points", ours, theirs, "Open3D",
        f"triangles {mesh.num_faces} / {len(peer_mesh.triangles)}")

    sources = vision.PoissonReconstructionColorSource
    plain = o3d.geometry.PointCloud(peer.points)
    plain.normals = peer.normals

    def open3d_poisson(threads):
        result, _ = o3d.geometry.TriangleMesh.create_from_point_cloud_poisson(plain, depth=8, n_threads=threads)
        return result.compute_vertex_normals()

    (ours, mesh), (default, peer_mesh), (single, _) = interleaved(
        lambda: vision.poisson_reconstruction(cloud, level=8, surface_dist_r1=math.inf, surface_dist_r2=math.inf,
                                              color_source=sources.NO_COLOR),
        lambda: open3d_poisson(-1), lambda: open3d_poisson(1))
    row("poisson, depth 8", ours, default, "Open3D default",
        f"triangles {mesh.num_faces} / {len(peer_mesh.triangles)}; ours on one thread")
    row("poisson, depth 8", ours, single, "Open3D 1 thread")

    rng = np.random.default_rng(3)
    million = rng.uniform(-100, 100, size=(1_000_000, 3))
    million_normals = rng.normal(size=(1_000_000, 3))
    angle = math.radians(30)
    rotation = np.array([[math.cos(angle), -math.sin(angle), 0], [math.sin(angle), math.cos(angle), 0], [0, 0, 1]])
    transform = np.eye(4)
    transform[:3, :3] = rotation
    center, extent = np.array([10.0, -5.0, 0.0]), np.array([80.0, 60.0, 120.0])

    def crop_ours(fresh):
        vision.crop_point_clouds([fresh], False, center, extent, transform)
        return len(fresh)

    big = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(million))
    big.normals = o3d.utility.Vector3dVector(million_normals)
    box = o3d.geometry.OrientedBoundingBox(rotation @ center, rotation, extent)
    # Ours crops in place: each run gets a fresh copy, made outside the timing.
    (ours, kept), (theirs, cropped) = interleaved(
        (lambda: tervalon.PointCloud(million, normals=million_normals), crop_ours), lambda: big.crop(box))
    row("crop 1 M points", ours, theirs, "Open3D", f"points kept {kept} / {len(cropped.points)}")

    ((ours, mesh),) = interleaved(lambda: vision.triangulate_point_cloud(cloud, search_radius=3.0, max_nn=20,
                                                                         normal_consistency=True))
    print(f"  {'greedy triangulation, 100 k points (no peer)':46} ours {ours * 1000:9.1f} ms   "
          f"triangles {mesh.num_faces}", flush=True)


if __name__ == "__main__":
    main()
