"""Loading point-cloud and mesh files: tervalon.io.load against Open3D's readers
(open3d.io.read_point_cloud, read_triangle_mesh) on the same file, in one process
(``make bench``).

Clouds: 1 M points with normals, written by Open3D as ASCII and binary PLY, XYZ and ASCII,
binary and compressed PCD. Meshes: a sphere of about 500 k triangles with vertex normals,
written by Open3D as binary PLY, OBJ, STL and OFF. Each row prints both times and peer time /
ours (best of 3 interleaved runs after a warm-up, nothing scaled) and whether both read the
same number of points (or vertices and triangles). The files are written to a temporary
folder that is removed at the end.
"""
import os
import sys
import tempfile
import time

import numpy as np

sys.dont_write_bytecode = True

import tervalon  # noqa: E402

from _timing import interleaved, row as timing_row  # noqa: E402

POINTS = 1_000_000
SPHERE_RESOLUTION = 500  # about 2 * 500^2 triangles

CLOUDS = [
    ("PLY ascii", "cloud_ascii.ply", dict(write_ascii=True)),
    ("PLY binary", "cloud_binary.ply", {}),
    ("XYZ", "cloud.xyz", {}),
    ("PCD ascii", "cloud_ascii.pcd", dict(write_ascii=True)),
    ("PCD binary", "cloud_binary.pcd", {}),
    ("PCD compressed", "cloud_compressed.pcd", dict(compressed=True)),
]
MESHES = [
    ("PLY binary", "mesh.ply", {}),
    ("OBJ", "mesh.obj", {}),
    ("STL", "mesh.stl", {}),
    ("OFF", "mesh.off", {}),
]


def row(name, ours, theirs, agreement):
    timing_row(name, ours, theirs, "Open3D", agreement, width=24)


def main():
    try:
        import open3d as o3d
    except ImportError:
        print("Open3D's Python bindings (python3-open3d) are not installed: no comparison")
        return 0
    rng = np.random.default_rng(5)
    cloud = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(rng.random((POINTS, 3)) * 100))
    cloud.normals = o3d.utility.Vector3dVector(rng.normal(size=(POINTS, 3)))
    mesh = o3d.geometry.TriangleMesh.create_sphere(radius=100.0, resolution=SPHERE_RESOLUTION)
    mesh.compute_vertex_normals()
    print(f"clouds of {POINTS} points with normals, meshes of {len(mesh.vertices)} vertices and "
          f"{len(mesh.triangles)} triangles; best of 3 interleaved runs; Open3D {o3d.__version__}")
    ok = True
    with tempfile.TemporaryDirectory() as folder:
        print(" -- point clouds")
        for label, name, options in CLOUDS:
            path = os.path.join(folder, name)
            o3d.io.write_point_cloud(path, cloud, **options)
            ours, theirs = interleaved(lambda: tervalon.io.load(path)[0], lambda: o3d.io.read_point_cloud(path))
            same = len(ours[1]) == len(theirs[1].points) == POINTS
            ok &= same
            row(label, ours[0], theirs[0], f"{POINTS} points" if same else "DIFFERENT point counts")
            os.remove(path)
        print(" -- meshes")
        for label, name, options in MESHES:
            path = os.path.join(folder, name)
            o3d.io.write_triangle_mesh(path, mesh, **options)
            ours, theirs = interleaved(lambda: tervalon.io.load(path)[0], lambda: o3d.io.read_triangle_mesh(path))
            counts = (len(theirs[1].vertices), len(theirs[1].triangles))
            same = (ours[1].num_vertices, ours[1].num_faces) == counts
            ok &= same
            row(label, ours[0], theirs[0], f"{counts[0]} vertices, {counts[1]} triangles" if same
                else "DIFFERENT counts")
            os.remove(path)
    return 0 if ok else 1


if __name__ == "__main__":
    started = time.perf_counter()
    status = main()
    print(f"   done in {time.perf_counter() - started:.0f} s")
    sys.exit(status)
