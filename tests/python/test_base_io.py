"""tervalon.io: round trips through the supported formats and failures."""

import os
import pathlib
import re
import struct
import subprocess
import sys
import warnings
import zlib

import numpy as np
import pytest

import tervalon


def load_one(path, cls):
    loaded = tervalon.io.load(path)
    assert len(loaded) == 1 and type(loaded[0]) is cls
    return loaded[0]


@pytest.mark.parametrize("name, fixture, make", [
    ("rgb.png", "rgb_image", None),
    ("gray16.png", "gray16_image", None),
    ("float.tiff", "float_image", None),
    ("rgb.bmp", "rgb_image", None),
    ("gray16.tif", "gray16_image", None),
    # OpenCV wrote float colours as LogLuv, which kept about three digits of them.
    ("float-rgb.tiff", "float_image", lambda grey: np.dstack([grey, -grey, 1000 * grey])),
])
def test_lossless_image_round_trip(tmp_path, request, name, fixture, make):
    array = request.getfixturevalue(fixture)
    array = make(array) if make else array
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


@pytest.mark.parametrize("channels", [1, 3], ids=["grey", "colour"])
def test_jpeg_pixels_are_the_ones_opencv_reads(tmp_path, rgb_image, channels):
    cv2 = pytest.importorskip("cv2")
    path = tmp_path / "pixels.jpg"
    tervalon.io.save(tervalon.SharedImageSet(rgb_image[..., :channels]), path)
    expected = cv2.imread(str(path), cv2.IMREAD_UNCHANGED)
    expected = expected[..., None] if expected.ndim == 2 else expected[..., ::-1]
    np.testing.assert_array_equal(load_one(path, tervalon.SharedImageSet).numpy()[0], expected)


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


# A mesh of vertices alone (faces still to come, or a cloud kept as a mesh) was refused as if
# the disk were full.
@pytest.mark.parametrize("normals, colors", [(False, False), (True, False), (False, True), (True, True)],
                         ids=["plain", "normals", "colours", "both"])
def test_mesh_without_faces_saves_as_off_and_loads_back(tmp_path, normals, colors):
    rng = np.random.default_rng(8)
    vertices = np.array([4.5e6, -2.3e6, 1.2e5]) + rng.uniform(0, 100, (5, 3))
    unit = rng.normal(size=(5, 3))
    unit /= np.linalg.norm(unit, axis=1, keepdims=True)
    shades = np.arange(15, dtype=np.uint8).reshape(5, 3) * 17
    mesh = tervalon.Mesh(vertices, np.zeros((0, 3), np.int32), unit if normals else None,
                         shades if colors else None)
    path = tmp_path / "vertices.off"
    tervalon.io.save(mesh, path)
    loaded = load_one(path, tervalon.Mesh)
    assert loaded.num_faces == 0
    np.testing.assert_array_equal(loaded.vertices, vertices)
    if normals:
        np.testing.assert_array_equal(loaded.normals, unit)
    else:
        assert loaded.normals is None
    if colors:
        np.testing.assert_array_equal(np.round(loaded.colors * 255), shades)
    else:
        assert loaded.colors is None


def test_mesh_without_faces_is_refused_by_stl_with_the_reason(tmp_path, cube):
    path = tmp_path / "kept.stl"
    tervalon.io.save(tervalon.Mesh(*cube), path)
    before = path.read_bytes()
    with pytest.raises(tervalon.IOError, match=r"^Cannot save .*kept\.stl: the mesh has no faces, and an STL file "
                                               r"holds triangles only$"):
        tervalon.io.save(tervalon.Mesh(cube[0], np.zeros((0, 3), np.int32)), path)
    assert path.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["kept.stl"]


@pytest.mark.parametrize("name", ["site.ply", "site.obj", "site.off"])
def test_mesh_in_site_coordinates_keeps_every_digit(tmp_path, name):
    # OBJ and OFF were written with six significant digits: a scan 4.5 km from the site origin
    # (in millimetres) moved by up to 5 mm, and a triangle 0.1 m tall collapsed to a line.
    rng = np.random.default_rng(4)
    vertices = np.array([4.5e6, -2.3e6, 1.2e5]) + rng.uniform(0, 100, (30, 3))
    normals = rng.normal(size=(30, 3))
    normals /= np.linalg.norm(normals, axis=1, keepdims=True)
    faces = np.arange(30).reshape(10, 3)
    tervalon.io.save(tervalon.Mesh(vertices, faces, normals, np.full((30, 3), 0.5)), tmp_path / name)
    mesh = load_one(tmp_path / name, tervalon.Mesh)
    np.testing.assert_array_equal(mesh.vertices, vertices)
    np.testing.assert_array_equal(mesh.faces, faces)
    np.testing.assert_array_equal(mesh.normals, normals)
    np.testing.assert_allclose(mesh.colors, 0.5, atol=1 / 255)


@pytest.mark.parametrize("name", ["cells.ply", "cells.xyz"])
def test_cloud_of_any_size_keeps_every_digit(tmp_path, name):
    # XYZ was written with ten decimals: a cell a few micrometres across, in metres, lost a
    # part in 1e5 of its shape, and nanometre points were written as zeros.
    rng = np.random.default_rng(5)
    points = np.concatenate([rng.uniform(0, 5e-6, (20, 3)), rng.uniform(0, 5e-9, (20, 3)),
                             np.array([4.5e6, -2.3e6, 1.2e5]) + rng.uniform(0, 1e-3, (20, 3))])
    tervalon.io.save(tervalon.PointCloud(points), tmp_path / name)
    np.testing.assert_array_equal(load_one(tmp_path / name, tervalon.PointCloud).points, points)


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


@pytest.mark.parametrize("name, content", [("text.png", b"not an image at all"), ("empty.tiff", b"II*\0" + bytes(30))])
def test_an_image_file_nothing_can_be_decoded_from_says_so(tmp_path, capfd, name, content):
    path = tmp_path / name
    path.write_bytes(content)
    extension = name.split(".")[1]
    with pytest.raises(tervalon.IOError, match=f"^Could not read image file {path}: no image could be decoded from it "
                                               rf"\(it is damaged or not a \.{extension} file\)$"):
        tervalon.io.load(path)
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize("saved_as, named", [("png", "tif"), ("png", "tiff"), ("bmp", "tif")])
def test_image_file_named_as_tiff_loads_by_what_it_holds(tmp_path, capfd, rgb_image, saved_as, named):
    # Files are renamed by hand and by tools; OpenCV's readers go by the file's signature.
    saved = tmp_path / f"image.{saved_as}"
    tervalon.io.save(tervalon.SharedImageSet(rgb_image), saved)
    path = saved.rename(tmp_path / f"image.{named}")
    np.testing.assert_array_equal(load_one(path, tervalon.SharedImageSet).numpy()[0], rgb_image)
    assert capfd.readouterr() == ("", "")


def saved_bytes(tmp_path, array, extension):
    path = tmp_path / f"saved.{extension}"
    tervalon.io.save(tervalon.SharedImageSet(array), path)
    return path.read_bytes()


def grey_tiff(rgb, **layout):
    """A TIFF file of the first channel of `rgb` in one uncompressed strip, or one tile."""
    grey = rgb[..., 0]
    strip = np.pad(grey, ((0, -grey.shape[0] % 16), (0, 0))).tobytes() if "tile" in layout else grey.tobytes()
    return one_strip_tiff(1, grey.shape[1], grey.shape[0], compression=1, strip=strip, **layout)


def without_huffman_tables(jpeg):
    """The JPEG file with its DHT segments left out, as motion-JPEG frames are written."""
    out, pos = bytearray(jpeg[:2]), 2
    while jpeg[pos + 1] != 0xDA:
        length = struct.unpack(">H", jpeg[pos + 2:pos + 4])[0]
        if jpeg[pos + 1] != 0xC4:
            out += jpeg[pos:pos + 2 + length]
        pos += 2 + length
    return bytes(out + jpeg[pos:])


# Each format's reader decides between our own reader and the library's; the log says which
# read each file, and the pixels show that it was read whole.
@pytest.mark.parametrize("name, make, reader, truth", [
    ("whole.png", lambda tmp, rgb: saved_bytes(tmp, rgb, "png"), "our own PNG reader", "rgb"),
    ("jpeg-named.png", lambda tmp, rgb: saved_bytes(tmp, rgb, "jpg"), "OpenCV", None),
    ("whole.jpg", lambda tmp, rgb: saved_bytes(tmp, rgb, "jpg"), "our own JPEG reader", None),
    ("no-huffman-tables.jpg", lambda tmp, rgb: without_huffman_tables(saved_bytes(tmp, rgb, "jpg")), "OpenCV",
     None),
    ("png-named.jpeg", lambda tmp, rgb: saved_bytes(tmp, rgb, "png"), "OpenCV", "rgb"),
    ("plain.tif", lambda tmp, rgb: grey_tiff(rgb), "our own TIFF reader", "grey"),
    ("tiled.tif", lambda tmp, rgb: grey_tiff(rgb, tile=(64, 48)), "libtiff", "grey"),
    ("min-is-white.tiff", lambda tmp, rgb: grey_tiff(rgb, photometric=0), "OpenCV", "inverted grey"),
    ("png-named.tif", lambda tmp, rgb: saved_bytes(tmp, rgb, "png"), "OpenCV", "rgb"),
    ("whole.bmp", lambda tmp, rgb: saved_bytes(tmp, rgb, "bmp"), "OpenCV", "rgb"),
])
def test_each_image_file_says_which_reader_read_it(tmp_path, facility, restore_log_level, rgb_image, name, make,
                                                   reader, truth):
    path = tmp_path / name
    path.write_bytes(make(tmp_path, rgb_image))
    tervalon.set_log_level(1)
    facility.capture_log(True)
    pixels = load_one(path, tervalon.SharedImageSet).numpy()[0]
    reports = [text for level, text in facility.captured_log() if level == 1 and ": read by " in text]
    assert reports == [f"{path}: read by {reader}"]
    grey = rgb_image[..., :1]
    expected = {"rgb": rgb_image, "grey": grey, "inverted grey": 255 - grey, None: None}[truth]
    if expected is None:  # lossy: as close as the JPEG round trip
        assert pixels.shape == rgb_image.shape and np.mean(np.abs(pixels.astype(int) - rgb_image)) < 4
    else:
        np.testing.assert_array_equal(pixels, expected)


def test_bmp_refuses_an_alpha_channel(tmp_path, rgb_image):
    # A 32-bit BMP has no alpha by the format: the save succeeded and the file read back as RGB.
    rgba = np.dstack([rgb_image, np.full(rgb_image.shape[:2], 77, np.uint8)])
    with pytest.raises(tervalon.IOError, match="rgba.bmp: the format cannot hold 4 channels"):
        tervalon.io.save(tervalon.SharedImageSet(rgba), tmp_path / "rgba.bmp")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("shape", [(2, 65501), (65501, 2, 3)], ids=["wide", "tall"])
def test_jpeg_refuses_an_image_larger_than_it_holds_by_its_size(tmp_path, shape):
    # libjpeg refused it, and the save failed with no reason.
    with pytest.raises(tervalon.IOError, match=rf"large.jpg: the image is {shape[1]} x {shape[0]} pixels, and a JPEG "
                                               "file holds at most 65500 a side"):
        tervalon.io.save(tervalon.SharedImageSet(np.zeros(shape, np.uint8)), tmp_path / "large.jpg")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("dtype", [np.int16, np.int32, np.float64])
def test_tiff_refuses_colours_its_writer_cannot_convert(tmp_path, rgb_image, dtype):
    # OpenCV's writer failed in its colour conversion, printed why, and a bare RuntimeError
    # reached the caller.
    with pytest.raises(tervalon.IOError, match=rf"colour.tif: the format cannot hold 3 channels of type "
                                               rf"{np.dtype(dtype).name}$"):
        tervalon.io.save(tervalon.SharedImageSet(rgb_image.astype(dtype)), tmp_path / "colour.tif")
    assert list(tmp_path.iterdir()) == []


def test_load_lets_other_threads_run(tmp_path, wake_ups_during):
    """Reading a large file takes a while: other Python threads go on meanwhile."""
    points = np.random.default_rng(2).uniform(-1e3, 1e3, (2_000_000, 3))
    path = tmp_path / "large.ply"
    tervalon.io.save(tervalon.PointCloud(points), path)
    [loaded], wake_ups = wake_ups_during(lambda: tervalon.io.load(path))
    np.testing.assert_array_equal(loaded.points, points)
    assert wake_ups >= 10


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
    # This said that the folder did not exist.
    ("file.png/out.png", r"^Could not save .*out\.png: .*file\.png is not a folder$"),
    ("out.unknown", r"^Unsupported file format '\.unknown': "),
    ("out.png\0.png", r"^Invalid file name \(it contains a NUL byte\): "),
])
def test_unwritable_targets(tmp_path, rgb_image, path, message):
    (tmp_path / "file.png").write_bytes(b"")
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


def test_a_save_cut_short_says_why_and_prints_nothing(tmp_path):
    # These failed as "Could not save <path>" alone, after libpng's or libtiff's complaint on
    # stderr, or blamed a vertex line of the file they had cut short, and then guessed a full
    # disk.
    script = """
import resource, signal, sys
import numpy as np
import tervalon
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.RLIM_INFINITY))
rng = np.random.default_rng(1)
cloud = tervalon.PointCloud(rng.random((2000, 3)))
mesh = tervalon.Mesh(rng.random((2000, 3)), rng.integers(0, 2000, (3000, 3)))
image = tervalon.SharedImageSet(rng.integers(0, 256, (100, 100, 3), dtype=np.uint8))
for name, data in [("old.png", image), ("old.jpg", image), ("old.tif", image), ("old.xyz", cloud),
                   ("old.obj", mesh), ("old.off", mesh)]:
    try:
        tervalon.io.save(data, sys.argv[1] + "/" + name)
        print("saved")
    except tervalon.IOError as error:
        print(str(error).split(": ", 1)[1])
"""
    run = subprocess.run([sys.executable, "-c", script, str(tmp_path)], capture_output=True, text=True, timeout=60)
    reasons = run.stdout.splitlines()
    assert reasons == ["File too large"] * 6, run.stdout
    assert run.stderr == ""
    assert list(tmp_path.iterdir()) == []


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
    # The name read from the file can be given again (once an argument-conversion TypeError).
    loaded.name = loaded.name
    assert tervalon.PointCloud(np.zeros((1, 3)), name=loaded.name).name == loaded.name == "caf\udce9"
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


# ---- files whose content does not match their header ------------------------------------

def pcd(fields="x y z", size="4 4 4", type_="F F F", count="1 1 1", width=7, height=1, points=None,
        data="ascii", body=None):
    """A PCD file; by default seven ASCII points written with more digits than a point needs,
    so that only the rows tell a short file from a whole one."""
    header = (f"VERSION .7\nFIELDS {fields}\nSIZE {size}\nTYPE {type_}\nCOUNT {count}\nWIDTH {width}\n"
              f"HEIGHT {height}\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS {width * height if points is None else points}\n"
              f"DATA {data}\n")
    if body is None:
        values = len(fields.split())
        body = "".join(" ".join(f"{r + 0.123456 * (k + 1):.6f}" for k in range(values)) + "\n" for r in range(7))
    return header.encode() + (body if isinstance(body, bytes) else body.encode())


def binary_points(points, values=3):
    return np.arange(points * values, dtype="<f4").tobytes()


@pytest.mark.parametrize("content, reason", [
    # Open3D's reader crashed on a normal without its other two components.
    (pcd("x y z normal_x", "4 4 4 4", "F F F F", "1 1 1 1"), "normal_x without normal_y and normal_z"),
    (pcd("x y z normal_y normal_z", "4 4 4 4 4", "F F F F F", "1 1 1 1 1"), "normal_y and normal_z without normal_x"),
    (pcd("x y", "4 4", "F F", "1 1"), "x and y without z"),
    (pcd("x y z rgb rgba", "4 4 4 4 4", "F F F U U", "1 1 1 1 1"), "both rgb and rgba"),
    (pcd("x y z x", "4 4 4 4", "F F F F", "1 1 1 1"), "x twice"),
    (pcd(size="4 4"), "3 FIELDS, but 2 SIZE"),
    (pcd(type_="F F"), "3 FIELDS, but 2 TYPE"),
    (pcd(count="1 1 1 1"), "3 FIELDS, but 4 COUNT"),
    (pcd(type_="F F X"), "invalid TYPE X"),
    (pcd(size="4 4 2"), "z has TYPE F and SIZE 2"),
    (pcd(count="1 1 2"), "z has COUNT 2"),
    (pcd("x y z rgb", "4 4 4 1", "F F F U", "1 1 1 1"), "rgb has SIZE 1"),
    (pcd(width=2, height=2, points=3), "WIDTH 2 x HEIGHT 2 is not POINTS 3"),
], ids=["normal_x", "normal_yz", "xy", "rgb-rgba", "x-twice", "size", "type", "count", "type-letter", "float-size",
        "count-of-z", "rgb-size", "width-height"])
