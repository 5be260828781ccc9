"""Saving files: tervalon.io.save against cv2.imwrite and Open3D's write_point_cloud on the same
data, in one process (``make bench``).

1,000 PNG images of 64 x 64 pixels, saved as new files into an empty folder and then over the
files already there, and one point cloud of 1 M points as binary PLY. Our saves are durable
(the new contents reach the disk before they replace the old file); cv2's and Open3D's write
the file in place and return before it is on the disk. The second row adds the fsync a user of
cv2 needs for that, and so shows what our save costs beyond the disk's own time. Each row
prints both times and peer time / ours (best of 3 interleaved runs after a warm-up, nothing
scaled), once on 1 thread and once on all cores.
"""
import os
import shutil
import sys
import tempfile

import numpy as np

sys.dont_write_bytecode = True

import tervalon  # noqa: E402

from _timing import apply_thread_limit, interleaved, per_thread_setting, row  # noqa: E402

IMAGES = 1000
SIDE = 64
POINTS = 1_000_000


def main():
    threads = apply_thread_limit()
    if threads is None:
        return 0 if per_thread_setting(__file__) else 1
    import cv2
    rng = np.random.default_rng(7)
    # Smooth images with some noise, compressed about as photographs are.
    ramp = np.add.outer(np.arange(SIDE), np.arange(SIDE)).astype(np.uint8)
    pixels = [np.clip(ramp[..., None] + rng.integers(0, 24, (SIDE, SIDE, 3)), 0, 255).astype(np.uint8)
              for _ in range(IMAGES)]
    ours_images = [tervalon.SharedImageSet(p) for p in pixels]
    theirs_images = [cv2.cvtColor(p, cv2.COLOR_RGB2BGR) for p in pixels]
    names = [f"image{k:04d}.png" for k in range(IMAGES)]
    ok = True
    with tempfile.TemporaryDirectory() as root:
        def fresh(side):
            folder = os.path.join(root, side)
            shutil.rmtree(folder, ignore_errors=True)
            os.mkdir(folder)
            return folder

        def save_ours(folder):
            for name, image in zip(names, ours_images):
                tervalon.io.save(image, os.path.join(folder, name))
            return folder

        def save_theirs(folder):
            for name, image in zip(names, theirs_images):
                cv2.imwrite(os.path.join(folder, name), image)
            return folder

        def save_theirs_durably(folder):
            # What a caller of cv2 adds to know the file is on the disk, as ours is on return.
            for name, image in zip(names, theirs_images):
                path = os.path.join(folder, name)
                cv2.imwrite(path, image)
                fd = os.open(path, os.O_RDONLY)
                try:
                    os.fsync(fd)
                finally:
                    os.close(fd)
            return folder

        print(f"{IMAGES} PNG images of {SIDE} x {SIDE}, a cloud of {POINTS} points; best of 3 interleaved runs")
        ours, theirs = interleaved((lambda: fresh("ours"), save_ours), (lambda: fresh("cv2"), save_theirs))
        same = all(np.array_equal(cv2.imread(os.path.join(ours[1], n)), cv2.imread(os.path.join(theirs[1], n)))
                   for n in names[::97])
        ok &= same
        row(f"{IMAGES} new PNG files", ours[0], theirs[0], "cv2.imwrite", "same pixels" if same else "DIFFERENT")
        durable = interleaved((lambda: fresh("ours"), save_ours), (lambda: fresh("cv2"), save_theirs_durably))
        row(f"{IMAGES} new PNG files, both on disk", durable[0][0], durable[1][0], "cv2.imwrite+fsync")
        replaced = interleaved(lambda: save_ours(os.path.join(root, "ours")),
                               lambda: save_theirs(os.path.join(root, "cv2")))
        row(f"{IMAGES} PNG files over old ones", replaced[0][0], replaced[1][0], "cv2.imwrite")

        try:
            import open3d as o3d
        except ImportError:
            print("Open3D's Python bindings (python3-open3d) are not installed: no cloud row")
            return 0 if ok else 1
        points = rng.random((POINTS, 3)) * 100
        cloud = tervalon.PointCloud(points)
        theirs_cloud = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(points))
        ours_path, theirs_path = os.path.join(root, "ours.ply"), os.path.join(root, "open3d.ply")
        saved = interleaved(lambda: tervalon.io.save(cloud, ours_path),
                            lambda: o3d.io.write_point_cloud(theirs_path, theirs_cloud))
        back = tervalon.io.load(ours_path)[0]
        same = len(back) == POINTS and np.array_equal(back.points, points)
        ok &= same
        row(f"cloud of {POINTS} points, binary PLY", saved[0][0], saved[1][0], "Open3D",
            "same points" if same else "DIFFERENT")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
