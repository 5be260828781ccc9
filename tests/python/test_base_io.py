"""tervalon.io: round trips through the supported formats and failures."""

import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import tervalon


def load_one(path, cls):
    loaded = tervalon.io.load(path)
    assert len(loaded) == 1 and type(loaded[0]) is cls
    return loaded[0]


@pytest.mark.parametrize("name, fixture", [
    ("rgb.png", "rgb_image"),
    ("gray16.png", "gray16_image"),
    ("float.tiff", "float_image"),
    ("rgb.bmp", "rgb_image"),
    ("gray16.tif", "gray16_image"),
])
def test_lossless_image_round_trip(tmp_path, request, name, fixture):
    array = request.getfixturevalue(fixture)
    path = tmp_path / name
    tervalon.io.save(tervalon.SharedImageSet(array), path)
    images = load_one(path, tervalon.SharedImageSet)
    out = images.numpy()
    assert out.dtype == array.dtype
    np.testing.assert_array_equal(out.reshape(array.shape), array)


def test_jpeg_round_trip_is_close(tmp_path, rgb_image):
    path = str(tmp_path / "rgb.jpg")
    tervalon.io.save(tervalon.SharedImageSet(rgb_image), path)
    out = load_one(path, tervalon.SharedImageSet).numpy()[0]
    assert out.shape == rgb_image.shape
    assert np.mean(np.abs(out.astype(int) - rgb_image)) < 4


def triangles(mesh):
    """The faces as sorted corner coordinates, independent of vertex numbering."""
    return sorted(map(tuple, np.round(mesh.vertices[mesh.faces].reshape(-1, 9), 6)))


# OBJ and STL readers number the vertices their own way (STL keeps corners per triangle):
# those formats are compared by triangles only.
@pytest.mark.parametrize("name, same_indices", [
    ("cube.ply", True), ("cube.off", True), ("cube.obj", False), ("cube.stl", False),
])
def test_mesh_round_trip(tmp_path, cube, name, same_indices):
    vertices, faces = cube
    tervalon.io.save(tervalon.Mesh(vertices, faces), tmp_path / name)
    mesh = load_one(tmp_path / name, tervalon.Mesh)
    assert mesh.num_faces == len(faces)
    assert triangles(mesh) == triangles(tervalon.Mesh(vertices, faces))
    if same_indices:
        np.testing.assert_allclose(mesh.vertices, vertices)
        np.testing.assert_array_equal(mesh.faces, faces)


@pytest.mark.parametrize("name", ["cloud.ply", "cloud.pcd"])
def test_point_cloud_round_trip(tmp_path, sphere_points, name):
    points, normals = sphere_points
    colors = np.linspace(0, 1, points.size).reshape(points.shape)
    tervalon.io.save(tervalon.PointCloud(points, normals, colors), tmp_path / name)
    cloud = load_one(tmp_path / name, tervalon.PointCloud)
    np.testing.assert_allclose(cloud.points, points, atol=1e-6)
    np.testing.assert_allclose(cloud.normals, normals, atol=1e-6)
    np.testing.assert_allclose(cloud.colors, colors, atol=1 / 255)


def test_missing_file(tmp_path):
    path = tmp_path / "absent.png"
    with pytest.raises(tervalon.IOError, match="absent.png") as caught:
        tervalon.io.load(path)
    assert isinstance(caught.value, OSError)


@pytest.mark.parametrize("name, content", [
    ("broken.png", b"not an image at all"),
    # Open3D skips the lines it cannot parse; this file once loaded as an empty cloud.
    ("broken.xyz", b"1 2\nnan inf x\nnot a point\n"),
    ("broken.ply", b""),
    # A face without vertices crashed the reader; a header that claims two billion vertices
    # exhausted the memory.
    ("empty-face.ply", b"ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
                       b"property float z\nelement face 1\nproperty list uchar int vertex_indices\nend_header\n"
                       b"0 0 0\n1 0 0\n0 1 0\n0\n"),
    ("huge.ply", b"ply\nformat binary_little_endian 1.0\nelement vertex 2000000000\nproperty float x\n"
                 b"property float y\nproperty float z\nend_header\n" + bytes(24)),
    ("negative.off", b"OFF\n-3 -1 0\n"),
    # Random bytes, once read as an empty mesh.
    ("random.obj", bytes(np.random.default_rng(2).integers(0, 256, 3000, dtype=np.uint8))),
])
def test_unreadable_file(tmp_path, name, content):
    path = tmp_path / name
    path.write_bytes(content)
    with pytest.raises(tervalon.IOError, match=name):
        tervalon.io.load(path)


def test_failed_save_keeps_the_old_file(tmp_path, cube, rgb_image):
    path = tmp_path / "kept.png"
    tervalon.io.save(tervalon.SharedImageSet(rgb_image), path)
    before = path.read_bytes()
    with pytest.raises(tervalon.IOError, match="kept.png"):
        tervalon.io.save(tervalon.Mesh(*cube), path)  # a PNG cannot hold a mesh
    assert path.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["kept.png"]


