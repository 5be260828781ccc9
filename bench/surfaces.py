"""Surface reconstruction and cropping: tervalon.vision against Open3D's Python API on the
same data in one process.

- ball pivoting on 50 k points sampled on a sphere (with normals), with the same
  parameters on both sides (ball radii 1, 2 and 4 times the mean point spacing);
- Poisson on 10 k points of the sphere, depth 6, no trimming. Our Poisson runs on one
  thread (its surface is the same on every run); Open3D's runs on one thread and, in a
  child process stopped after DEFAULT_LIMIT seconds, with its default threads;
- crop of 1 M points with a rotated box (Open3D: ``PointCloud.crop`` with an
  ``OrientedBoundingBox``);
- crop of a wavy tube of 128 k vertices by a tilted box whose face cuts it along 64 k new
  vertices, ours with and without closing the cut (Open3D's ``TriangleMesh.crop`` keeps
  the triangles inside and closes nothing);
- greedy projection triangulation (PCL; Open3D has none): time on the same 50 k points.

Run by hand (``make bench``); peer time / ours, best of 3 interleaved runs after a warm-up,
and the sizes of both results.
"""
import math
import subprocess
import sys

import numpy as np

sys.dont_write_bytecode = True

import tervalon  # noqa: E402
from tervalon import vision  # noqa: E402

from _timing import interleaved, row  # noqa: E402


POISSON_POINTS, POISSON_DEPTH = 10_000, 6
DEFAULT_LIMIT = 30.0
# Open3D's Poisson with its default threads can spin for minutes on a busy machine: it runs
# in a child process that is stopped after DEFAULT_LIMIT seconds.
DEFAULT_THREADS_SCRIPT = """
import math, sys, time, numpy as np, open3d as o3d
count, depth = int(sys.argv[1]), int(sys.argv[2])
index = np.arange(count) + 0.5
polar = np.arccos(1 - 2 * index / count)
azimuth = math.pi * (1 + 5 ** 0.5) * index
normals = np.stack([np.cos(azimuth) * np.sin(polar), np.sin(azimuth) * np.sin(polar), np.cos(polar)], axis=1)
cloud = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(50.0 * normals))
cloud.normals = o3d.utility.Vector3dVector(normals)
best = float("inf")
for run in range(4):
    started = time.perf_counter()
    o3d.geometry.TriangleMesh.create_from_point_cloud_poisson(cloud, depth=depth)[0].compute_vertex_normals()
    if run:
        best = min(best, time.perf_counter() - started)
print(best)
"""


def open3d_default_threads():
    """Seconds of Open3D's Poisson with its default threads (best of 3 after a warm-up), or
    None when stopped."""
    try:
        run = subprocess.run([sys.executable, "-B", "-c", DEFAULT_THREADS_SCRIPT, str(POISSON_POINTS),
                              str(POISSON_DEPTH)], capture_output=True, text=True, timeout=DEFAULT_LIMIT)
    except subprocess.TimeoutExpired:
        return None
    return float(run.stdout.split()[0])


def sphere(count, radius=50.0):
    index = np.arange(count) + 0.5
    polar = np.arccos(1 - 2 * index / count)
    azimuth = math.pi * (1 + 5 ** 0.5) * index
    normals = np.stack([np.cos(azimuth) * np.sin(polar), np.sin(azimuth) * np.sin(polar), np.cos(polar)], axis=1)
    return radius * normals, normals


def wavy_tube(segments, rings=4, radius=50.0, length=40.0):
    """Vertices and triangles of an open tube whose cross-section has 7 lobes: a plane across
    it cuts about two edges per segment, and the cut outline is far from convex."""
    theta = np.arange(segments) * 2 * math.pi / segments
    r = radius * (1 + 0.3 * np.sin(7 * theta))
    z = np.repeat(np.linspace(-length / 2, length / 2, rings), segments)
    vertices = np.stack([np.tile(r * np.cos(theta), rings), np.tile(r * np.sin(theta), rings), z], axis=1)
    ring = np.arange(segments)
    a = (np.arange(rings - 1)[:, None] * segments + ring).ravel()
    b = (np.arange(rings - 1)[:, None] * segments + (ring + 1) % segments).ravel()
    quads = np.stack([a, b, b + segments, a + segments], axis=1)
    triangles = np.concatenate([quads[:, [0, 1, 2]], quads[:, [0, 2, 3]]], axis=1).reshape(-1, 3)
    return vertices, triangles.astype(np.int32)


