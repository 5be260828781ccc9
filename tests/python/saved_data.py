"""Small data of each kind a file holds, for tests of saving (and their child processes)."""
import os

import numpy as np

import tervalon


def make_data(kind, seed, spare):
    """An image ("image"), two TIFF pages ("pages"), a "cloud", a "mesh" or a "textured mesh",
    different for each `seed`; a textured mesh comes from an OBJ file written under `spare`."""
    rng = np.random.default_rng(seed)
    if kind == "image":
        return tervalon.SharedImageSet(rng.integers(0, 256, (8, 8, 3), dtype=np.uint8))
    if kind == "pages":
        return tervalon.SharedImageSet([rng.integers(0, 256, (8, 8), dtype=np.uint8) for _ in range(2)])
    if kind == "cloud":
        return tervalon.PointCloud(rng.random((20, 3)), rng.random((20, 3)), rng.random((20, 3)))
    if kind == "mesh":
        return tervalon.Mesh(rng.random((6, 3)), rng.integers(0, 6, (4, 3)))
    # Its save writes a material and a texture beside it.
    source = os.path.join(spare, f"source-{seed}")
    os.makedirs(source, exist_ok=True)
    tervalon.io.save(tervalon.SharedImageSet(rng.integers(0, 256, (8, 8, 3), dtype=np.uint8)), source + "/t.png")
    with open(source + "/m.mtl", "w") as stream:
        stream.write("newmtl skin\nmap_Kd t.png\n")
    with open(source + "/m.obj", "w") as stream:
        stream.write("mtllib m.mtl\nusemtl skin\n" + "".join("v %r %r %r\n" % tuple(v) for v in rng.random((3, 3))) +
                     "vt 0 0\nvt 1 0\nvt 0 1\nf 1/1 2/2 3/3\n")
    return tervalon.io.load(source + "/m.obj")[0]
