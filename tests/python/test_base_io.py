"""tervalon.io: round trips through the supported formats and failures."""

import pathlib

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


def test_unreadable_file(tmp_path):
    path = tmp_path / "broken.png"
    path.write_bytes(b"not an image at all")
    with pytest.raises(tervalon.IOError, match="broken.png"):
        tervalon.io.load(path)


def test_failed_save_keeps_the_old_file(tmp_path, cube, rgb_image):
    path = tmp_path / "kept.png"
    tervalon.io.save(tervalon.SharedImageSet(rgb_image), path)
    before = path.read_bytes()
    with pytest.raises(tervalon.IOError, match="kept.png"):
        tervalon.io.save(tervalon.Mesh(*cube), path)  # a PNG cannot hold a mesh
    assert path.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["kept.png"]


@pytest.mark.parametrize("path", ["missing-folder/out.png", "out.unknown", "out.png\0.png"])
def test_unwritable_targets(tmp_path, rgb_image, path):
    with pytest.raises(tervalon.IOError):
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
