"""tervalon.io.save when the file cannot be written whole (a full disk, here the file-size limit), and
the TIFF files of several pages it encodes itself."""

import json
import os
import stat
import subprocess
import sys

import numpy as np
import pytest

import tervalon
from saved_data import make_data

# Runs in a child: the limit holds for the whole process. A full disk reports ENOSPC without a
# signal; with SIGXFSZ ignored, the limit reports EFBIG the same way instead of killing it.
# For each case the child saves the data once without a limit beside the target to learn its
# size, then over an old file with the limit, and prints what happened.
_CHILD = r"""
import json, os, resource, signal, sys
import numpy as np
import tervalon

folder, spare, extension, kind = sys.argv[1:5]
rng = np.random.default_rng(4)

def textured_mesh(vertices):
    # A mesh with a texture comes from an OBJ file, whose save writes a material and a
    # texture beside it.
    source = os.path.join(spare, f"source{len(os.listdir(spare))}")
    os.mkdir(source)
    tervalon.io.save(tervalon.SharedImageSet(rng.integers(0, 256, (16, 16, 3), dtype=np.uint8)), source + "/t.png")
    with open(source + "/m.mtl", "w") as stream:
        stream.write("newmtl skin\nmap_Kd t.png\n")
    lines = ["mtllib m.mtl", "usemtl skin"]
    lines += ["v %r %r %r" % tuple(v) for v in rng.random((vertices, 3))]
    lines += ["vt %r %r" % tuple(t) for t in rng.random((vertices, 2))]
    lines += ["f %d/%d %d/%d %d/%d" % (a, a, b, b, c, c) for a, b, c in rng.integers(1, vertices + 1, (2 * vertices, 3))]
    with open(source + "/m.obj", "w") as stream:
        stream.write("\n".join(lines) + "\n")
    return tervalon.io.load(source + "/m.obj")[0]

def make(size):
    if kind == "image":
        return tervalon.SharedImageSet(rng.integers(0, 256, (size, size, 3), dtype=np.uint8))
    if kind == "pages":
        return tervalon.SharedImageSet([rng.integers(0, 256, (size, size, 3), dtype=np.uint8) for _ in range(2)])
    if kind == "cloud":
        return tervalon.PointCloud(rng.random((size, 3)), rng.random((size, 3)), rng.random((size, 3)))
    if kind == "textured mesh":
        return textured_mesh(size)
    vertices = rng.random((size, 3))
    return tervalon.Mesh(vertices, rng.integers(0, size, (2 * size, 3)), rng.random((size, 3)), rng.random((size, 3)))

# Small data fit the write buffers of the writers below, so that nothing reaches the file
# before its last flush or close; large data pass them many times.
small, large = {"image": (8, 700), "pages": (8, 500), "cloud": (50, 60000),
                "mesh": (20, 30000), "textured mesh": (20, 30000)}[kind]
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
for case, size, limit in [("at close", small, lambda length: length // 2),
                          ("at the last byte", small, lambda length: length - 1),
                          ("mid-write", large, lambda length: 65536)]:
    resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    data = make(size)
    # Under the target's name: an OBJ file holds its name.
    whole = os.path.join(spare, f"old.{extension}")
    tervalon.io.save(data, whole)
    length = os.path.getsize(whole)
    target = os.path.join(folder, f"old.{extension}")
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit(length), resource.RLIM_INFINITY))
    try:
        tervalon.io.save(data, target)
        outcome = {"case": case, "error": None}
    except tervalon.IOError as error:
        outcome = {"case": case, "error": str(error)}
    print(json.dumps(outcome), flush=True)
"""

_FORMATS = [
    ("png", "image"), ("jpg", "image"), ("jpeg", "image"), ("tif", "image"), ("tiff", "pages"), ("bmp", "image"),
    ("tvl", "image"),
    ("ply", "mesh"), ("obj", "mesh"), ("obj", "textured mesh"), ("stl", "mesh"), ("off", "mesh"),
    ("ply", "cloud"), ("pcd", "cloud"), ("xyz", "cloud"),
]