def test_pcd_with_an_inconsistent_header_is_refused(tmp_path, content, reason):
    path = tmp_path / "bad.pcd"
    path.write_bytes(content)
    with pytest.raises(tervalon.IOError, match=f"bad.pcd: {reason}"):
        tervalon.io.load(path)


def test_pcd_with_other_fields_loads(tmp_path):
    # Fields the reader has no use for (PCL's intensity, curvature, padding) are skipped.
    path = tmp_path / "extra.pcd"
    path.write_bytes(pcd("x intensity y z _", "4 4 4 4 1", "F F F F U", "1 1 1 1 3", body="1 9 2 3 0 0 0\n" * 7))
    np.testing.assert_array_equal(load_one(path, tervalon.PointCloud).points, [[1, 2, 3]] * 7)


def lzf_literals(data):
    """`data` compressed as LZF runs of literal bytes only, which every LZF reader reads."""
    return b"".join(bytes([len(data[i:i + 32]) - 1]) + data[i:i + 32] for i in range(0, len(data), 32))


@pytest.mark.parametrize("data", ["binary", "binary_compressed"])
@pytest.mark.parametrize("fields, size, type_", [
    ("x y z", "8 8 8", "F F F"),
    ("x y z normal_x normal_y normal_z", "8 4 8 8 8 4", "F F F F F F"),
    ("rgb x y z", "4 8 8 8", "U F F F"),
], ids=["xyz", "normals", "colour"])
def test_binary_pcd_of_doubles_loads_its_values(tmp_path, fields, size, type_, data):
    # Open3D's binary readers read fields of 8 bytes as zeros: every point at the origin.
    sizes = [int(s) for s in size.split()]
    values = np.arange(1, 1 + 7 * len(sizes)).reshape(7, -1) * 0.1
    codes = ["<f8" if s == 8 else "<f4" if t == "F" else "<u4" for s, t in zip(sizes, type_.split())]
    columns = [(values[:, k] * 10).astype(c) if c == "<u4" else values[:, k].astype(c) for k, c in enumerate(codes)]
    if data == "binary":
        body = b"".join(b"".join(column[p].tobytes() for column in columns) for p in range(7))
    else:  # each field for every point, then the next
        fields_first = b"".join(column.tobytes() for column in columns)
        compressed = lzf_literals(fields_first)
        body = struct.pack("<II", len(compressed), len(fields_first)) + compressed
    path = tmp_path / "doubles.pcd"
    path.write_bytes(pcd(fields, size, type_, " ".join("1" * len(sizes)), data=data, body=body))
    cloud = load_one(path, tervalon.PointCloud)
    names = fields.split()
    stored = values.astype(np.float32).astype(float)
    as_read = np.where([s == 8 for s in sizes], values, stored)
    np.testing.assert_array_equal(cloud.points, as_read[:, [names.index(n) for n in "xyz"]])
    if "normal_x" in names:
        np.testing.assert_array_equal(cloud.normals, as_read[:, names.index("normal_x"):][:, :3])
    if "rgb" in names:  # packed red, green, blue from the high byte down
        packed = (values[:, 0] * 10).astype(np.uint32)
        np.testing.assert_array_equal(cloud.colors, np.stack([packed >> 16, packed >> 8 & 255, packed & 255], 1) / 255)


def test_pcd_point_written_with_a_vertical_tab_is_refused(tmp_path):
    # Open3D's reader split "0.5\v1.5 2.5" into two values and completed the point with
    # whatever the memory held.
    path = tmp_path / "tab.pcd"
    path.write_bytes(pcd(width=2, body="0.5 1.5 2.5\n0.5\v1.5 2.5\n"))
    with pytest.raises(tervalon.IOError, match="tab.pcd: point 1 holds a vertical tab or form feed"):
        tervalon.io.load(path)


