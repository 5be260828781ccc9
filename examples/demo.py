"""The main job, end to end on data this script makes itself.

Builds an image of a rendered checkerboard and a point cloud sampled from a sphere, writes
both to files, reads them back and checks that nothing was lost.
"""
import sys
import tempfile
from pathlib import Path

import numpy as np

import tervalon


def checkerboard(rows=7, cols=9, cell=24):
    tiles = (np.add.outer(np.arange(rows), np.arange(cols)) % 2).astype(np.uint8) * 255
    return np.kron(tiles, np.ones((cell, cell), np.uint8))


def sphere_points(count=2000, radius=0.5, seed=1):
    directions = np.random.default_rng(seed).normal(size=(count, 3))
    directions /= np.linalg.norm(directions, axis=1, keepdims=True)
    return directions * radius, directions


def main():
    with tempfile.TemporaryDirectory() as folder:
        folder = Path(folder)

        board = checkerboard()
        images = tervalon.SharedImageSet(board)
        print("image set:", images)
        tervalon.io.save(images, folder / "board.png")
        loaded = tervalon.io.load(folder / "board.png")[0]
        assert np.array_equal(loaded.numpy()[0, ..., 0], board), "image changed on the way through PNG"
        print("PNG round trip: identical pixels")

        points, normals = sphere_points()
        cloud = tervalon.PointCloud(points, normals=normals)
        print("point cloud:", cloud)
        tervalon.io.save(cloud, folder / "sphere.ply")
        back = tervalon.io.load(folder / "sphere.ply")[0]
        radius = np.linalg.norm(back.points, axis=1)
        print(f"PLY round trip: {len(back.points)} points, radius {radius.min():.6f} .. {radius.max():.6f}")
        assert np.allclose(back.points, points) and np.allclose(back.normals, normals)
    print("demo finished")
    return 0


if __name__ == "__main__":
    sys.exit(main())