def main():
    import open3d as o3d

    points, normals = sphere(50_000)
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
    row("ball pivoting, 50 k points", ours, theirs, "Open3D",
        f"triangles {mesh.num_faces} / {len(peer_mesh.triangles)}")

    sources = vision.PoissonReconstructionColorSource
    small_points, small_normals = sphere(POISSON_POINTS)
    small = tervalon.PointCloud(small_points, normals=small_normals)
    plain = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(small_points))
    plain.normals = o3d.utility.Vector3dVector(small_normals)

    def open3d_poisson():
        result, _ = o3d.geometry.TriangleMesh.create_from_point_cloud_poisson(plain, depth=POISSON_DEPTH, n_threads=1)
        return result.compute_vertex_normals()

    (ours, mesh), (single, peer_mesh) = interleaved(
        lambda: vision.poisson_reconstruction(small, level=POISSON_DEPTH, surface_dist_r1=math.inf,
                                              surface_dist_r2=math.inf, color_source=sources.NO_COLOR),
        open3d_poisson)
    label = f"poisson, {POISSON_POINTS // 1000} k points, depth {POISSON_DEPTH}"
    row(label, ours, single, "Open3D 1 thread",
        f"triangles {mesh.num_faces} / {len(peer_mesh.triangles)}; ours on one thread")
    default = open3d_default_threads()
    if default is None:
        print(f"  {label:46} ours {ours * 1000:9.1f} ms  Open3D default > {DEFAULT_LIMIT * 1000:9.1f} ms  peer/ours "
              f"> {DEFAULT_LIMIT / ours:5.2f}   (stopped after {DEFAULT_LIMIT:.0f} s: its threads spin on a busy "
              "machine)", flush=True)
    else:
        row(label, ours, default, "Open3D default", "best of 3 after a warm-up, in a child process")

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

    vertices, triangles = wavy_tube(32_000)
    tilt = math.radians(3)
    tilted = np.eye(4)
    tilted[1:3, 1:3] = [[math.cos(tilt), -math.sin(tilt)], [math.sin(tilt), math.cos(tilt)]]
    tube_center, tube_extent = np.array([0.0, 0.0, -30.0]), np.array([200.0, 200.0, 60.0])

    def crop_mesh(close):
        def run(fresh):
            vision.crop_meshes([fresh], False, close, tube_center, tube_extent, tilted)
            return fresh
        return (lambda: tervalon.Mesh(vertices, triangles), run)

    peer_tube = o3d.geometry.TriangleMesh(o3d.utility.Vector3dVector(vertices), o3d.utility.Vector3iVector(triangles))
    tube_box = o3d.geometry.OrientedBoundingBox(tilted[:3, :3] @ tube_center, tilted[:3, :3], tube_extent)
    (capped, capped_mesh), (open_cut, open_mesh), (theirs, peer_mesh) = interleaved(
        crop_mesh(True), crop_mesh(False), lambda: peer_tube.crop(tube_box))
    cut = len(open_mesh.vertices) - int(np.count_nonzero(vertices @ tilted[:3, 2] <= 0.0))
    row(f"crop tube mesh, {cut / 1000:.0f} k-vertex cut, closed", capped, theirs, "Open3D (open)",
        f"triangles {capped_mesh.num_faces} / {len(peer_mesh.triangles)}")
    row(f"crop tube mesh, {cut / 1000:.0f} k-vertex cut, open", open_cut, theirs, "Open3D (open)",
        f"triangles {open_mesh.num_faces} / {len(peer_mesh.triangles)}")

    ((ours, mesh),) = interleaved(lambda: vision.triangulate_point_cloud(cloud, search_radius=3.0, max_nn=20,
                                                                         normal_consistency=True))
    print(f"  {'greedy triangulation, 50 k points (no peer)':46} ours {ours * 1000:9.1f} ms   "
          f"triangles {mesh.num_faces}", flush=True)


if __name__ == "__main__":
    main()