# A save of an XYZ file whose close failed ended the interpreter (Open3D threw from a
# destructor) and left its scratch folder behind; PLY's writer printed every failed write.
# OBJ, OFF, STL and PCD files, which Open3D writes, only guessed why they failed ("is the
# disk full?"), and TIFF files of several pages gave no reason after libtiff's and OpenCV's
# complaints on stderr.
@pytest.mark.parametrize("extension, kind", _FORMATS, ids=[f"{e}-{k}" for e, k in _FORMATS])
def test_save_that_cannot_be_written_whole_raises_and_keeps_the_old_file(tmp_path, extension, kind):
    folder, spare = tmp_path / "target", tmp_path / "spare"
    folder.mkdir()
    spare.mkdir()
    old = folder / f"old.{extension}"
    old.write_bytes(b"old contents")
    run = subprocess.run([sys.executable, "-c", _CHILD, str(folder), str(spare), extension, kind],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    outcomes = [json.loads(line) for line in run.stdout.splitlines()]
    assert [o["case"] for o in outcomes] == ["at close", "at the last byte", "mid-write"], run.stderr
    assert [o["error"] for o in outcomes] == [f"Could not save {old}: File too large"] * 3, outcomes
    assert run.stderr == ""
    assert old.read_bytes() == b"old contents"
    assert [p.name for p in folder.iterdir()] == [old.name]


_PERMISSION_FORMATS = [("png", "image"), ("tiff", "pages"), ("tvl", "image"), ("ply", "cloud"), ("pcd", "cloud"),
                       ("xyz", "cloud"), ("ply", "mesh"), ("obj", "mesh"), ("stl", "mesh"), ("off", "mesh"),
                       ("obj", "textured mesh")]


# A save renames a new file over the old one, which took the new file's mode: a private file
# (0600) became readable by every user of the machine.
@pytest.mark.parametrize("extension, kind", _PERMISSION_FORMATS, ids=[f"{e}-{k}" for e, k in _PERMISSION_FORMATS])
def test_save_keeps_the_permissions_and_owner_of_the_files_it_replaces(tmp_path, extension, kind):
    source, folder = tmp_path / "source", tmp_path / "target"
    source.mkdir()
    folder.mkdir()
    data = make_data(kind, 5, str(source))
    target = folder / f"private.{extension}"
    umask = os.umask(0o027)
    try:
        tervalon.io.save(data, target)
    finally:
        os.umask(umask)
    written = sorted(folder.iterdir())
    assert target in written
    # A new file gets what open() gives it under the umask.
    assert {path.name: stat.S_IMODE(path.stat().st_mode) for path in written} == {p.name: 0o640 for p in written}

    root = os.geteuid() == 0
    companions = iter([0o604, 0o400] * len(written))
    for path in written:
        path.chmod(0o600 if path == target else next(companions))
        if root:
            os.chown(path, 4321, 4322)
    before = {path.name: stat.S_IMODE(path.stat().st_mode) for path in written}
    tervalon.io.save(data, target)
    assert sorted(folder.iterdir()) == written
    assert {path.name: stat.S_IMODE(path.stat().st_mode) for path in written} == before
    if root:
        assert {(path.stat().st_uid, path.stat().st_gid) for path in written} == {(4321, 4322)}


_PAGE_TYPES = [(dtype, 1) for dtype in (np.uint8, np.uint16, np.int16, np.int32, np.float32, np.float64)] + \
              [(dtype, channels) for dtype in (np.uint8, np.uint16, np.float32) for channels in (3, 4)]


# Several pages are encoded here, no longer by OpenCV's writer: the file must stay the one it
# wrote, to the byte (odd widths; pages of several strips, LZW-compressed with a predictor or
# stored plain, by type).
@pytest.mark.parametrize("dtype, channels", _PAGE_TYPES, ids=[f"{np.dtype(d).name}x{c}" for d, c in _PAGE_TYPES])
def test_tiff_of_several_pages_is_the_file_opencv_writes(tmp_path, dtype, channels):
    cv2 = pytest.importorskip("cv2")
    rng = np.random.default_rng(6)
    pages = [(rng.standard_normal((rows, columns, channels)) * 1000).astype(dtype)
             for rows, columns in [(37, 23), (400, 61), (5, 3)]]
    images = tervalon.SharedImageSet(pages[0])
    for page in pages[1:]:
        images.add(page)
    tervalon.io.save(images, tmp_path / "ours.tif")
    blue_first = [page[..., [2, 1, 0, 3][:channels]] if channels > 1 else page for page in pages]
    assert cv2.imwritemulti(str(tmp_path / "opencv.tif"), blue_first, [cv2.IMWRITE_TIFF_COMPRESSION, 5])
    assert (tmp_path / "ours.tif").read_bytes() == (tmp_path / "opencv.tif").read_bytes()