@pytest.mark.parametrize("path, message", [
    ("missing-folder/out.png", r"^Could not save .*out\.png: the folder .*missing-folder does not exist$"),
    ("out.unknown", r"^Unsupported file format '\.unknown': "),
    ("out.png\0.png", r"^Invalid file name \(it contains a NUL byte\): "),
])
def test_unwritable_targets(tmp_path, rgb_image, path, message):
    with pytest.raises(tervalon.IOError, match=message):
        tervalon.io.save(tervalon.SharedImageSet(rgb_image), tmp_path / path)
    assert not (tmp_path / path).exists()


@pytest.mark.parametrize("call, error, message", [
    (lambda: tervalon.io.load(None), TypeError, "path must be a str or os.PathLike, not NoneType"),
    (lambda: tervalon.io.load(""), ValueError, "path must not be empty"),
    (lambda: tervalon.io.save(np.zeros((3, 3)), "x.png"), TypeError, "data must be a tervalon.Data object, not ndarray"),
    (lambda: tervalon.io.save(tervalon.PointCloud(), 42), TypeError, "path must be a str or os.PathLike, not int"),
])
def test_bad_arguments(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_special_files_are_not_replaced(tmp_path, cube):
    path = tmp_path / "pipe.ply"
    os.mkfifo(path)
    with pytest.raises(tervalon.IOError, match="pipe.ply: it is not a regular file"):
        tervalon.io.save(tervalon.Mesh(*cube), path)
    assert path.is_fifo()


# Writers that ignored failed writes (a full disk; here the file-size limit) reported success
# and put a truncated file over the good one.
def test_a_save_cut_short_fails_and_keeps_the_old_file(tmp_path):
    script = """
import resource, signal, sys
import numpy as np
import tervalon
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.RLIM_INFINITY))
cloud = tervalon.PointCloud(np.random.default_rng(1).random((2000, 3)))
image = tervalon.SharedImageSet(np.zeros((100, 100, 3), np.uint8))
for name, data in [("old.ply", cloud), ("old.pcd", cloud), ("old.bmp", image)]:
    try:
        tervalon.io.save(data, sys.argv[1] + "/" + name)
        print("saved")
    except tervalon.IOError:
        print("IOError")
"""
    for name in ("old.ply", "old.pcd", "old.bmp"):
        (tmp_path / name).write_bytes(b"old contents")
    run = subprocess.run([sys.executable, "-c", script, str(tmp_path)], capture_output=True, text=True, timeout=60)
    assert run.stdout.split() == ["IOError"] * 3, run.stderr
    for name in ("old.ply", "old.pcd", "old.bmp"):
        assert (tmp_path / name).read_bytes() == b"old contents"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["old.bmp", "old.pcd", "old.ply"]


@pytest.mark.parametrize("make", [os.mkfifo, os.mkdir], ids=["fifo", "folder"])
def test_special_files_are_not_read(tmp_path, make):
    # Reading a FIFO would wait for a writer forever.
    path = tmp_path / "special.png"
    make(path)
    with pytest.raises(tervalon.IOError, match="special.png"):
        tervalon.io.load(path)


@pytest.mark.parametrize("name", ["caf\udce9.png", b"caf\xe9.png"], ids=["str", "bytes"])
def test_file_names_that_are_not_utf8(tmp_path, rgb_image, name):
    # Such names once failed with an argument-conversion TypeError, and errors about them
    # lost their message.
    path = os.path.join(os.fsencode(tmp_path) if isinstance(name, bytes) else tmp_path, name)
    tervalon.io.save(tervalon.SharedImageSet(rgb_image), path)
    assert os.listdir(tmp_path) == ["caf\udce9.png"]
    loaded = load_one(path, tervalon.SharedImageSet)
    assert loaded.name == "caf\udce9"
    np.testing.assert_array_equal(loaded.numpy()[0], rgb_image)
    with pytest.raises(tervalon.IOError, match="missing\udce9 does not exist"):
        tervalon.io.save(loaded, tmp_path / "missing\udce9" / "out.png")


@pytest.mark.parametrize("link_to", ["target.png", "{tmp}/target.png", "chain.png", "{tmp}/sub/new.png"],
                         ids=["relative", "absolute", "chain", "dangling"])
def test_saving_through_a_symbolic_link_writes_its_target(tmp_path, rgb_image, link_to):
    # The save's final rename replaced the link and left the file it points to unchanged.
    (tmp_path / "sub").mkdir()
    tervalon.io.save(tervalon.SharedImageSet(rgb_image[:5]), tmp_path / "target.png")
    os.symlink("target.png", tmp_path / "chain.png")
    link = tmp_path / "link.png"
    os.symlink(link_to.format(tmp=tmp_path), link)
    tervalon.io.save(tervalon.SharedImageSet(rgb_image), link)
    assert link.is_symlink()
    np.testing.assert_array_equal(load_one(link.resolve(), tervalon.SharedImageSet).numpy()[0], rgb_image)
    leftovers = {"sub", "target.png", "chain.png", "link.png"}
    assert {p.name for p in tmp_path.iterdir()} == leftovers


def test_saving_into_a_symbolic_link_loop_is_refused(tmp_path, rgb_image):
    os.symlink("b.png", tmp_path / "a.png")
    os.symlink("a.png", tmp_path / "b.png")
    with pytest.raises(tervalon.IOError, match="too many levels of symbolic links"):
        tervalon.io.save(tervalon.SharedImageSet(rgb_image), tmp_path / "a.png")