def test_pcd_keeps_the_grid_of_an_organised_cloud(tmp_path):
    # A depth camera's cloud came back from its own PCD file as an unordered one: the filters
    # that work on its pixel grid (flying pixels, borders) then silently left it alone.
    v, u = np.mgrid[0:3, 0:4]
    depth = 500.0 + u
    points = np.stack([(u - 2) * depth / 50, (v - 1) * depth / 50, depth], axis=-1).reshape(-1, 3)
    points[5] = np.nan  # a pixel without a depth keeps its place in the grid
    tervalon.io.save(tervalon.PointCloud(points, width=4, height=3), tmp_path / "grid.pcd")
    cloud = load_one(tmp_path / "grid.pcd", tervalon.PointCloud)
    assert (cloud.width, cloud.height, cloud.is_dense) == (4, 3, True)
    np.testing.assert_allclose(cloud.points, points, atol=1e-4)
    # A file written elsewhere with a grid loads with it; one row is an unordered cloud.
    for height, grid in [(7, (1, 7)), (1, (0, 0))]:
        path = tmp_path / f"height{height}.pcd"
        path.write_bytes(pcd(width=7 // height, height=height))
        assert (load_one(path, tervalon.PointCloud).width, load_one(path, tervalon.PointCloud).height) == grid
    tervalon.io.save(tervalon.PointCloud(points), tmp_path / "unordered.pcd")
    assert load_one(tmp_path / "unordered.pcd", tervalon.PointCloud).is_dense is False


@pytest.mark.parametrize("content, reason", [
    # These loaded as 20 (21) points, the missing ones filled with uninitialised memory.
    (pcd(width=20), "the header announces 20 points, but the file holds 7"),
    (pcd(width=8), "the header announces 8 points, but the file holds 7"),
    (pcd(width=4, body="0.5 0.5 0.5\n0.5 0.5\n0.5 0.5 0.5\n0.5 0.5 0.5\n"),
     "the header announces 4 points, but the file holds 3"),
    (pcd(width=2, body="0.5 0.5 0.5\n0.5 zero 0.5\n"), "point 1 holds \"zero\", not a number"),
    (pcd(width=4, data="binary", body=binary_points(4)[:-1]), "the header announces 4 points, more than the file holds"),
    (pcd(width=4, data="binary_compressed", body=np.array([100, 48], "<u4").tobytes() + bytes(20)),
     "the header announces 4 points, more than the file holds"),
], ids=["ascii-20-over-7", "ascii-one-more", "ascii-short-row", "ascii-not-a-number", "binary", "binary-compressed"])
def test_pcd_shorter_than_its_header_is_refused(tmp_path, content, reason):
    path = tmp_path / "short.pcd"
    path.write_bytes(content)
    with pytest.raises(tervalon.IOError, match=f"short.pcd: {reason}"):
        tervalon.io.load(path)


@pytest.mark.parametrize("content, reason", [
    # Open3D stopped after the points the header announces and dropped the others.
    (pcd(width=6), "the file holds more than the 6 points its header announces"),
    (pcd(width=4, data="binary", body=binary_points(5)), "the file holds 12 bytes more than its header announces"),
], ids=["ascii", "binary"])
def test_pcd_longer_than_its_header_is_refused(tmp_path, content, reason):
    path = tmp_path / "long.pcd"
    path.write_bytes(content)
    with pytest.raises(tervalon.IOError, match=f"long.pcd: {reason}"):
        tervalon.io.load(path)


def ply_header(form, properties="xyz", vertices=4):
    return (f"ply\nformat {form} 1.0\nelement vertex {vertices}\n"
            + "".join(f"property float {p}\n" for p in properties) + "end_header\n").encode()


@pytest.mark.parametrize("content, reason", [
    # A property missing from the header: every later value was read from the wrong place.
    (ply_header("binary_little_endian") + binary_points(4, 4),
     "the file holds 16 bytes more than its header announces"),
    (ply_header("binary_little_endian") + binary_points(4) + b"\n", "the file holds 1 byte more than its header announces"),
    (ply_header("binary_little_endian", "xyzw") + binary_points(4), "the header announces 4 elements \"vertex\", more"),
    (ply_header("binary_big_endian") + binary_points(4)[:-2], "the header announces 4 elements \"vertex\", more"),
], ids=["property-missing", "trailing-byte", "property-added", "cut"])
def test_binary_ply_whose_size_does_not_match_its_header_is_refused(tmp_path, content, reason):
    path = tmp_path / "misaligned.ply"
    path.write_bytes(content)
    with pytest.raises(tervalon.IOError, match=f"misaligned.ply: {reason}"):
        tervalon.io.load(path)


def ply_mesh(vertices, faces, properties="xyz"):
    """An ASCII PLY mesh of the given vertex rows and faces (lists of vertex indices)."""
    header = ply_header("ascii", properties, len(vertices))[:-len(b"end_header\n")]
    return (header + b"element face %d\nproperty list int int vertex_indices\nend_header\n" % len(faces)
            + "".join(" ".join(map(str, row)) + "\n" for row in vertices).encode()
            + "".join(f"{len(face)} " + " ".join(map(str, face)) + "\n" for face in faces).encode())


def off_mesh(vertices, faces, keyword="OFF"):
    return (f"{keyword}\n{len(vertices)} {len(faces)} 0\n"
            + "".join(" ".join(map(str, row)) + "\n" for row in vertices)
            + "".join(f"{len(face)} " + " ".join(map(str, face)) + "\n" for face in faces)).encode()


def polygon(corners, radii=(1.0,)):
    """The vertices of a polygon around the origin in the plane z = 0 (a star when its corners
    alternate between two radii) and its one face."""
    angles = np.linspace(0, 2 * np.pi, corners, endpoint=False)
    radius = np.resize(radii, corners)
    vertices = [(f"{r * np.cos(a):.6f}", f"{r * np.sin(a):.6f}", 0) for r, a in zip(radius, angles)]
    return vertices, [list(range(corners))]


TRIANGLE = [(0, 0, 0), (1, 0, 0), (0, 1, 0)]
TOO_LARGE_POLYGON = "its polygons are too large to be split into triangles (face 0 has 20000 vertices)"


CLOUD = np.random.default_rng(5).uniform(-2, 2, (20, 3))


def saved_geometry(tmp_path, data, extension):
    path = tmp_path / f"saved.{extension}"
    tervalon.io.save(data, path)
    return path.read_bytes()


def coloured_stl(stl):
    """The binary STL file with a colour on its first triangle (bit 15 of its attribute)."""
    data = bytearray(stl)
    data[84 + 49] |= 0x80
    return bytes(data)


def cube_rows(cube, extra):
    """The cube's vertex rows, each followed by the values `extra`."""
    return [[*(int(v) for v in vertex), *extra] for vertex in cube[0]]


# Each format's reader decides between our own reader and Open3D's; the log says which read
# each file, and the data show that it was read whole.
@pytest.mark.parametrize("name, make, reader, truth", [
    ("cloud.ply", lambda tmp, cube: saved_geometry(tmp, tervalon.PointCloud(CLOUD), "ply"), "our own PLY reader",
     "cloud"),
    ("mesh.ply", lambda tmp, cube: saved_geometry(tmp, tervalon.Mesh(*cube), "ply"), "our own PLY reader", "cube"),
    # A vertex property Open3D does not keep, and colours that are not bytes.
    ("other-property.ply", lambda tmp, cube: ply_mesh(cube_rows(cube, [7]), cube[1], "xyzw"), "Open3D", "cube"),
    ("float-colours.ply", lambda tmp, cube: ply_header("ascii", ["x", "y", "z", "red", "green", "blue"], len(CLOUD))
     + "".join(f"{x!r} {y!r} {z!r} 0.5 0.5 0.5\n" for x, y, z in CLOUD).encode(), "Open3D", "cloud"),
    ("mesh.off", lambda tmp, cube: off_mesh(*cube), "our own OFF reader", "cube"),
    ("colours.off", lambda tmp, cube: off_mesh(cube_rows(cube, [1, 0, 0, 1]), cube[1], "COFF"), "Open3D", "cube"),
    ("points.pcd", lambda tmp, cube: pcd(width=len(CLOUD), body="".join(f"{x!r} {y!r} {z!r}\n" for x, y, z in CLOUD)),
     "our own PCD reader", "cloud"),
    ("integers.pcd", lambda tmp, cube: pcd(type_="I I I", width=8, body="".join(
        f"{int(x)} {int(y)} {int(z)}\n" for x, y, z in cube[0])), "Open3D", "cube vertices"),
    ("points.xyz", lambda tmp, cube: saved_geometry(tmp, tervalon.PointCloud(CLOUD), "xyz"), "our own XYZ reader",
     "cloud"),
    ("mesh.stl", lambda tmp, cube: saved_geometry(tmp, tervalon.Mesh(*cube), "stl"), "our own STL reader", "cube"),
    ("coloured.stl", lambda tmp, cube: coloured_stl(saved_geometry(tmp, tervalon.Mesh(*cube), "stl")), "Open3D",
     "cube"),
    ("mesh.obj", lambda tmp, cube: saved_geometry(tmp, tervalon.Mesh(*cube), "obj"), "our own OBJ reader", "cube"),
])
def test_each_geometry_file_says_which_reader_read_it(tmp_path, facility, restore_log_level, cube, name, make,
                                                      reader, truth):
    content = make(tmp_path, cube)
    path = tmp_path / name
    path.write_bytes(content)
    tervalon.set_log_level(1)
    facility.capture_log(True)
    loaded = tervalon.io.load(path)
    reports = [text for level, text in facility.captured_log() if level == 1 and ": read by " in text]
    assert reports == [f"{path}: read by {reader}"]
    assert len(loaded) == 1
    data = loaded[0]
    if truth == "cube":
        assert type(data) is tervalon.Mesh and triangles(data) == triangles(tervalon.Mesh(*cube))
    elif truth == "cube vertices":
        np.testing.assert_array_equal(data.points, cube[0])
    else:
        assert type(data) is tervalon.PointCloud
        np.testing.assert_allclose(data.points, CLOUD, rtol=0, atol=1e-6 if reader == "Open3D" else 0)


MISREAD_FILES = [  # name, content, reason
    # Open3D completes a point at its z (normal at nz, colour at blue): these loaded with
    # the points, normals or colours it did not complete as the memory held them.
    ("x-only.ply", ply_header("ascii", "x", 3) + b"1\n2\n3\n", "the vertices have x without y and z"),
    ("nx-only.ply", ply_header("ascii", ["x", "y", "z", "nx"], 3) + b"0 0 0 1\n" * 3,
     "the vertices have nx without ny and nz"),
    # ... and gave up with RPly's complaint on stderr and no reason.
    ("z-first.ply", ply_header("ascii", "zxy", 3) + b"0 0 0\n" * 3,
     "the vertex property z comes before x or y; it is read only after them"),
    ("colour.ply", ply_header("ascii", vertices=3)[:-len(b"end_header\n")]
     + b"property uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n" + b"0 0 0 300 0 0\n" * 3,
     'vertex 0 holds "300", which is not a value of type uchar'),
    ("infinite.ply", ply_mesh([("inf", 0, 0), *TRIANGLE[1:]], [[0, 1, 2]]),
     'vertex 0 holds "inf", which is not a value of type float'),
    ("no-vertices.ply", ply_header("ascii", vertices=0), "it holds no vertices"),
    # One value too many per vertex: the vertices after the first were read from the wrong
    # values, and the file loaded.
    ("extra-value.ply", ply_header("ascii", vertices=3) + b"0 0 0 1\n1 0 0 1\n0 1 0 1\n",
     'the file holds more values than its header announces ("1" after the last vertex)'),
    ("no-indices.ply", ply_mesh(TRIANGLE, [[0, 1, 2]]).replace(b"vertex_indices", b"indices"),
     "the faces have no list vertex_indices"),
    ("infinite-double.ply", ply_header("ascii", vertices=1).replace(b"float", b"double") + b"1e400 0 0\n",
     'vertex 0 holds "1e400", which is not a value of type double'),
    ("version.ply", ply_header("ascii", vertices=1).replace(b"1.0", b"2.0") + b"0 0 0\n",
     'the format line "format ascii 2.0" does not name version 1.0'),
    # RPly reads the header as C strings split at blanks: a NUL byte ended the line.
    ("nul.ply", ply_header("ascii", vertices=1).replace(b"end_header", b"comment \0\nend_header") + b"0 0 0\n",
     'the header holds the control character \\x00 in "comment \\x00"'),
    # Open3D gave up on these with the faces lost and no reason.
    ("four-d.off", b"4OFF\n3 1 0\n0 0 0 1\n1 0 0 1\n0 1 0 1\n3 0 1 2\n",
     "4OFF files cannot be read (OFF, COFF, NOFF and CNOFF can)"),
    ("one-line.off", b"OFF 3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n", "the counts must be on the line after OFF"),
    ("colour.off", off_mesh(TRIANGLE, [[0, 1, 2]], "COFF"), "vertex 0 has 3 values; a vertex of a COFF file has 7"),
    ("normal.off", off_mesh([(0, 0, 0, "nan", 0, 1), (1, 0, 0, 0, 0, 1), (0, 1, 0, 0, 0, 1)], [[0, 1, 2]], "NOFF"),
     "vertex 0 has the value nan; only finite numbers can be read"),
    ("no-vertices.off", b"OFF\n0 0 0\n", "it holds no vertices"),
    # Open3D stopped after the announced faces and dropped the others.
    ("long.off", off_mesh(TRIANGLE, [[0, 1, 2], [2, 1, 0]]).replace(b"3 2 0", b"3 1 0", 1),
     "the file holds more than the 3 vertices and 1 face its header announces"),
    # Splitting one face of 20 000 vertices into triangles took seconds, of a million hours.
    ("polygon.ply", ply_mesh(*polygon(20000)), TOO_LARGE_POLYGON),
    ("polygon.off", off_mesh(*polygon(20000)), TOO_LARGE_POLYGON),
]


@pytest.mark.parametrize("name, content, reason", MISREAD_FILES, ids=[name for name, _, _ in MISREAD_FILES])
def test_ply_and_off_files_open3d_misreads_are_refused_with_the_reason(tmp_path, capfd, name, content, reason):
    path = tmp_path / name
    path.write_bytes(content)
    with pytest.raises(tervalon.IOError, match=re.escape(f"{name}: {reason}")):
        tervalon.io.load(path)
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("name, content", [
    ("star.ply", ply_mesh(*polygon(20, (1.0, 0.5)))),
    ("star.off", off_mesh(*polygon(20, (1.0, 0.5)))),
    # All its vertices on a line.
    ("line.off", off_mesh([(0, 0, 0), (1, 0, 0), (2, 0, 0), (3, 0, 0)], [[0, 1, 2, 3]])),
], ids=["star.ply", "star.off", "line.off"])
def test_faces_open3d_cannot_split_are_refused(tmp_path, name, content):
    # Open3D splits a concave polygon such as this star only at times; the PLY mesh whose face
    # it gave up on loaded as a point cloud of its vertices.
    path = tmp_path / name
    path.write_bytes(content)
    with pytest.raises(tervalon.IOError, match=f"{name}: its faces could not be split into triangles"):
        tervalon.io.load(path)


@pytest.mark.parametrize("content, reason", [
    # Open3D skips every line that does not begin with three numbers: these lost a point.
    (b"1 2 3\n4 5\n", "line 2 holds 2 numbers; a point has three"),
    (b"1 2 3\n4 x 6\n7 8 9\n", 'line 2 holds "x", not a number'),
    (b"1,2,3\n", 'line 1 holds "1,2,3", not a number'),
    (b"1 2 \x00\xff\n", 'line 1 holds "\\x00\\xff", not a number'),
    # Cut to its first number, a point reads as the count of a scan, which announces points
    # that do not follow.
    (b"1 2 3\n4\n", "line 2 holds 1 number; a point has three, and as the count of the scan after it it "
                    "announces 4 points where 0 follow"),
    (b"1\n1 2 3\n2\n4 5 6\n", "line 3 holds 1 number; a point has three, and as the count of the scan after "
                               "it it announces 2 points where 1 follow"),
], ids=["cut", "damaged", "commas", "binary", "cut-to-one-number", "scan-count"])
def test_xyz_line_that_is_not_a_point_is_refused(tmp_path, content, reason):
    path = tmp_path / "damaged.xyz"
    path.write_bytes(content)
    with pytest.raises(tervalon.IOError, match=re.escape(f"damaged.xyz: {reason}")):
        tervalon.io.load(path)
    # A line of column names, other text before the points or a first line with the point
    # count is no point; values after the third are not read.
    for header in [b"X Y Z\n", b"2\n", b"3D scan of a part\n-----\n"]:
        path.write_bytes(header + b"1 2 3 0.5 0.5 0.5\n4 5 6 0.5 0.5 0.5\n")
        np.testing.assert_array_equal(load_one(path, tervalon.PointCloud).points, [[1, 2, 3], [4, 5, 6]])


@pytest.mark.parametrize("content", [
    # A PTS file opens each of its scans with its count (here of points with an intensity
    # and a colour); a scanner may write lines of text before the first.
    b"2\n1 2 3 9 255 0 0\n4 5 6 9 255 0 0\n1\n7 8 9 9 255 0 0\n",
    b"// scanner export\r\n2\r\n1 2 3\r\n4 5 6\r\n1\r\n7 8 9\r\n",
    # Points with a descriptor of 200 values: Open3D's reader gave up on a whole file with a
    # line of more than 1 KB.
    b"".join(b"%d %d %d " % tuple(p) + b"0.125 " * 200 + b"\n" for p in [(1, 2, 3), (4, 5, 6), (7, 8, 9)]),
], ids=["scans", "text-before-the-count", "long-lines"])
def test_xyz_file_of_several_scans_loads_every_point(tmp_path, content):
    path = tmp_path / "scans.xyz"
    path.write_bytes(content)
    np.testing.assert_array_equal(load_one(path, tervalon.PointCloud).points, [[1, 2, 3], [4, 5, 6], [7, 8, 9]])


@pytest.mark.parametrize("name, whole", [
    ("cloud.ply", ply_header("ascii", vertices=3) + b"0 0 0\n1 0 0\n0 1 0.25\n"),
    ("mesh.off", b"OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n"),
    ("cloud.xyz", b"0 0 0\n1 0 0\n0 1 0.25\n"),
    ("mesh.obj", b"v 0 0 0\nv 1 0 0\nv 0 1 0.25\nf 1 2 3\n"),
    # Values of one digit each: the last one needs no separator after it.
    ("digits.ply", ply_header("ascii", vertices=3) + b"0 0 0\n1 0 0\n0 1 2\n"),
], ids=["ply", "off", "xyz", "obj", "ply-of-digits"])
def test_text_file_without_its_last_line_break_loads_with_a_warning(tmp_path, capfd, name, whole):
    # The writer ends every file with a line break: without it the last number may be cut.
    # The warning is logged and issued where load was called.
    path = tmp_path / name
    message = f"{path} does not end with a line break: its last number may be cut short"
    for content, warned in [(whole, False), (whole[:-1], True)]:
        path.write_bytes(content)
        with warnings.catch_warnings(record=True) as issued:
            warnings.simplefilter("always")
            data = tervalon.io.load(path)[0]
        assert (data.num_vertices if isinstance(data, tervalon.Mesh) else len(data.points)) == 3
        seen = [(w.category, str(w.message), w.filename) for w in issued]
        assert seen == ([(tervalon.InputWarning, message, __file__)] if warned else [])
        err = capfd.readouterr().err
        assert (f"[Warning] DataIO: {message}" in err) == warned, err


def test_tvl_image_whose_byte_count_wraps_around_is_refused(tmp_path):
    # 2^30 x 2^30 pixels of four doubles make 2^65 bytes, 0 once wrapped: the file held the
    # 0 bytes it announced, and loading it crashed the interpreter. It loads in a child
    # process, so that a regression fails instead of ending the test run.
    identity = struct.pack("<16d", *np.eye(4).ravel())
    image = (b"\x01" + struct.pack("<5i", 0x140A, 1 << 30, 1 << 30, 1, 4) + struct.pack("<3d", 1, 1, 1) + b"\x00"
             + struct.pack("<Q", 0) + identity)
    image_set = struct.pack("<Q", 0) + identity + struct.pack("<IIiI", 0, 0, 0, 1) + image
    path = tmp_path / "wrapped.tvl"
    path.write_bytes(b"\x89TVL\r\n\x1a\n" + struct.pack("<III", 1, 1, 1) + image_set)
    script = ("import sys, tervalon\ntry:\n    tervalon.io.load(sys.argv[1])\n"
              "except tervalon.IOError as e:\n    print(e)\n")
    run = subprocess.run([sys.executable, "-c", script, str(path)], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    reason = f"Could not read tvl file {path}: an image header is damaged (image too large"
    assert run.stdout.startswith(reason), run.stdout


def tvl_of_one_image(spacing, pixel_type=0x1401, width=2, height=2, pixels=None):
    """A tvl file of one unnamed image set of one grey image of the given spacing."""
    identity = struct.pack("<16d", *np.eye(4).ravel())
    pixels = bytes(range(width * height)) if pixels is None else pixels
    image = (b"\x01" + struct.pack("<5i", pixel_type, width, height, 1, 1) + struct.pack("<3d", *spacing) + b"\x00"
             + struct.pack("<Q", width * height) + pixels + identity)
    image_set = struct.pack("<Q", 0) + identity + struct.pack("<IIiI", 0, 0, 0, 1) + image
    return b"\x89TVL\r\n\x1a\n" + struct.pack("<III", 1, 1, 1) + image_set


@pytest.mark.parametrize("spacing, shown", [
    ((np.nan, 1, 1), "(nan, 1, 1)"), ((1, 0, 1), "(1, 0, 1)"), ((1, 1, -0.5), "(1, 1, -0.5)"),
    ((np.inf, 1, 1), "(inf, 1, 1)"),
], ids=["nan", "zero", "negative", "infinite"])
def test_tvl_image_of_a_spacing_no_setter_takes_is_refused(tmp_path, spacing, shown):
    # It loaded as it was, and every length derived from its pixels came out NaN, infinite or
    # of the wrong sign.
    path = tmp_path / "spacing.tvl"
    path.write_bytes(tvl_of_one_image(spacing))
    with pytest.raises(tervalon.IOError) as caught:
        tervalon.io.load(path)
    assert str(caught.value) == (f"Could not read tvl file {path}: the spacing of image 0 of an unnamed image set "
                                 f"must be three positive finite numbers, got {shown}")
    path.write_bytes(tvl_of_one_image((0.5, 0.25, 2.0)))
    np.testing.assert_array_equal(load_one(path, tervalon.SharedImageSet).spacing, [0.5, 0.25, 2.0])


# ---- files that are not regular files ---------------------------------------------------

# A FIFO blocks whoever opens it until a writer comes: every load runs in a child process
# with a time limit, so that a regression fails instead of hanging the suite.
_LOAD_IN_CHILD = """
import sys
import zlib
import tervalon
for path in sys.argv[1:]:
    sys.stderr.write("@@case\\n")
    sys.stderr.flush()
    try:
        mesh = tervalon.io.load(path)[0]
        print("loaded", mesh.num_vertices, mesh.num_faces, flush=True)
    except tervalon.IOError as error:
        print("IOError", str(error).replace("\\n", " "), flush=True)
"""


def load_in_child(paths):
    run = subprocess.run([sys.executable, "-c", _LOAD_IN_CHILD, *map(str, paths)], capture_output=True,
                         text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    return list(zip(run.stdout.splitlines(), run.stderr.split("@@case\n")[1:]))


def test_special_files_as_the_main_path_are_named_as_such(tmp_path):
    os.mkfifo(tmp_path / "fifo.ply")
    os.mkfifo(tmp_path / "fifo.tvl")
    os.mkdir(tmp_path / "folder.png")
    paths = [tmp_path / "fifo.ply", tmp_path / "fifo.tvl", tmp_path / "folder.png", tmp_path / "missing.ply"]
    results = [out for out, _ in load_in_child(paths)]
    assert results[:3] == [f"IOError Could not read '{p}': it is not a regular file" for p in paths[:3]]
    assert results[3] == f"IOError File not found: '{paths[3]}'"


OBJ_WITH_TEXTURE = "mtllib {library}\nusemtl skin\nv 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 0 1\nf 1/1 2/2 3/3\n"


def test_files_an_obj_names_are_read_only_when_regular(tmp_path):
    # mtllib /dev/zero read without bound; a FIFO as material or texture blocked for ever.
    # Each is skipped with a warning, and the geometry loads.
    os.mkfifo(tmp_path / "fifo.mtl")
    os.mkfifo(tmp_path / "fifo.png")
    os.mkdir(tmp_path / "folder.mtl")
    with open(tmp_path / "huge.mtl", "wb") as huge:
        huge.truncate((64 << 20) + 1)  # sparse: takes no room on the disk
    cases = [  # material library, its texture, the file skipped, why
        ("/dev/zero", None, "/dev/zero", "it is not a regular file"),
        ("fifo.mtl", None, "fifo.mtl", "it is not a regular file"),
        ("folder.mtl", None, "folder.mtl", "it is not a regular file"),
        ("missing.mtl", None, "missing.mtl", "No such file or directory"),
        ("huge.mtl", None, "huge.mtl", "it is larger than 64 MB"),
        ("fifo-texture.mtl", "fifo.png", "fifo.png", "it is not a regular file"),
        ("zero-texture.mtl", "/dev/zero", "/dev/zero", "it is not a regular file"),
    ]
    paths = []
    for k, (library, texture, _, _) in enumerate(cases):
        if texture:
            (tmp_path / library).write_text(f"newmtl skin\nmap_Kd {texture}\n")
        paths.append(tmp_path / f"mesh{k}.obj")
        paths[-1].write_text(OBJ_WITH_TEXTURE.format(library=library))
    for path, (out, err), (_, _, named, reason) in zip(paths, load_in_child(paths), cases):
        assert out == "loaded 3 1", (named, out)
        assert f"{path}: skipped the file {named} it names: {reason}" in err, err


def tvl_of_one_image_with_component(kind, xml):
    """tvl_of_one_image with a data component of the given kind on the image set."""
    identity = struct.pack("<16d", *np.eye(4).ravel())
    image = (b"\x01" + struct.pack("<5i", 0x1401, 2, 2, 1, 1) + struct.pack("<3d", 1, 1, 1) + b"\x00"
             + struct.pack("<Q", 4) + bytes(range(4)) + identity)
    component = struct.pack("<Q", len(kind)) + kind + struct.pack("<Q", len(xml)) + xml
    image_set = struct.pack("<Q", 0) + identity + struct.pack("<I", 1) + component + struct.pack("<IiI", 0, 0, 1)
    return b"\x89TVL\r\n\x1a\n" + struct.pack("<III", 1, 1, 1) + image_set + image


TVL_OF_OTHER_COMPONENT = tvl_of_one_image_with_component(b"OtherComponent", b"<properties/>")


@pytest.mark.parametrize("name, content, unused, damaged", [
    # The component comes before the image, which is cut short in the damaged file.
    ("other.tvl", TVL_OF_OTHER_COMPONENT, "skipped a data component of unknown kind 'OtherComponent'",
     TVL_OF_OTHER_COMPONENT[:-3]),
    ("mesh.obj", OBJ_WITH_TEXTURE.format(library="missing.mtl").encode(),
     "skipped the file missing.mtl it names: No such file or directory", None),
], ids=["tvl", "obj"])
def test_a_file_of_which_a_part_goes_unused_loads_with_a_warning(tmp_path, name, content, unused, damaged):
    path = tmp_path / name
    path.write_bytes(content)
    with pytest.warns(tervalon.InputWarning, match=f"^{re.escape(f'{path}: {unused}')}$"):
        assert len(tervalon.io.load(path)) == 1
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", tervalon.InputWarning)
        assert len(tervalon.io.load(path)) == 1
    # A warning made an error (-W error, as here) is raised in place of the loaded data.
    with pytest.raises(tervalon.InputWarning, match=re.escape(unused)):
        tervalon.io.load(path)
    if damaged is None:
        return
    # A load that fails after the warning raises its own error, and the warning is issued too.
    path.write_bytes(damaged)
    with pytest.warns(tervalon.InputWarning, match=re.escape(unused)), pytest.raises(tervalon.IOError):
        tervalon.io.load(path)
    with pytest.raises(tervalon.IOError):
        tervalon.io.load(path)


# --- image files cut short: OpenCV read what was left and reported success -----------------

def saved_jpeg(tmp_path, rgb_image):
    path = tmp_path / "whole.jpg"
    tervalon.io.save(tervalon.SharedImageSet(rgb_image), path)
    return path.read_bytes()


def with_thumbnail(data):
    """An APP1 segment after the start marker holding a small JPEG, end marker included, as
    cameras store their preview."""
    thumbnail = b"Exif\0\0\xff\xd8\xff\xdb\x00\x04\x00\x00\xff\xd9"
    return data[:2] + b"\xff\xe1" + (len(thumbnail) + 2).to_bytes(2, "big") + thumbnail + data[2:]


@pytest.mark.parametrize("cut", [
    lambda data: data[:-2],
    lambda data: data[:-40],
    lambda data: data[:(data.index(b"\xff\xda") + len(data)) // 2],
    lambda data: with_thumbnail(data)[:-40],
], ids=["end-marker", "last-rows", "half-the-scan", "after-a-thumbnail"])
def test_jpeg_cut_short_is_refused(tmp_path, rgb_image, cut):
    # libjpeg fills the rows it does not find with grey and only prints a warning.
    path = tmp_path / "cut.jpg"
    path.write_bytes(cut(saved_jpeg(tmp_path, rgb_image)))
    with pytest.raises(tervalon.IOError, match="cut.jpg: it ends before its end-of-image marker"):
        tervalon.io.load(path)


def flip_scan_bytes(data, step):
    """Every ``step``-th byte of the scan's coded data changed, markers and stuffed bytes kept."""
    data = bytearray(data)
    for i in range(data.index(b"\xff\xda") + 40, len(data) - 10, step):
        if data[i] != 0xFF and data[i - 1] != 0xFF:
            data[i] ^= 0x5A
    return bytes(data)


def scan_start(data):
    return data.index(b"\xff\xda") + 30


def with_segment_length(data, marker, length):
    at = data.index(marker) + 2
    return data[:at] + struct.pack(">H", length) + data[at + 2:]


@pytest.mark.parametrize("damage, found", [
    (lambda data: flip_scan_bytes(data, 7), "Corrupt JPEG data"),
    (lambda data: data[:scan_start(data)] + data[scan_start(data) + 100:], "Corrupt JPEG data"),
    (lambda data: data[:scan_start(data)] + bytes(100) + data[scan_start(data) + 100:], "Corrupt JPEG data"),
    # OpenCV's libjpeg printed its warnings about the segments before giving up on the file.
    (lambda data: with_segment_length(data, b"\xff\xc4", 1), "Bogus marker length"),
], ids=["changed-bytes", "lost-bytes", "zeroed-bytes", "segment-length"])
def test_jpeg_with_damaged_coded_data_is_refused_and_nothing_printed(tmp_path, capfd, rgb_image, damage, found):
    # libjpeg decoded what it could, printed "Corrupt JPEG data" and reported success.
    path = tmp_path / "damaged.jpg"
    path.write_bytes(damage(saved_jpeg(tmp_path, rgb_image)))
    with pytest.raises(tervalon.IOError, match="damaged.jpg: its compressed image data are damaged "
                                               rf"\(the JPEG decoder found: {found}"):
        tervalon.io.load(path)
    assert capfd.readouterr() == ("", "")


def with_stray_bytes_before_the_scan(data):
    scan = data.index(b"\xff\xda")
    return data[:scan] + b"\x00\x17" + data[scan:]


def with_jfif_revision(data, major):
    assert data[2:4] == b"\xff\xe0" and data[6:11] == b"JFIF\0"
    return data[:11] + bytes([major]) + data[12:]


def with_adobe_transform_in_place_of_jfif(data, transform):
    """The JFIF segment replaced by an Adobe one, as Adobe's software writes them."""
    assert data[2:4] == b"\xff\xe0"
    jfif_end = 4 + int.from_bytes(data[4:6], "big")
    adobe = b"Adobe\x00\x64\x00\x00\x00\x00" + bytes([transform])
    return data[:2] + b"\xff\xee" + (len(adobe) + 2).to_bytes(2, "big") + adobe + data[jfif_end:]


@pytest.mark.parametrize("edit", [
    with_stray_bytes_before_the_scan,
    lambda data: with_jfif_revision(data, 2),
    lambda data: with_adobe_transform_in_place_of_jfif(data, 7),
], ids=["stray-bytes-before-a-marker", "unknown-jfif-revision", "unknown-adobe-transform"])
def test_jpeg_with_a_warning_about_whole_pixels_loads_them_quietly(tmp_path, capfd, rgb_image, edit):
    # Some cameras write stray bytes, and some writers header fields libjpeg does not know:
    # it warns and reads past them, and the pixels are whole. The loader keeps the warning.
    path = tmp_path / "warned.jpg"
    path.write_bytes(edit(saved_jpeg(tmp_path, rgb_image)))
    expected = load_one(tmp_path / "whole.jpg", tervalon.SharedImageSet).numpy()
    np.testing.assert_array_equal(load_one(path, tervalon.SharedImageSet).numpy(), expected)
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize("edit", [with_thumbnail, lambda data: data + bytes(30) + b"\xff\xd8 not image data"],
                         ids=["thumbnail", "bytes-after-the-end"])
def test_whole_jpeg_with_a_thumbnail_or_trailing_bytes_loads(tmp_path, rgb_image, edit):
    data = saved_jpeg(tmp_path, rgb_image)
    path = tmp_path / "edited.jpg"
    path.write_bytes(edit(data))
    expected = load_one(tmp_path / "whole.jpg", tervalon.SharedImageSet).numpy()
    np.testing.assert_array_equal(load_one(path, tervalon.SharedImageSet).numpy(), expected)


def tiff_bytes(pages, big=False, little=True, tiles=False, extra=()):
    """An uncompressed 8-bit grey TIFF (classic or BigTIFF, either byte order, strips of one
    row or 16x16 tiles), each page's directory before its pixels; `extra` adds entries
    (tag, type, [values]) whose values fit in the entry to every directory."""
    order = "<" if little else ">"
    word, table_type, entry_size, count_word = ("Q", 16, 20, "Q") if big else ("I", 4, 12, "H")
    size = struct.calcsize(word)
    out = bytearray(b"II" if little else b"MM") + struct.pack(order + "H", 43 if big else 42)
    if big:
        out += struct.pack(order + "HH", 8, 0)
    link = len(out)
    out += struct.pack(order + word, 0)
    for page in pages:
        height, width = page.shape
        if tiles:
            chunks = [page[y:y + 16, x:x + 16].tobytes() for y in range(0, height, 16) for x in range(0, width, 16)]
            layout, tables = [(322, 3, [16]), (323, 3, [16])], (324, 325)
        else:
            chunks = [page[y].tobytes() for y in range(height)]
            layout, tables = [(278, 3, [1])], (273, 279)
        fixed = [(256, 4, [width]), (257, 4, [height]), (258, 3, [8]), (259, 3, [1]), (262, 3, [1]),
                 (277, 3, [1]), (284, 3, [1])] + layout + list(extra)
        entries = len(fixed) + 2
        struct.pack_into(order + word, out, link, len(out))
        table_at = len(out) + struct.calcsize(count_word) + entries * entry_size + size
        data_at = table_at + 2 * len(chunks) * size
        starts = list(np.cumsum([data_at] + [len(c) for c in chunks[:-1]]))
        values = {tables[0]: (starts, table_at), tables[1]: ([len(c) for c in chunks], table_at + len(chunks) * size)}
        out += struct.pack(order + count_word, entries)
        for tag, kind, numbers in sorted(fixed + [(tag, table_type, values[tag][0]) for tag in tables]):
            field = bytearray(size)
            item = {3: "H", 4: "I", 16: "Q"}[kind]
            if len(numbers) * struct.calcsize(item) <= size:
                struct.pack_into(order + item * len(numbers), field, 0, *map(int, numbers))
            else:
                struct.pack_into(order + word, field, 0, values[tag][1])
            out += struct.pack(order + "HH", tag, kind) + struct.pack(order + word, len(numbers)) + field
        link = len(out)
        out += struct.pack(order + word, 0)
        for tag in tables:
            out += struct.pack(order + word * len(chunks), *map(int, values[tag][0]))
        out += b"".join(chunks)
    return bytes(out)


@pytest.mark.parametrize("big, little, tiles", [(False, True, False), (False, False, True), (True, True, True),
                                                (True, False, False)],
                         ids=["classic-strips", "big-endian-tiles", "bigtiff-tiles", "bigtiff-big-endian-strips"])
def test_multi_page_tiff_whose_last_page_is_cut_is_refused(tmp_path, big, little, tiles):
    # The pages before the one cut off came back as the whole file.
    pages = np.random.default_rng(7).integers(0, 256, (3, 32, 48), dtype=np.uint8)
    data = tiff_bytes(pages, big, little, tiles)
    whole = tmp_path / "whole.tif"
    whole.write_bytes(data)
    np.testing.assert_array_equal(load_one(whole, tervalon.SharedImageSet).numpy()[..., 0], pages)
    cut = tmp_path / "cut.tif"
    cut.write_bytes(data[:-100])
    with pytest.raises(tervalon.IOError, match=f"cut.tif: a {'tile' if tiles else 'strip'} of page 3 lies beyond its end"):
        tervalon.io.load(cut)


def tiff_directory_links(data):
    """The offsets of the next-page links of a classic little-endian TIFF, page by page."""
    links, directory = [], struct.unpack_from("<I", data, 4)[0]
    while directory:
        links.append(directory + 2 + 12 * struct.unpack_from("<H", data, directory)[0])
        directory = struct.unpack_from("<I", data, links[-1])[0]
    return links


@pytest.mark.parametrize("last, back_to", [(1, 1), (3, 1), (3, 2), (2, 1)],
                         ids=["first-to-itself", "last-to-first", "last-to-second", "second-to-first"])
def test_tiff_whose_page_chain_loops_is_refused(tmp_path, last, back_to):
    # libtiff stops at a page it has seen, and the pages before came back as the whole file.
    pages = np.random.default_rng(8).integers(0, 256, (3, 16, 24), dtype=np.uint8)
    data = bytearray(tiff_bytes(pages))
    links = tiff_directory_links(data)
    directories = [struct.unpack_from("<I", data, 4)[0]] + [struct.unpack_from("<I", data, link)[0] for link in links[:-1]]
    struct.pack_into("<I", data, links[last - 1], directories[back_to - 1])
    path = tmp_path / "loop.tif"
    path.write_bytes(data)
    with pytest.raises(tervalon.IOError, match=f"loop.tif: page {last} links back to page {back_to} "
                                               r"\(the file is damaged\)"):
        tervalon.io.load(path)


@pytest.mark.parametrize("extra", [[(296, 3, [0])], [(274, 3, [0])], [(296, 3, [9])]],
                         ids=["resolution-unit-0", "orientation-0", "resolution-unit-9"])
@pytest.mark.parametrize("tiles", [False, True], ids=["strips", "tiles"])
def test_tiff_with_a_tag_value_libtiff_ignores_loads_quietly(tmp_path, capfd, extra, tiles):
    # Scanners and older software write such values; libtiff complains, ignores the tag and
    # reads the page whole, as OpenCV's reader did.
    pages = np.random.default_rng(3).integers(0, 256, (2, 32, 48), dtype=np.uint8)
    path = tmp_path / "tagged.tif"
    path.write_bytes(tiff_bytes(pages, tiles=tiles, extra=extra))
    np.testing.assert_array_equal(load_one(path, tervalon.SharedImageSet).numpy()[..., 0], pages)
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize("keep", [0.95, 0.7, 0.45], ids=["third-page", "second-page", "first-page"])
def test_saved_multi_page_tiff_cut_short_is_refused(tmp_path, float_image, keep):
    # Here each page's directory follows its pixels, so the cut takes the directory away.
    path = tmp_path / "pages.tif"
    tervalon.io.save(tervalon.SharedImageSet(np.stack([float_image, -float_image, 2 * float_image]),
                                             channels_last=False), path)
    data = path.read_bytes()
    path.write_bytes(data[:int(len(data) * keep)])
    with pytest.raises(tervalon.IOError, match=r"pages.tif: page \d lies beyond its end"):
        tervalon.io.load(path)



def single_strip_tiff(page, declared):
    """An uncompressed 8-bit grey TIFF page whose one strip declares `declared` bytes, as
    some writers fill in a size they do not know."""
    height, width = page.shape
    entries = [(256, 4, width), (257, 4, height), (258, 3, 8), (259, 3, 1), (262, 3, 1), (273, 4, None),
               (277, 3, 1), (278, 4, height), (279, 4, declared)]
    data_at = 8 + 2 + 12 * len(entries) + 4
    out = b"II*\0" + struct.pack("<IH", 8, len(entries))
    for tag, kind, value in entries:
        value = data_at if value is None else value
        field = struct.pack("<HH", value, 0) if kind == 3 else struct.pack("<I", value)
        out += struct.pack("<HHI", tag, kind, 1) + field
    return out + struct.pack("<I", 0) + page.tobytes()


@pytest.mark.parametrize("declared, keep, loads", [
    (2, 0, True), (1, 1, True), (1, -5, False), (0.5, -5, False),
], ids=["twice-the-pixels", "one-byte-more", "pixels-cut", "half-declared-pixels-cut"])
def test_single_strip_tiff_is_judged_by_its_pixels(tmp_path, declared, keep, loads):
    # libtiff reads such a strip by the size of its pixels when the declared size reaches past
    # the end (or falls short), so a whole image declared too large was refused as cut short.
    page = np.random.default_rng(3).integers(0, 256, (30, 40), dtype=np.uint8)
    data = single_strip_tiff(page, int(page.size * declared) + (keep if keep > 0 else 0))
    path = tmp_path / "strip.tif"
    path.write_bytes(data[:len(data) + keep] if keep < 0 else data)
    if loads:
        np.testing.assert_array_equal(load_one(path, tervalon.SharedImageSet).numpy()[0, ..., 0], page)
    else:
        with pytest.raises(tervalon.IOError, match="strip.tif: a strip of page 1 lies beyond its end"):
            tervalon.io.load(path)


SQUARE = np.array([[[0, 0, 0], [1, 0, 0], [0, 1, 0]], [[1, 0, 0], [1, 1, 0], [0, 1, 0]]], np.float64)


def ascii_stl(triangles=SQUARE, name=b"square", normals=None, number=b"%g"):
    normals = np.tile([0, 0, 1], (len(triangles), 1)) if normals is None else normals
    line = b" ".join([number] * 3)
    facets = b"".join(b"facet normal " + line % tuple(n) + b"\n outer loop\n"
                      + b"".join(b"  vertex " + line % tuple(v) + b"\n" for v in t)
                      + b" endloop\nendfacet\n" for t, n in zip(triangles, normals))
    return b"solid " + name + b"\n" + facets + b"endsolid " + name + b"\n"


def binary_stl(triangles=SQUARE, header=b"solid, as some exporters begin a binary file", normals=None, attribute=0):
    normals = np.tile([0, 0, 1], (len(triangles), 1)) if normals is None else normals
    rows = b"".join(struct.pack("<12fH", *n, *t.ravel(), attribute) for t, n in zip(triangles, normals))
    return header.ljust(80, b" ") + struct.pack("<I", len(triangles)) + rows


@pytest.mark.parametrize("content", [ascii_stl(), ascii_stl().replace(b"\n", b"\r\n"), binary_stl(),
                                     b"\xef\xbb\xbf" + ascii_stl(), ascii_stl().replace(b"\n", b"\r")],
                         ids=["ascii", "ascii-crlf", "binary-with-solid-header", "ascii-with-byte-order-mark",
                              "ascii-cr-line-ends"])
def test_stl_files_load(tmp_path, content):
    # Every ASCII STL file was refused: its text, read as a binary header, announced hundreds
    # of millions of triangles. Open3D reads a file that starts with a UTF-8 byte order mark
    # (as Windows editors write) or ends its lines with a carriage return alone (old Mac tools).
    path = tmp_path / "square.stl"
    path.write_bytes(content)
    mesh = load_one(path, tervalon.Mesh)
    np.testing.assert_allclose(mesh.vertices[mesh.faces], SQUARE)


@pytest.mark.parametrize("content, reason", [
    (ascii_stl()[:-30], "the file ends before its endsolid line"),
    (ascii_stl().replace(b"vertex 1 1 0", b"vertex 1 1"), "line 12 is not a vertex of three coordinates"),
    (ascii_stl().replace(b"  vertex 1 1 0\n", b""), "facet 1 has 2 vertices, not three"),
    # Open3D took three vertices per facet: the fourth began the next facet.
    (ascii_stl().replace(b"  vertex 1 1 0\n", b"", 1).replace(b"0 1 0\n", b"0 1 0\n  vertex 1 1 0\n", 1),
     "facet 0 has 4 vertices, not three"),
    (ascii_stl([]), "it holds no facets"),
    (ascii_stl().replace(b"vertex 1 0 0", b"vertex 1 nan 0", 1), "line 5 has the coordinate nan; only finite"),
    (ascii_stl().replace(b"\n", b"\r")[:-30], "the file ends before its endsolid line"),
    (ascii_stl().replace(b"\n", b"\r").replace(b"vertex 1 1 0", b"vertex 1 1"),
     "line 12 is not a vertex of three coordinates"),
], ids=["cut", "two-coordinates", "missing-vertex", "four-and-two-vertices", "empty", "not-finite",
        "cut-cr-line-ends", "two-coordinates-cr-line-ends"])
def test_damaged_ascii_stl_is_refused(tmp_path, content, reason):
    path = tmp_path / "damaged.stl"
    path.write_bytes(content)
    with pytest.raises(tervalon.IOError, match=f"damaged.stl: {reason}"):
        tervalon.io.load(path)


@pytest.mark.parametrize("content, reason", [
    # Open3D merges equal vertices through comparisons that a NaN upsets: this triangle came
    # back as the face (0, 0, 1) of two vertices, without its NaN.
    (binary_stl(np.where(np.arange(9).reshape(1, 3, 3) == 4, np.nan, SQUARE[:1])),
     "triangle 0 has the coordinate nan; only finite numbers can be read"),
    # Open3D refused these without a reason.
    (binary_stl() + b"\0\0", "the file holds 2 bytes more than its header announces"),
    (binary_stl([]), "it holds no triangles"),
], ids=["not-finite", "trailing-bytes", "empty"])
def test_damaged_binary_stl_is_refused(tmp_path, content, reason):
    path = tmp_path / "damaged.stl"
    path.write_bytes(content)
    with pytest.raises(tervalon.IOError, match=f"damaged.stl: {reason}"):
        tervalon.io.load(path)


UP, DOWN = [0, 0, 1], [0, 0, -1]


@pytest.mark.parametrize("make", [binary_stl, ascii_stl], ids=["binary", "ascii"])
@pytest.mark.parametrize("triangles, normals, vertices, faces, vertex_normals", [
    # A corner joins an earlier vertex at its position whose normal is within 1e-5 of its own;
    # the vertex keeps the position and normal of its first corner.
    (SQUARE, [UP, UP], [[0, 0, 0], [1, 0, 0], [0, 1, 0], [1, 1, 0]], [[0, 1, 2], [1, 3, 2]], [UP] * 4),
    (SQUARE, [UP, DOWN], SQUARE.reshape(6, 3), [[0, 1, 2], [3, 4, 5]], [UP] * 3 + [DOWN] * 3),
    (SQUARE, [UP, [0, 5e-6, 1]], [[0, 0, 0], [1, 0, 0], [0, 1, 0], [1, 1, 0]], [[0, 1, 2], [1, 3, 2]],
     [UP] * 3 + [[0, 5e-6, 1]]),
    (SQUARE, [UP, [0, 2e-5, 1]], SQUARE.reshape(6, 3), [[0, 1, 2], [3, 4, 5]], [UP] * 3 + [[0, 2e-5, 1]] * 3),
    # Normals are kept as written: zero, or not of unit length.
    (SQUARE, [[0, 0, 0], [0, 0, 2]], SQUARE.reshape(6, 3), [[0, 1, 2], [3, 4, 5]], [[0, 0, 0]] * 3 + [[0, 0, 2]] * 3),
    # -0 is the position 0.
    (np.where(np.arange(18).reshape(2, 3, 3) == 11, -0.0, SQUARE), [UP, UP], [[0, 0, 0], [1, 0, 0], [0, 1, 0], [1, 1, 0]],
     [[0, 1, 2], [1, 3, 2]], [UP] * 4),
    # A degenerate triangle keeps its three corners.
    (SQUARE[[0, 0]] * [[[1], [1], [1]], [[1], [0], [1]]], [UP, UP], [[0, 0, 0], [1, 0, 0], [0, 1, 0]],
     [[0, 1, 2], [0, 0, 2]], [UP] * 3),
], ids=["shared", "opposite-normals", "normals-5e-6-apart", "normals-2e-5-apart", "zero-and-long-normals",
        "negative-zero", "degenerate"])
def test_stl_corners_join_into_vertices(tmp_path, make, triangles, normals, vertices, faces, vertex_normals):
    path = tmp_path / "joined.stl"
    path.write_bytes(make(np.asarray(triangles, float), normals=np.asarray(normals, float)))
    mesh = load_one(path, tervalon.Mesh)
    np.testing.assert_array_equal(mesh.vertices, vertices)
    assert not np.signbit(mesh.vertices).any()
    np.testing.assert_array_equal(mesh.faces, faces)
    np.testing.assert_allclose(mesh.normals, vertex_normals, rtol=1e-7)
    assert mesh.colors is None


@pytest.mark.parametrize("word, value", [
    ("-3.8879", "-3.8878999"), ("-126.6292", "-126.629196"), ("6.9928", "6.9927998"), ("1.52118e-7", "1.5211799e-07"),
    ("8.41472E-07", "8.4147194e-07"), ("0.5", "0.5"), ("-.25", "-0.25"), ("3.", "3"), ("+2e3", "2000"),
    ("0.12345678901234567890", "0.12345679"),
])
def test_ascii_stl_numbers_are_read_as_open3d_reads_them(tmp_path, word, value):
    # Open3D rounds the digits before and after the point and the power of ten each to single
    # precision: not always the float nearest to the number.
    path = tmp_path / "number.stl"
    path.write_bytes(ascii_stl().replace(b"vertex 1 1 0", b"vertex 1 1 " + word.encode()))
    mesh = load_one(path, tervalon.Mesh)
    assert mesh.vertices[mesh.faces[1, 1], 2] == np.float32(value)


def surface_triangles(rows=12, columns=16):
    """Two triangles per cell of a curved grid, in single precision, and their unit normals."""
    y, x = np.mgrid[0:rows + 1, 0:columns + 1].astype(float)
    grid = np.dstack([x, y, np.sin(x / 5) * np.cos(y / 4)]).astype(np.float32)
    a, b, c, d = grid[:-1, :-1], grid[:-1, 1:], grid[1:, :-1], grid[1:, 1:]
    triangles = np.stack([np.stack([a, b, d], -2), np.stack([a, d, c], -2)], 2).reshape(-1, 3, 3).astype(float)
    normals = np.cross(triangles[:, 1] - triangles[:, 0], triangles[:, 2] - triangles[:, 0])
    return triangles, normals / np.linalg.norm(normals, axis=1, keepdims=True)


def open3d_sphere(folder):
    o3d = pytest.importorskip("open3d")
    sphere = o3d.geometry.TriangleMesh.create_sphere(radius=3.0, resolution=20)
    sphere.compute_vertex_normals()
    path = str(folder / "sphere.stl")
    o3d.io.write_triangle_mesh(path, sphere)
    return pathlib.Path(path).read_bytes()


def with_every_third(normals, change):
    normals = normals.copy()
    change(normals[::3])
    return normals


TRIANGLES, NORMALS = surface_triangles()
TWO_SOLIDS = ascii_stl(TRIANGLES[:4], normals=NORMALS[:4]) + ascii_stl(TRIANGLES[4:8], normals=NORMALS[4:8])


@pytest.mark.parametrize("content", [
    open3d_sphere,
    binary_stl(TRIANGLES, normals=NORMALS),
    binary_stl(TRIANGLES, normals=np.zeros_like(NORMALS)),
    binary_stl(TRIANGLES * [1, 1, 0], normals=np.tile([-0.0, -0.0, 1], (len(TRIANGLES), 1))),
    binary_stl(TRIANGLES, normals=NORMALS, attribute=7),
    binary_stl(TRIANGLES, normals=NORMALS, attribute=0x8123),
    binary_stl(np.where(np.arange(len(TRIANGLES))[:, None, None] % 5 == 0, TRIANGLES[:, :1], TRIANGLES), normals=NORMALS),
    # Flat: neighbours share their normal, and every third is moved to about 1e-5 from it.
    binary_stl(TRIANGLES * [1, 1, 0], normals=with_every_third(np.tile([0.0, 0, 1], (len(TRIANGLES), 1)),
                                                           lambda n: n.__iadd__(5.78e-6))),
    binary_stl(TRIANGLES, normals=with_every_third(NORMALS, lambda n: n.__setitem__((slice(None), 0), np.nan))),
    binary_stl(TRIANGLES, normals=with_every_third(NORMALS, lambda n: n.__setitem__((slice(None), 0), np.inf))),
    binary_stl(np.where(np.arange(TRIANGLES.size).reshape(TRIANGLES.shape) == 45, TRIANGLES + 3e-6, TRIANGLES),
               normals=NORMALS),
    # Open3D merges some of these corners, all within 1e-5 of each other, and not others.
    binary_stl(TRIANGLES * [1e-7, 1e-7, 0], normals=[UP] * len(TRIANGLES)),
    # The same with a stray triangle far away.
    binary_stl(np.concatenate([TRIANGLES * [1e-7, 1e-7, 0], [[[1e3, 0, 0], [1e3, 1, 0], [1e3, 0, 1]]]]),
               normals=[UP] * (len(TRIANGLES) + 1)),
    ascii_stl(TRIANGLES * 1.37, normals=NORMALS, number=b"%.9g"),
    ascii_stl(TRIANGLES * 1.37, normals=NORMALS, number=b"%.6e"),
    ascii_stl(TRIANGLES * 1.37, normals=NORMALS, number=b"%.3f"),
    ascii_stl(TRIANGLES, normals=np.zeros_like(NORMALS), number=b"%.17g").replace(b"\n", b"\r"),
    TWO_SOLIDS,
], ids=["open3d-sphere", "surface", "zero-normals", "flat-negative-zero-normals", "attribute", "colour-attribute",
        "degenerate", "normals-about-1e-5-apart", "nan-normals", "infinite-normals", "positions-3e-6-apart",
        "flat-ten-nanometre-surface", "flat-ten-nanometre-surface-and-stray-triangle", "ascii", "ascii-exponents", "ascii-three-decimals", "ascii-cr-line-ends",
        "ascii-two-solids"])
def test_stl_mesh_is_the_one_open3d_reads(tmp_path, content):
    o3d = pytest.importorskip("open3d")
    path = tmp_path / "mesh.stl"
    path.write_bytes(content(tmp_path) if callable(content) else content)
    expected = o3d.io.read_triangle_mesh(str(path))
    mesh = load_one(path, tervalon.Mesh)
    for ours, theirs in [(mesh.vertices, expected.vertices), (mesh.faces, expected.triangles),
                         (mesh.normals, expected.vertex_normals)]:
        np.testing.assert_array_equal(ours, np.asarray(theirs))
        assert np.array_equal(np.signbit(ours), np.signbit(np.asarray(theirs)))
    if expected.has_vertex_colors():
        np.testing.assert_array_equal(mesh.colors, np.asarray(expected.vertex_colors))
    else:
        assert mesh.colors is None


NOFF_TRIANGLE = off_mesh([(*v, 0, 0, 1) for v in TRIANGLE], [[0, 1, 2]], "NOFF")
PCD_HEADER_LINES = 10  # the lines pcd() writes before the points

# One value more (or less) than the header or the other rows declare, anywhere in a row, moved
# the values after it to the next place: these loaded with an OFF normal of (0, 7, 0) or a
# point's z taken from its colour.
EXTRA_VALUE_FILES = [  # name, content, reason
    ("normal.off", NOFF_TRIANGLE.replace(b"0 0 0 0 0 1", b"0 0 0 0 7 0 1"),
     "line 3: vertex 0 has 7 values; a vertex of a NOFF file has 6"),
    ("plain.off", off_mesh([(0, 0, 0, 5), *TRIANGLE[1:]], [[0, 1, 2]]),
     "line 3: vertex 0 has 4 values; a vertex of a OFF file has 3"),
    ("colour.off", off_mesh([(*v, 255, 0, 0, 255) for v in TRIANGLE[:2]] + [(*TRIANGLE[2], 255, 0, 0, 255, 9)],
                            [[0, 1, 2]], "COFF"),
     "line 5: vertex 2 has 8 values; a vertex of a COFF file has 7"),
    ("face.off", off_mesh(TRIANGLE, [[0, 1, 2, 2]]).replace(b"4 0 1 2 2", b"3 0 1 2 2 1"),
     "line 6: face 0 has 2 values after its 3 vertices; a face's colour has 1, 3 or 4"),
    ("face-colour.off", off_mesh(TRIANGLE, [[0, 1, 2]]).replace(b"3 0 1 2", b"3 0 1 2 255 0 0 255 9"),
     "line 6: face 0 has 5 values after its 3 vertices; a face's colour has 1, 3 or 4"),
    ("more.xyz", b"1 2 3\n4 5 9 6\n7 8 9\n", "line 2 holds 4 values; the point on line 1 holds 3"),
    ("fewer.xyz", b"X Y Z NX NY NZ\n1 2 3 0 0 1\n4 5 0 0 1\n", "line 3 holds 5 values; the point on line 2 holds 6"),
    ("more.pcd", pcd(width=2, body="1 2 9 3\n4 5 6\n"),
     f"line {PCD_HEADER_LINES + 1} holds 4 values; a point of its FIELDS and COUNT has 3"),
    ("normals.pcd", pcd("x y z normal_x normal_y normal_z", "4 4 4 4 4 4", "F F F F F F", "1 1 1 1 1 1", width=2,
                        body="1 2 3 0 0 1\n4 5 6 0 0 7 1\n"),
     f"line {PCD_HEADER_LINES + 2} holds 7 values; a point of its FIELDS and COUNT has 6"),
    ("vertex.stl", ascii_stl().replace(b"vertex 1 1 0", b"vertex 1 1 0 5"), "line 12 is not a vertex of three coordinates"),
    ("normal.stl", ascii_stl().replace(b"facet normal 0 0 1", b"facet normal 0 0 1 5", 1),
     "line 2 is not a facet normal of three numbers"),
    ("short-normal.stl", ascii_stl().replace(b"facet normal 0 0 1", b"facet normal 0 0", 1),
     "line 2 is not a facet normal of three numbers"),
    ("v5.obj", b"v 0 0 0 1 1\nv 1 0 0\nv 0 1 0\nf 1 2 3\n",
     'line 1: "v" holds 5 numbers; it has 3, 4 (with w), 6 (with a colour) or 7'),
    ("v8.obj", b"v 0 0 0\nv 1 0 0 1 1 0 0 0\nv 0 1 0\nf 1 2 3\n", 'line 2: "v" holds 8 numbers; it has at most 7'),
    ("vn.obj", b"v 0 0 0\nv 1 0 0\nv 0 1 0\nvn 0 0 1 1\nf 1//1 2//1 3//1\n",
     'line 4: "vn" holds 4 numbers; it has at most 3'),
    ("vt.obj", b"v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0 0 1\nf 1/1 2/1 3/1\n",
     'line 4: "vt" holds 4 numbers; it has at most 3'),
]


@pytest.mark.parametrize("name, content, reason", EXTRA_VALUE_FILES, ids=[name for name, _, _ in EXTRA_VALUE_FILES])
def test_text_row_with_a_value_more_than_declared_is_refused_by_line(tmp_path, name, content, reason):
    path = tmp_path / name
    path.write_bytes(content)
    with pytest.raises(tervalon.IOError) as caught:
        tervalon.io.load(path)
    assert str(caught.value) == f"Could not read {name.split('.')[1].upper()} file {path}: {reason}"


# What each format allows beyond x y z, read as before: the same triangle (or its three
# points), with the normals and colours the rows hold.
TRIANGLE_COLOURS = [[1, 0, 0], [0, 1, 0], [0, 0, 1]]
LEGITIMATE_VARIANTS = [  # name, content, normals, colours
    ("plain.off", off_mesh(TRIANGLE, [[0, 1, 2]]), None, None),
    ("normals.off", NOFF_TRIANGLE, [[0, 0, 1]] * 3, None),
    ("colours.off", off_mesh([(*v, *np.multiply(c, 255), 255) for v, c in zip(TRIANGLE, TRIANGLE_COLOURS)],
                             [[0, 1, 2]], "COFF"),
     None, TRIANGLE_COLOURS),
    ("colour-index.off", off_mesh(TRIANGLE, [[0, 1, 2]]).replace(b"3 0 1 2", b"3 0 1 2 4"), None, None),
    ("face-rgb.off", off_mesh(TRIANGLE, [[0, 1, 2]]).replace(b"3 0 1 2", b"3 0 1 2 255 0 0"), None, None),
    ("face-rgba.off", off_mesh(TRIANGLE, [[0, 1, 2]]).replace(b"3 0 1 2", b"3 0 1 2 1 0 0 1"), None, None),
    ("xyz.xyz", b"0 0 0\n1 0 0\n0 1 0\n", None, None),
    ("intensity.xyz", b"0 0 0 7\n1 0 0 7\n0 1 0 7\n", None, None),
    ("normals.xyz", b"0 0 0 0 0 1\n1 0 0 0 0 1\n0 1 0 0 0 1\n", None, None),
    ("pts.xyz", b"3\n0 0 0 9 255 0 0\n1 0 0 9 0 255 0\n0 1 0 9 0 0 255\n", None, None),
    ("normals.pcd", pcd("x y z normal_x normal_y normal_z", "4 4 4 4 4 4", "F F F F F F", "1 1 1 1 1 1", width=3,
                        body="".join(f"{x} {y} {z} 0 0 1\n" for x, y, z in TRIANGLE)), [[0, 0, 1]] * 3, None),
    ("w.obj", b"v 0 0 0 1\nv 1 0 0 1\nv 0 1 0 1\nf 1 2 3\n", None, None),
    ("colours.obj", b"".join(b"v %d %d %d %d %d %d\n" % (*v, *c) for v, c in zip(TRIANGLE, TRIANGLE_COLOURS))
     + b"f 1 2 3\n", None, TRIANGLE_COLOURS),
    ("w-colours.obj", b"".join(b"v %d %d %d 1 %d %d %d\n" % (*v, *c) for v, c in zip(TRIANGLE, TRIANGLE_COLOURS))
     + b"f 1 2 3\n", None, TRIANGLE_COLOURS),
    ("normals.obj", b"v 0 0 0\nv 1 0 0\nv 0 1 0\nvn 0 0 1\nvt 0 0 0\nvt 1 0\nvt 0\nf 1/1/1 2/2/1 3/3/1\n",
     [[0, 0, 1]] * 3, None),
]


@pytest.mark.parametrize("name, content, normals, colours", LEGITIMATE_VARIANTS,
                         ids=[name for name, *_ in LEGITIMATE_VARIANTS])
def test_text_rows_with_the_values_their_format_allows_load(tmp_path, name, content, normals, colours):
    path = tmp_path / name
    path.write_bytes(content)
    data = tervalon.io.load(path)[0]
    if isinstance(data, tervalon.Mesh):
        np.testing.assert_array_equal(data.vertices[data.faces], [TRIANGLE])
    else:
        np.testing.assert_array_equal(data.points, TRIANGLE)
    for found, expected in [(data.normals, normals), (data.colors, colours)]:
        if expected is None:
            assert found is None
        else:
            np.testing.assert_allclose(found, expected, rtol=1e-6)


@pytest.mark.parametrize("coordinate", [b"nan", b"-inf", b"1e400"])
def test_off_vertex_that_is_not_finite_is_named(tmp_path, coordinate):
    # Open3D's reader stops at such a vertex; the file was refused as one whose faces could
    # not be split into triangles.
    path = tmp_path / "point.off"
    path.write_bytes(b"OFF\n3 1 0\n0 0 0\n1 " + coordinate + b" 0\n0 1 0\n3 0 1 2\n")
    with pytest.raises(tervalon.IOError, match=f"point.off: vertex 1 has the coordinate {coordinate.decode()}; "
                                               "only finite numbers can be read"):
        tervalon.io.load(path)


@pytest.mark.parametrize("name", ["cube.off", "cube.stl"])
def test_mesh_with_a_vertex_that_is_not_finite_is_not_saved_as_off_or_stl(tmp_path, cube, name):
    # The OFF save succeeded, and its file could not be loaded; the STL save failed as if the
    # disk were full.
    path = tmp_path / name
    tervalon.io.save(tervalon.Mesh(*cube), path)
    before = path.read_bytes()
    vertices = np.array(cube[0], np.float64)
    vertices[2, 1] = np.nan
    with pytest.raises(tervalon.IOError, match=f"{name}: vertex 2 is not finite"):
        tervalon.io.save(tervalon.Mesh(vertices, cube[1]), path)
    assert path.read_bytes() == before


# --- damaged PNG and BMP files: libpng and OpenCV printed their complaint to stderr ---------

def png_chunk(kind, data, crc=None):
    crc = zlib.crc32(kind + data) if crc is None else crc
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", crc)


def png_bytes(rows, colour_type=0, depth=8, interlaced=False, palette=None, compressed=None, chunks=None):
    """A PNG file of filtered ``rows`` (each a bytes object that starts with its filter byte)
    with its header for ``rows`` of the given type; ``compressed`` replaces the image data,
    ``chunks`` edits the list of chunks before they are joined."""
    height = len(rows)
    samples = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour_type]
    width = (len(rows[0]) - 1) * 8 // (depth * samples) if not interlaced else len(rows[0])
    header = struct.pack(">IIBBBBB", width, height, depth, colour_type, 0, 0, int(interlaced))
    parts = [(b"IHDR", header)]
    if palette is not None:
        parts.append((b"PLTE", palette))
    parts.append((b"IDAT", zlib.compress(b"".join(rows)) if compressed is None else compressed))
    parts.append((b"IEND", b""))
    encoded = [png_chunk(kind, data) for kind, data in parts]
    if chunks is not None:
        encoded = chunks(encoded)
    return b"\x89PNG\r\n\x1a\n" + b"".join(encoded)


GREY_ROWS = [bytes([0]) + bytes(range(y * 10, y * 10 + 6)) for y in range(4)]


def test_png_files_written_by_hand_load_with_their_pixels(tmp_path):
    path = tmp_path / "grey.png"
    path.write_bytes(png_bytes(GREY_ROWS))
    np.testing.assert_array_equal(load_one(path, tervalon.SharedImageSet).numpy()[0, ..., 0],
                                  [list(range(y * 10, y * 10 + 6)) for y in range(4)])
    # An interlaced palette image of 5 x 3 one-bit pixels: its seven passes are 1x1, 1x1, none,
    # 1x1, 3x1, 2x2 and 5x1 pixels, each row a filter byte and one byte of pixels.
    passes = [b"\x00\x80", b"\x00\x00", b"\x00\x80", b"\x00\x00", b"\x00\x00\x00\x00", b"\x00\xa8"]
    path = tmp_path / "interlaced.png"
    header = struct.pack(">IIBBBBB", 5, 3, 1, 3, 0, 0, 1)
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) + png_chunk(b"PLTE", b"\x00\x00\x00\xff\xff\xff")
                     + png_chunk(b"IDAT", zlib.compress(b"".join(passes))) + png_chunk(b"IEND", b""))
    np.testing.assert_array_equal(load_one(path, tervalon.SharedImageSet).numpy()[0, ..., 0],
                                  [[255, 0, 255, 0, 0], [255, 0, 255, 0, 255], [0, 0, 0, 0, 0]])


def png_of_type(colour_type, depth, width=7, height=5, interlaced=False, extra=()):
    """A PNG file of noise of the given type and bit depth, its rows filtered in turn with
    each of the five filters; ``extra`` chunks go before the image data."""
    samples = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour_type]
    row_bytes = (width * samples * depth + 7) // 8
    noise = np.random.default_rng(3).integers(0, 256, (height, row_bytes), dtype=np.uint8)
    if interlaced:
        # Any bytes do as filtered rows; the seven passes of the image take this many.
        sizes = [((width - x0 + dx - 1) // dx, (height - y0 + dy - 1) // dy) for x0, y0, dx, dy in
                 [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]]
        raw = b"".join(bytes([y % 5]) + bytes(noise[y % height, :(w * samples * depth + 7) // 8])
                       for w, h in sizes if w > 0 for y in range(h))
    else:
        raw = b"".join(bytes([y % 5]) + bytes(noise[y]) for y in range(height))
    header = struct.pack(">IIBBBBB", width, height, depth, colour_type, 0, 0, int(interlaced))
    chunks = [png_chunk(b"IHDR", header)]
    if colour_type == 3:
        chunks.append(png_chunk(b"PLTE", bytes(i * 37 % 256 for i in range(3 * 2 ** depth))))
    chunks += list(extra)
    chunks += [png_chunk(b"IDAT", zlib.compress(raw)), png_chunk(b"IEND", b"")]
    return b"\x89PNG\r\n\x1a\n" + b"".join(chunks)


@pytest.mark.parametrize("content", [
    png_of_type(0, 8), png_of_type(0, 16), png_of_type(0, 1), png_of_type(0, 2), png_of_type(0, 4),
    png_of_type(2, 8), png_of_type(2, 16), png_of_type(4, 8), png_of_type(4, 16), png_of_type(6, 8),
    png_of_type(6, 16), png_of_type(3, 8), png_of_type(3, 2),
    png_of_type(3, 4, extra=[png_chunk(b"tRNS", bytes([0, 128, 255]))]),
    png_of_type(2, 8, extra=[png_chunk(b"tRNS", struct.pack(">HHH", 1, 2, 3))]),
    png_of_type(0, 16, extra=[png_chunk(b"tRNS", struct.pack(">H", 7))]),
    png_of_type(6, 16, width=19, height=11, interlaced=True), png_of_type(3, 1, width=1, height=1, interlaced=True),
    png_of_type(2, 8, width=1, height=1),
], ids=["grey", "grey16", "grey1", "grey2", "grey4", "rgb", "rgb16", "grey-alpha", "grey-alpha16", "rgba", "rgba16",
        "palette", "palette2", "palette-transparency", "rgb-transparency", "grey16-transparency",
        "interlaced-rgba16", "interlaced-one-pixel", "one-pixel"])
def test_png_pixels_are_the_ones_opencv_reads(tmp_path, content):
    cv2 = pytest.importorskip("cv2")
    path = tmp_path / "typed.png"
    path.write_bytes(content)
    expected = cv2.imread(str(path), cv2.IMREAD_UNCHANGED)
    assert expected is not None
    if expected.ndim == 2:
        expected = expected[..., None]
    elif expected.shape[2] >= 3:
        expected = expected[..., [2, 1, 0, 3][:expected.shape[2]]]
    out = load_one(path, tervalon.SharedImageSet).numpy()[0]
    assert out.dtype == expected.dtype
    np.testing.assert_array_equal(out, expected)


@pytest.mark.parametrize("compression", [5, 7, 8, 32773, 99], ids=["LZW", "JPEG", "Deflate", "PackBits", "unknown"])
def test_tiff_whose_strips_do_not_decode_is_refused_and_nothing_printed(tmp_path, capfd, compression):
    # Plain pixels declared compressed: OpenCV returned whatever the decoder left (or, for
    # JPEG, printed its failure to stderr).
    data = bytearray(tiff_bytes([np.arange(256, dtype=np.uint8).reshape(16, 16)]))
    struct.pack_into("<H", data, data.find(struct.pack("<HHI", 259, 3, 1)) + 8, compression)
    path = tmp_path / "declared.tiff"
    path.write_bytes(bytes(data))
    with pytest.raises(tervalon.IOError, match="declared.tiff: the image data of page 1 are damaged "
                                               r"\(the TIFF decoder found: "):
        tervalon.io.load(path)
    assert capfd.readouterr() == ("", "")


def test_large_tiff_names_the_first_page_whose_strips_do_not_decode(tmp_path, capfd):
    # Pages large enough for their strips to be decoded on several threads at once; the
    # second and third ones hold plain pixels declared Deflate.
    page = np.tile(np.arange(256, dtype=np.uint8), (1024, 5))
    data = bytearray(tiff_bytes([page, page, page]))
    tag = struct.pack("<HHI", 259, 3, 1)
    at = data.find(tag)
    for _ in range(2):
        at = data.find(tag, at + 1)
        struct.pack_into("<H", data, at + 8, 8)
    path = tmp_path / "pages.tiff"
    path.write_bytes(bytes(data))
    with pytest.raises(tervalon.IOError, match=r"pages.tiff: the image data of page 2 are damaged \(the TIFF decoder "
                                               r"found: .*\)$"):
        tervalon.io.load(path)
    assert capfd.readouterr() == ("", "")


def tiff_with_pages_edited(pages, edits):
    """tiff_bytes of `pages`, with the 16-bit word `at` bytes into the entry of `tag` (of
    `kind`, one value) of page `page` (from 1) set to `word`, for each (page, tag, kind, at,
    word) in `edits`: at 0 the entry's tag, at 8 its value."""
    data = bytearray(tiff_bytes(pages))
    for page, tag, kind, at, word in edits:
        entry = -1
        for _ in range(page):
            entry = data.find(struct.pack("<HHI", tag, kind, 1), entry + 1)
        struct.pack_into("<H", data, entry + at, word)
    return bytes(data)


# Deflate declared for plain pixels; no image length, which libtiff cannot read a directory
# without.
DEFLATE, NO_LENGTH = (259, 3, 8, 8), (257, 4, 0, 65000)


# Enough small pages for runs of them to be walked side by side: what is found must read as
# one walk through the file in its order tells it.
@pytest.mark.parametrize("edits, refusal", [
    ([], None),
    ([(380, *DEFLATE), (300, *DEFLATE)], r"the image data of page 300 are damaged \(the TIFF decoder found: .*\)$"),
    ([(100, *DEFLATE), (350, 258, 3, 8, 4)],
     r"page 350 holds 4-bit unsigned integer grey samples, a layout that cannot be read$"),
    ([(380, *DEFLATE), (250, *NO_LENGTH)], r"the image data of page 250 are damaged \(the TIFF decoder found: .*\)$"),
    ([(250, *NO_LENGTH), (120, *DEFLATE)], r"the image data of page 120 are damaged \(the TIFF decoder found: .*\)$"),
], ids=["whole", "first-damage-in-a-later-run", "layout-refused-after-damage", "unreadable-page-before-damage",
        "damage-before-unreadable-page"])
def test_tiff_of_many_pages_is_judged_in_its_order(tmp_path, capfd, edits, refusal):
    pages = np.random.default_rng(11).integers(0, 256, (400, 4, 4), dtype=np.uint8)
    path = tmp_path / "pages.tif"
    path.write_bytes(tiff_with_pages_edited(pages, edits))
    if refusal is None:
        np.testing.assert_array_equal(load_one(path, tervalon.SharedImageSet).numpy()[..., 0], pages)
    else:
        with pytest.raises(tervalon.IOError, match="pages.tif: " + refusal):
            tervalon.io.load(path)
    assert capfd.readouterr() == ("", "")


def noise_pages():
    """Pages of every type cv2.imwrite gives a TIFF file (odd sizes, one large enough to be
    decoded on several threads), in one multi-page file."""
    rng = np.random.default_rng(5)
    pages = []
    for dtype in (np.uint8, np.uint16, np.float32):
        for channels in (1, 3, 4):
            shape = (13 + channels, 29 - 2 * channels, channels)[:2 if channels == 1 else 3]
            pages.append(rng.standard_normal(shape).astype(dtype) * 100 if dtype == np.float32
                         else rng.integers(0, np.iinfo(dtype).max, shape, dtype=dtype, endpoint=True))
    pages.append(rng.integers(0, 255, (601, 701, 3), dtype=np.uint8, endpoint=True))
    return pages


@pytest.mark.parametrize("compression", [1, 5, 8, 32946, 32773], ids=["none", "LZW", "Deflate", "old-Deflate",
                                                                     "PackBits"])
def test_tiff_pages_are_the_ones_opencv_reads(tmp_path, capfd, compression):
    assert_pages_are_opencvs(tmp_path / "pages.tif", noise_pages(), compression, capfd)


def assert_pages_are_opencvs(path, pages, compression, capfd):
    """Writes `pages` with cv2 and checks that every page loads as cv2 reads it, quietly."""
    cv2 = pytest.importorskip("cv2")
    assert cv2.imwritemulti(str(path), pages, [cv2.IMWRITE_TIFF_COMPRESSION, compression])
    read, expected = cv2.imreadmulti(str(path), flags=cv2.IMREAD_UNCHANGED)
    assert read
    loaded = load_one(path, tervalon.SharedImageSet)
    assert len(loaded) == len(expected)
    for index, page in enumerate(expected):
        if page.ndim == 2:
            page = page[..., None]
        elif page.shape[2] >= 3:
            page = page[..., [2, 1, 0, 3][:page.shape[2]]]
        out = loaded[index].numpy()
        assert out.dtype == page.dtype, index
        np.testing.assert_array_equal(out, page, err_msg=f"page {index + 1}")
    assert capfd.readouterr() == ("", "")


# Ancillary chunks libpng does not like: it printed a warning to stderr and loaded the pixels.
@pytest.mark.parametrize("extra", [png_chunk(b"gAMA", b"\x00\x01\x02"), png_chunk(b"iCCP", b"name\x00\x00junk"),
                                   png_chunk(b"sRGB", b"\x09")], ids=["gAMA", "iCCP", "sRGB"])
def test_png_with_chunks_its_reader_warns_about_loads_its_pixels_quietly(tmp_path, capfd, extra):
    path = tmp_path / "warned.png"
    path.write_bytes(png_bytes(GREY_ROWS, chunks=lambda c: [c[0], extra] + c[1:]))
    np.testing.assert_array_equal(load_one(path, tervalon.SharedImageSet).numpy()[0, ..., 0],
                                  [list(range(y * 10, y * 10 + 6)) for y in range(4)])
    assert capfd.readouterr() == ("", "")


def test_png_transparency_still_reaches_the_pixels(tmp_path):
    # A 2 x 1 palette image, its second colour half transparent: read as four channels.
    path = tmp_path / "transparent.png"
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", 2, 1, 8, 3, 0, 0, 0))
                     + png_chunk(b"PLTE", b"\x10\x20\x30\x40\x50\x60") + png_chunk(b"tRNS", b"\xff\x80")
                     + png_chunk(b"IDAT", zlib.compress(b"\x00\x00\x01")) + png_chunk(b"IEND", b""))
    np.testing.assert_array_equal(load_one(path, tervalon.SharedImageSet).numpy()[0, 0],
                                  [[0x10, 0x20, 0x30, 0xff], [0x40, 0x50, 0x60, 0x80]])


@pytest.mark.parametrize("content, reason", [
    (png_bytes(GREY_ROWS)[:-20], "it ends inside a chunk or before its end chunk"),
    (png_bytes(GREY_ROWS, chunks=lambda c: c[:-1]), "it ends inside a chunk or before its end chunk"),
    (png_bytes(GREY_ROWS, chunks=lambda c: [c[0], c[1][:-4] + b"\0\0\0\0", c[2]]), "its IDAT chunk fails its checksum"),
    (png_bytes(GREY_ROWS, chunks=lambda c: [c[0], png_chunk(b"\0\0\0\0", b""), *c[1:]]), "chunk 1 has no valid type"),
    (png_bytes(GREY_ROWS, chunks=lambda c: c[1:]), "it does not begin with its header chunk"),
    (png_bytes(GREY_ROWS, depth=3), "its header chunk (IHDR) describes no valid image"),
    (png_bytes(GREY_ROWS, colour_type=3, depth=8), "its colours index a palette it does not hold"),
    (png_bytes(GREY_ROWS, compressed=zlib.compress(b"".join(GREY_ROWS))[:-6]), "image data hold"),
    (png_bytes(GREY_ROWS, compressed=zlib.compress(b"".join(GREY_ROWS[:3]))),
     "its image data hold 21 bytes of rows where its header asks for 28"),
    (png_bytes(GREY_ROWS, compressed=b"\x78\x9c not deflate data"), "its image data do not decompress"),
    (png_bytes(GREY_ROWS, chunks=lambda c: [c[0], png_chunk(b"IDAT", b"")] + c[2:]), "its image data hold 0 bytes"),
    (png_bytes(GREY_ROWS[:3] + [b"\x09" + GREY_ROWS[3][1:]]), "a row of its image data names filter 9"),
    (png_bytes(GREY_ROWS, chunks=lambda c: [c[0], png_chunk(b"ABCD", b"")] + c[1:]),
     "it needs a chunk ABCD that no PNG reader knows"),
    (png_bytes(GREY_ROWS, colour_type=3, palette=bytes(3 * 257)), "its palette chunk (PLTE) holds 771 bytes"),
    # The header of a BMP file that OpenCV starts to read: OpenCV printed its assertion.
    (b"BM" + bytes(40), "its header claims 0 bytes, a size no BMP header has"),
    (b"BM" + struct.pack("<IHHII", 70, 0, 0, 54, 40) + struct.pack("<iiHH", 2, 2, 1, 7) + bytes(24),
     "its header describes no valid image"),
    (b"BM" + struct.pack("<IHHII", 70, 0, 0, 500, 40) + struct.pack("<iiHH", 2, 2, 1, 24) + bytes(24),
     "its pixels lie outside the file"),
    (b"BM" + struct.pack("<IHHI", 1094, 0, 0, 1078) + struct.pack("<IiiHHIIiiII", 40, 4, 4, 1, 8, 0, 16, 0, 0, 300, 0)
     + bytes(1040), "its palette claims 300 colours, where a BMP palette holds 256 at most"),
    (b"BM" + struct.pack("<IHHI", 1090, 0, 0, 1078) + struct.pack("<IiiHHIIiiII", 40, 8, 8, 1, 8, 1, 12, 0, 0, 0, 0)
     + bytes(1024) + b"\x04\x01\x00\x00" * 3, "its run-length coded pixels end before its image does"),
    (b"BM" + struct.pack("<IHHI", 70, 0, 0, 54) + struct.pack("<IiiHHIIiiII", 40, 4, 4, 1, 8, 0, 16, 0, 0, 0, 0)
     + bytes(16), "its palette reaches past its end"),
], ids=["cut", "no-end-chunk", "checksum", "chunk-type", "no-header", "header", "no-palette", "cut-data",
        "short-data", "not-deflate", "empty-data", "filter", "unknown-critical-chunk", "palette-too-long",
        "bmp-header-size", "bmp-bits", "bmp-offset", "bmp-palette-size", "bmp-run-lengths-cut",
        "bmp-palette-cut"])
def test_damaged_png_and_bmp_files_are_refused_with_their_damage_and_nothing_printed(tmp_path, capfd, content,
                                                                                    reason):
    path = tmp_path / ("damaged.bmp" if content.startswith(b"BM") else "damaged.png")
    path.write_bytes(content)
    with pytest.raises(tervalon.IOError, match=f"Could not read image file {path}: ") as caught:
        tervalon.io.load(path)
    assert reason in str(caught.value)
    assert capfd.readouterr() == ("", "")


def coded_pages():
    """Pages whose LZW codes fill the coder's table and start it again within a strip: noise,
    and smooth ramps that code long strings, grey and colour, with and without alpha; each
    small enough to be read without libtiff."""
    rng = np.random.default_rng(9)
    ramp = (np.add.outer(np.arange(60), np.arange(120)) // 3).astype(np.uint8)
    small = ramp[:40, :60]
    return [rng.integers(0, 256, (40, 60, 3), dtype=np.uint8), np.dstack([small, small[::-1], 255 - small]),
            ramp, rng.integers(0, 65536, (30, 40, 3), dtype=np.uint16), (ramp.astype(np.uint16) * 257)[:30],
            np.dstack([small, small, 255 - small, rng.integers(0, 256, small.shape, dtype=np.uint8)])[:30]]


@pytest.mark.parametrize("compression", [1, 5], ids=["none", "LZW"])
def test_tiff_pages_read_without_libtiff_are_the_ones_opencv_reads(tmp_path, capfd, compression):
    assert_pages_are_opencvs(tmp_path / "coded.tif", coded_pages(), compression, capfd)


@pytest.mark.parametrize("compression", [1, 5], ids=["none", "LZW"])
def test_tiff_strip_declaring_far_more_bytes_than_its_pixels_is_refused(tmp_path, compression):
    path = tmp_path / "declared.tif"
    path.write_bytes(one_strip_tiff(1, 16, 16, compression=compression, strip=bytes(range(256)) + bytes(2 << 20)))
    with pytest.raises(tervalon.IOError, match=r"declared.tif: the image data of page 1 are damaged \(the TIFF "
                                               r"decoder found: Too large strip byte count 2097408"):
        tervalon.io.load(path)


def test_tiff_page_whose_sample_format_has_no_value_is_refused(tmp_path):
    data = bytearray(one_strip_tiff(2, 16, 16, compression=1, strip=bytes(256)))
    struct.pack_into("<I", data, data.rfind(struct.pack("<HHI", 339, 3, 1)) + 4, 0)
    path = tmp_path / "format.tif"
    path.write_bytes(bytes(data))
    with pytest.raises(tervalon.IOError, match=r"format.tif: the image data of page 2 are damaged \(the TIFF decoder "
                                               r"found: Incorrect count for \"SampleFormat\"\)$"):
        tervalon.io.load(path)


# --- files announcing far more pixels than their data can fill: their readers allocated them all

def one_strip_tiff(pages, width, height, bits=8, samples=1, photometric=1, compression=8, sample_format=1,
                   strip=zlib.compress(bytes(1000)), tile=None):
    """A TIFF file of `pages` pages of the given layout (`bits` may give each page's), each
    one strip (or one tile of `tile` = (width, height)): the same `strip` of data for every
    page, as a file made to exhaust memory shares them."""
    out = bytearray(b"II*\0" + struct.pack("<I", 16) + bytes(8)) + strip
    for page in range(pages):
        entries = [(256, 4, width), (257, 4, height), (258, 3, bits[page] if isinstance(bits, tuple) else bits),
                   (259, 3, compression), (262, 3, photometric), (277, 3, samples), (339, 3, sample_format)]
        entries += ([(273, 4, 16), (278, 4, height), (279, 4, len(strip))] if tile is None else
                    [(322, 4, tile[0]), (323, 4, tile[1]), (324, 4, 16), (325, 4, len(strip))])
        entries.sort()
        out += bytes(len(out) % 2)
        if page > 0:
            struct.pack_into("<I", out, link, len(out))
        else:
            struct.pack_into("<I", out, 4, len(out))
        out += struct.pack("<H", len(entries))
        for tag, kind, value in entries:
            out += struct.pack("<HHI", tag, kind, 1) + struct.pack("<HH" if kind == 3 else "<I", *(
                (value, 0) if kind == 3 else (value,)))
        link = len(out)
        out += struct.pack("<I", 0)
    return bytes(out)


def png_announcing(width, height, colour_type=2, depth=8, interlaced=False, rows=bytes(1000)):
    return (b"\x89PNG\r\n\x1a\n"
            + png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour_type, 0, 0, int(interlaced)))
            + (png_chunk(b"PLTE", bytes(6)) if colour_type == 3 else b"")
            + png_chunk(b"IDAT", zlib.compress(rows)) + png_chunk(b"IEND", b""))


def bmp_announcing(width, height, bits=8, compression=1, pixels=b"\x00\x01", palette=None):
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, bits, compression, len(pixels), 0, 0, 0, 0)
    palette = palette if palette is not None else bytes(4 << bits) if bits <= 8 else b""
    start = 14 + len(info) + len(palette)
    return b"BM" + struct.pack("<IHHI", start + len(pixels), 0, 0, start) + info + palette + pixels


def jpeg_announcing(tmp_path, width, height):
    """A whole 8 x 8 JPEG file whose frame header claims `width` x `height` pixels."""
    tervalon.io.save(tervalon.SharedImageSet(np.full((8, 8, 3), 90, np.uint8)), tmp_path / "small.jpg")
    data = bytearray((tmp_path / "small.jpg").read_bytes())
    struct.pack_into(">HH", data, data.find(b"\xff\xc0") + 5, height, width)
    return bytes(data)


_LOAD_WITH_LITTLE_MEMORY = """
import resource, sys
import tervalon
# Room for the given megabytes more: a file that gets through fails here instead of
# exhausting the machine.
used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (used + (int(sys.argv[1]) << 20), resource.RLIM_INFINITY))
for path in sys.argv[2:]:
    try:
        tervalon.io.load(path)
        print("loaded", flush=True)
    except Exception as error:
        print(type(error).__name__, str(error).replace("\\n", " "), flush=True)
"""

TOO_LITTLE = r", too little for them even at the highest compression \w+ allows"

# Each announces gigabytes in a few kilobytes: OpenCV's TIFF reader or our decoders made the
# pixels (or a chunk's buffer) before finding them missing, and the process was killed.
HUGE_ANNOUNCED = {
    "tiff-shared-strip": ("pages.tif", lambda _: one_strip_tiff(40, 30000, 30000),
                          r"it announces 40 pages of 30000 x 30000 pixels \(34 GB decoded\) but holds only 5.0 KB of data"
                          + TOO_LITTLE),
    "tiff-fax-pages": ("bilevel.tif",
                       lambda _: one_strip_tiff(40, 30000, 30000, bits=1, compression=4, strip=b"\xff" * 3800),
                       r"it announces 40 pages of 30000 x 30000 pixels \(4.2 GB decoded\) but holds only 8.6 KB of data"
                       + TOO_LITTLE),
    "tiff-lzw": ("page.tif", lambda _: one_strip_tiff(1, 30000, 20000, compression=5, strip=bytes(100)),
                 r"it announces an image of 30000 x 20000 pixels \(572 MB decoded\) but holds only 242 bytes of data"
                 + TOO_LITTLE),
    # The tile, decoded whole, is what announces the size.
    "tiff-tile": ("tile.tif", lambda _: one_strip_tiff(1, 16, 16, tile=(29984, 29984)),
                  r"it announces an image of 16 x 16 pixels \(857 MB decoded\) but holds only 172 bytes of data"
                  + TOO_LITTLE),
    "png": ("rgb.png", lambda _: png_announcing(30000, 30000),
            r"it announces an image of 30000 x 30000 pixels \(2.5 GB decoded\) but holds only 17 bytes of data" + TOO_LITTLE),
    "png-interlaced": ("interlaced.png", lambda _: png_announcing(20000, 20000, colour_type=6, depth=16,
                                                                  interlaced=True),
                       r"it announces an image of 20000 x 20000 pixels \(3.0 GB decoded\) but holds only 17 bytes of data"
                       + TOO_LITTLE),
    "png-palette": ("palette.png", lambda _: png_announcing(32768, 32768, colour_type=3, depth=1),
                    r"it announces an image of 32768 x 32768 pixels \(128 MB decoded\)" + ".*"),
    "png-chunk": ("chunk.png", lambda _: png_announcing(4, 4)[:33] + struct.pack(">I", 0x7FFFFF00) + b"tEXtcomment",
                  r"it ends inside a chunk or before its end chunk \(the file is cut short or damaged\)"),
    "jpeg": ("baseline.jpg", lambda folder: jpeg_announcing(folder, 30000, 30000),
             r"it announces an image of 30000 x 30000 pixels \(2.5 GB decoded\) but holds only .* of data" + TOO_LITTLE),
    "bmp-rle": ("run-length.bmp", lambda _: bmp_announcing(30000, 30000),
                r"it announces an image of 30000 x 30000 pixels \(858 MB decoded\) but holds only 2 bytes of data"
                + TOO_LITTLE),
}


@pytest.fixture(scope="module")
def huge_announced_loaded(tmp_path_factory):
    """What loading each file of HUGE_ANNOUNCED gave, by its name, in one child process with
    little room to allocate."""
    folder = tmp_path_factory.mktemp("announced")
    paths = []
    for name, make, _ in HUGE_ANNOUNCED.values():
        paths.append(folder / name)
        paths[-1].write_bytes(make(folder))
    # Room for what refusing a file costs, far from what these files announce.
    run = subprocess.run([sys.executable, "-c", _LOAD_WITH_LITTLE_MEMORY, "1024", *map(str, paths)],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0 and run.stderr == "", run.stderr
    return dict(zip(HUGE_ANNOUNCED, zip(paths, run.stdout.splitlines())))


@pytest.mark.parametrize("case", HUGE_ANNOUNCED)
def test_file_announcing_more_than_its_data_can_fill_is_refused_before_it_is_allocated(huge_announced_loaded, case):
    path, outcome = huge_announced_loaded[case]
    expected = rf"IOError Could not read image file {re.escape(str(path))}: {HUGE_ANNOUNCED[case][2]}"
    assert re.fullmatch(expected, outcome), outcome


def sparse_file(path, head, body):
    """`head`, then `body` bytes of zeros that take no room on the disk."""
    with open(path, "wb") as file:
        file.write(head)
        file.truncate(len(head) + body)
    return path


# Whole files, of the sizes their headers announce, that need more than the room the child
# process has: the reader, which allocates once it knows that the file holds what it
# announces, raised MemoryError with the text "std::bad_alloc" alone.
TOO_LARGE_FOR_MEMORY = {  # extension: head, body bytes, format, what could not be allocated
    "ply": (ply_header("binary_little_endian", vertices=10**8), 12 * 10**8, "PLY", "2.4 GB for its 100000000 vertices"),
    "pcd": (pcd(width=10**8, data="binary", body=b""), 12 * 10**8, "PCD", "2.4 GB for its 100000000 points"),
    "stl": (b"binary".ljust(80) + struct.pack("<I", 5 * 10**7), 50 * 5 * 10**7, "STL",
            "3.6 GB for its 50000000 triangles"),
    "off": (b"OFF\n100000000 0 0\n", 6 * 10**8, "OFF", "2.4 GB for its 100000000 vertices"),
    "tvl": (tvl_of_one_image((1, 1, 1), width=40000, height=40000, pixels=b""), 40000 * 40000, "tvl",
            "1.6 GB for the pixels of image 0 of an unnamed image set"),
}


def test_whole_file_larger_than_the_memory_left_says_what_could_not_be_allocated(tmp_path):
    paths = [sparse_file(tmp_path / f"large.{extension}", head, body)
             for extension, (head, body, _, _) in TOO_LARGE_FOR_MEMORY.items()]
    # A file of text grows its vectors as it is read: the failure names the file.
    paths.append(tmp_path / "points.xyz")
    paths[-1].write_bytes(b"0 0 0\n" * (3 * 10**6))
    run = subprocess.run([sys.executable, "-c", _LOAD_WITH_LITTLE_MEMORY, "64", *map(str, paths)],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0 and run.stderr == "", run.stderr
    expected = [f"MemoryError Could not read {kind} file {path}: unable to allocate {what}"
                for path, (_, _, kind, what) in zip(paths, TOO_LARGE_FOR_MEMORY.values())]
    assert run.stdout.splitlines() == expected + [f"MemoryError Could not read {paths[-1]}: not enough memory"]


@pytest.mark.parametrize("content, reason", [
    (one_strip_tiff(1, 4, 4, bits=4, compression=1, strip=bytes(8)),
     "page 1 holds 4-bit unsigned integer grey samples, a layout that cannot be read"),
    (one_strip_tiff(2, 4, 4, bits=(8, 4), compression=1, strip=bytes(16)),
     "page 2 holds 4-bit unsigned integer grey samples, a layout that cannot be read"),
    (one_strip_tiff(1, 4, 4, bits=32, compression=1, strip=bytes(64)),
     "page 1 holds 32-bit unsigned integer grey samples, a layout that cannot be read"),
    (one_strip_tiff(1, 4, 4, bits=16, samples=3, photometric=2, sample_format=3, compression=1, strip=bytes(96)),
     "page 1 holds 16-bit floating-point RGB samples, a layout that cannot be read"),
    (one_strip_tiff(1, 20000, 20000, samples=3, photometric=2),
     "page 1 is stored in strips of 1.1 GB each, where the TIFF reader takes less than 1 GB"),
    (bmp_announcing(32768, 32768, pixels=bytes(70000)),
     "it announces an image of 32768 x 32768 pixels, 1.0 GB decoded, where the BMP reader takes less than 1 GB"),
    # A colour palette is decoded to three bytes a pixel: a third of the pixels reach the limit.
    (bmp_announcing(18919, 18919, pixels=bytes(40000), palette=bytes(4 << 8)[:-4] + b"\x00\x00\xff\x00"),
     "it announces an image of 18919 x 18919 pixels, 1.0 GB decoded, where the BMP reader takes less than 1 GB"),
    (bmp_announcing(4, 4, bits=24, compression=4, pixels=bytes(100)),
     "its pixels are stored with compression 4 (JPEG), a layout that cannot be read"),
    (one_strip_tiff(1, 4, 4, samples=5, photometric=2, compression=1, strip=bytes(80)),
     "page 1 holds 8-bit unsigned integer RGB samples, 5 a pixel, a layout that cannot be read"),
    (one_strip_tiff(1, 4, 4, bits=32, samples=2, sample_format=3, compression=1, strip=bytes(128)),
     "page 1 holds 32-bit floating-point grey samples, 2 a pixel, a layout that cannot be read"),
    (one_strip_tiff(1, 4, 4, bits=32, samples=3, photometric=2, sample_format=2, compression=1, strip=bytes(192)),
     "page 1 holds 32-bit signed integer RGB samples, a layout that cannot be read"),
    (one_strip_tiff(1, 4, 4, bits=64, samples=3, photometric=2, sample_format=3, compression=1, strip=bytes(384)),
     "page 1 holds 64-bit floating-point RGB samples, a layout that cannot be read"),
    (one_strip_tiff(1, 4, 4, samples=1, photometric=2, compression=1, strip=bytes(16)),
     "page 1 holds 8-bit unsigned integer RGB samples, 1 a pixel, a layout that cannot be read"),
    (one_strip_tiff(1, 4, 4, photometric=4, compression=1, strip=bytes(16)),
     "page 1 holds 8-bit unsigned integer photometric 4 samples, a layout that cannot be read"),
    # Colour models read through libtiff's RGBA reader, which takes no wider samples of them.
    (one_strip_tiff(1, 4, 4, bits=16, samples=4, photometric=5, compression=1, strip=bytes(128)),
     "page 1 holds 16-bit unsigned integer CMYK samples, a layout that cannot be read"),
    (one_strip_tiff(1, 4, 4, bits=16, samples=3, photometric=6, compression=1, strip=bytes(96)),
     "page 1 holds 16-bit unsigned integer YCbCr samples, a layout that cannot be read"),
    (one_strip_tiff(1, 4, 4, bits=32, samples=3, photometric=8, sample_format=3, compression=1, strip=bytes(192)),
     "page 1 holds 32-bit floating-point photometric 8 samples, a layout that cannot be read"),
], ids=["tiff-grey4", "tiff-second-page", "tiff-uint32", "tiff-half-float", "tiff-huge-strip", "bmp-1gb",
        "bmp-colour-1gb", "bmp-jpeg", "tiff-five-samples", "tiff-grey-alpha-float", "tiff-int32-rgb", "tiff-double-rgb", "tiff-rgb-one-sample",
        "tiff-mask", "tiff-cmyk16", "tiff-ycbcr16", "tiff-lab-float"])
def test_layout_its_reader_cannot_read_is_refused_by_name_and_nothing_printed(tmp_path, capfd, content, reason):
    # OpenCV's readers printed their refusal to stderr, and the caller learnt only that nothing
    # could be decoded.
    path = tmp_path / ("layout.bmp" if content.startswith(b"BM") else "layout.tif")
    path.write_bytes(content)
    with pytest.raises(tervalon.IOError) as caught:
        tervalon.io.load(path)
    assert str(caught.value) == f"Could not read image file {path}: {reason}"
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize("dtype", [np.int8, np.int16])
def test_tiff_of_signed_colours_loads_them(tmp_path, rgb_image, dtype):
    # OpenCV reads them; putting red first went through cv::cvtColor, which refused them with a
    # bare RuntimeError.
    pixels = (rgb_image[:4, :6].astype(np.int16) - 128).astype(dtype)
    path = tmp_path / "signed.tif"
    path.write_bytes(one_strip_tiff(1, 6, 4, bits=8 * pixels.itemsize, samples=3, photometric=2, sample_format=2,
                                    compression=1, strip=pixels.tobytes()))
    out = load_one(path, tervalon.SharedImageSet).numpy()[0]
    assert out.dtype == dtype
    np.testing.assert_array_equal(out, pixels)


def test_large_file_that_is_no_jpeg_is_not_read_whole(tmp_path):
    # 8 GB of zeros (a sparse file: no room on the disk) named .jpg were read into memory
    # before their first two bytes were found not to be a JPEG signature.
    path = tmp_path / "zeros.jpg"
    with open(path, "wb") as zeros:
        zeros.truncate(8 << 30)
    run = subprocess.run([sys.executable, "-c", _LOAD_WITH_LITTLE_MEMORY, "1024", str(path)], capture_output=True,
                         text=True, timeout=60)
    assert run.stdout == f"IOError Could not read image file {path}: no image could be decoded from it (it is " \
                         "damaged or not a .jpg file)\n", run.stdout + run.stderr


def test_image_too_large_for_the_memory_left_raises_an_io_error(tmp_path):
    # A whole 4096 x 4096 JPEG file of 260 KB, loaded with 16 MB to spare: the pixels could not
    # be allocated, and OpenCV's exception reached the caller as a bare RuntimeError.
    path = tmp_path / "large.jpg"
    tervalon.io.save(tervalon.SharedImageSet(np.zeros((4096, 4096, 3), np.uint8)), path)
    run = subprocess.run([sys.executable, "-c", _LOAD_WITH_LITTLE_MEMORY, "16", str(path)], capture_output=True,
                         text=True, timeout=60)
    assert run.stdout.startswith(f"IOError Could not read image file {path}: "), run.stdout + run.stderr
    assert run.stdout.endswith("(Failed to allocate 50331648 bytes)\n")


def test_tiff_page_opencv_cannot_decode_refuses_the_file_instead_of_dropping_it(tmp_path):
    # The second page's one-bit tile declares more bytes than it holds pixels: libtiff decodes
    # it, OpenCV's reader fails on it and returned the first page as the whole file.
    path = tmp_path / "pages.tif"
    path.write_bytes(one_strip_tiff(3, 16, 16, bits=(8, 1, 8), compression=1, strip=bytes(256), tile=(16, 16)))
    with pytest.raises(tervalon.IOError, match=r"pages.tif: only 1 of its 3 pages could be decoded$"):
        tervalon.io.load(path)


PLY_CODES = {"char": "b", "uchar": "B", "short": "h", "ushort": "H", "int": "i", "uint": "I", "float": "f",
             "double": "d"}


def ply_cloud(form, properties, rows, before=b"", blob=False):
    """A PLY cloud of `rows`, one value per (name, type) of `properties`; `before` is an
    element of one float written ahead of the vertices; `blob` adds a list property."""
    header = f"ply\nformat {form} 1.0\n"
    if before:
        header += "element camera 1\nproperty float f\n"
    header += f"element vertex {len(rows)}\n" + "".join(f"property {t} {n}\n" for n, t in properties)
    header += "property list uchar short blob\n" if blob else ""
    body = b""
    if form == "ascii":
        body = (b"2.5\n" if before else b"") + b"".join(
            (" ".join(row) + (" 2 -1 7" if blob else "") + "\n").encode() for row in rows)
    else:
        order = "<" if form == "binary_little_endian" else ">"
        body = struct.pack(order + "f", 2.5) if before else b""
        for row in rows:
            for (_, kind), value in zip(properties, row):
                body += struct.pack(order + PLY_CODES[kind], float(value) if kind in ("float", "double") else int(value))
            body += struct.pack(order + "B2h", 2, -1, 7) if blob else b""
    return header.encode() + b"end_header\n" + body


POSITIONS = [["1", "-2", "3"], ["-0", "300", "-32768"]]
COLOURS = [["0", "128", "255"], ["51", "0", "1"]]


@pytest.mark.parametrize("form", ["ascii", "binary_little_endian", "binary_big_endian"])
@pytest.mark.parametrize("layout", ["short", "double-normals", "colours-between", "camera-first", "list"])
def test_ply_cloud_loads_the_values_written_in_every_layout(tmp_path, form, layout):
    xyz = [(n, "short" if layout == "short" else "double") for n in "xyz"]
    rgb = [(n, "uchar") for n in ("red", "green", "blue")]
    normals = [("nx", "float"), ("ny", "double"), ("nz", "char")]
    rows, properties, expect_normals, expect_colours = POSITIONS, xyz, None, None
    if layout == "double-normals":
        properties = xyz + normals
        rows = [p + ["0.5", "0.25", "-1"] for p in POSITIONS]
        expect_normals = [[0.5, 0.25, -1]] * 2
    if layout == "colours-between":
        properties = [x for pair in zip(rgb, xyz) for x in pair]
        rows = [[x for pair in zip(c, p) for x in pair] for c, p in zip(COLOURS, POSITIONS)]
        expect_colours = np.array(COLOURS, float) / 255
    path = tmp_path / "cloud.ply"
    path.write_bytes(ply_cloud(form, properties, rows, before=layout == "camera-first", blob=layout == "list"))
    cloud = load_one(path, tervalon.PointCloud)
    points = np.asarray(cloud.points)
    np.testing.assert_array_equal(points, np.array(POSITIONS, float))
    # An integer -0 is 0, as Open3D read it; a decimal one keeps its sign.
    assert np.signbit(points[1, 0]) == (layout != "short")
    if expect_normals is None:
        assert cloud.normals is None
    else:
        np.testing.assert_array_equal(cloud.normals, expect_normals)
    if expect_colours is None:
        assert cloud.colors is None
    else:
        np.testing.assert_array_equal(cloud.colors, expect_colours)


@pytest.mark.parametrize("form", ["ascii", "binary_little_endian", "binary_big_endian"])
@pytest.mark.parametrize("faces", [[(0, 1, 2), (3, 2, 0)], [(0, 1, 2), (0, 1, 2, 3)]], ids=["triangles", "and-a-quad"])
def test_ply_mesh_loads_the_vertices_and_faces_written(tmp_path, form, faces):
    vertices = [(0, 0, 0, 0, 0, 1, 255, 0, 0), (1, 0, 0, 0, 0, 1, 0, 128, 0), (1, 1, 0, 0, 0, 1, 0, 0, 1),
                (0, 1, 0.5, 0, 0, 1, 3, 2, 1)]
    properties = [(n, "double") for n in "xyz"] + [(n, "float") for n in ("nx", "ny", "nz")] + \
        [(n, "uchar") for n in ("red", "green", "blue")]
    header = ply_cloud(form, properties, [])[:-len(b"end_header\n")].replace(b"vertex 0", b"vertex 4")
    header += f"element face {len(faces)}\nproperty list uchar ushort vertex_indices\nend_header\n".encode()
    if form == "ascii":
        body = "".join(" ".join(map(str, v)) + "\n" for v in vertices)
        body += "".join(f"{len(f)} " + " ".join(map(str, f)) + "\n" for f in faces)
        body = body.encode()
    else:
        order = "<" if form == "binary_little_endian" else ">"
        body = b"".join(struct.pack(order + "3d3f3B", *v) for v in vertices)
        body += b"".join(struct.pack(order + f"B{len(f)}H", len(f), *f) for f in faces)
    path = tmp_path / "mesh.ply"
    path.write_bytes(header + body)
    mesh = load_one(path, tervalon.Mesh)
    np.testing.assert_array_equal(mesh.vertices, np.array(vertices)[:, :3])
    np.testing.assert_array_equal(mesh.normals, [[0, 0, 1]] * 4)
    np.testing.assert_array_equal(mesh.colors, np.array(vertices)[:, 6:] / 255)
    if all(len(f) == 3 for f in faces):
        np.testing.assert_array_equal(mesh.faces, faces)
    else:  # a quad is split into two triangles of its own vertices
        assert sorted(map(sorted, np.asarray(mesh.faces).tolist())) == [[0, 1, 2], [0, 1, 2], [0, 2, 3]]
