"""The examples written in our own words run as written: the vision module's docstring,
register_camera's and the README's quick starts.

They run in a folder that holds the files they load, made here and kept small: a chessboard
photographed by a known camera and by a known stereo rig, a textured scene seen by that rig,
a textured image and a shifted copy of it, a scanned surface, robot poses. After each
example, what it computed is compared with the truth the files were made from.
"""

import contextlib
import doctest
import io
import math
import pathlib
import re

import numpy as np
import pytest

import rendering
import stereo_rendering
import tervalon
from tervalon import vision
from tervalon.vision import marker_configuration as mc
from tervalon.vision import stereo
from test_features import textured_scene
from test_functions_hand_eye import BASE_FROM_FIXED, HAND_FROM_MOVING, angle_between, recording

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"

SIZE = (320, 240)
K = np.array([[400.0, 0.0, 159.5], [0.0, 400.0, 119.5], [0.0, 0.0, 1.0]])
LENS = np.array([-0.1, 0.03, 0.0, 0.0, 0.0])
BASELINE = 60.0
RIGHT_FROM_LEFT = stereo_rendering.rigid(np.eye(3), [-BASELINE, 0.0, 0.0])
PADDING, DPI, CELL = 10, 25.4 * 8, 30.0
# (tilt about x, tilt about y, roll, distance, shift of the looked-at point from the board's centre)
VIEWS = [(0, 0, 0, 760, (0, 0)), (25, 0, 5, 780, (-10, 5)), (-25, 0, -5, 800, (10, -5)),
         (0, 25, 8, 780, (10, 5)), (0, -25, -8, 800, (-10, -5)), (18, 18, 0, 800, (0, 0))]
WALL_DISPARITY = 30  # pixels: a wall 800 mm away
SHIFT = (16, 8)  # second.png shows first.png moved by this many pixels left and up
# Where align's inputs start: the model turned by 40 degrees and moved.
SCAN_FROM_MODEL = stereo_rendering.rigid(rendering.rotation(math.radians(25), math.radians(-20), math.radians(25)),
                                         [30.0, -20.0, 15.0])


def chessboard():
    board = mc.ChessboardInfo()
    board.grid_size = (9, 7)
    board.cell_size = (CELL, CELL)
    return board


def board_views(camera, right_from_left=None):
    """Views of the printed chessboard (its 9 x 7 inner corners span 240 x 180 mm) by a
    camera (intrinsics, distortion), and by a second camera ``right_from_left`` beside it."""
    printed = vision.generate_markers(chessboard(), PADDING, DPI)[0].numpy()[..., 0]
    print_from_target = rendering.print_from_target((PADDING + CELL, PADDING + CELL), DPI)
    # Beside a rig's baseline, look left of the centre so both cameras see the whole board.
    centre = (120.0 - (BASELINE / 2 if right_from_left is not None else 0.0), 90.0)
    poses = [rendering.camera_from_target((centre[0] + dx, centre[1] + dy), distance, tilt_x, tilt_y, roll)
             for tilt_x, tilt_y, roll, distance, (dx, dy) in VIEWS]
    if right_from_left is None:
        return rendering.render_views(printed, print_from_target, *camera, poses, SIZE, samples=1)
    return stereo_rendering.chessboard_pairs(printed, print_from_target, poses[:4], camera, camera, right_from_left,
                                             SIZE, samples=1)


def calibrated(views, registration):
    images = tervalon.SharedImageSet(views)
    calibration = vision.CameraCalibrationDataComponent()
    calibration.intrinsic_matrix = K
    calibration.distortion = np.zeros(5)
    calibration.image_size = np.array(SIZE, np.int32)
    calibration.registration = registration
    images.components.add(calibration)
    return images


def height(x, y):
    """A scanned surface about 300 mm in front of the camera: waves and one bump off centre,
    so that no turn maps it onto itself."""
    return 300 + 6 * np.sin(x / 17) * np.cos(y / 23) + 25 * np.exp(-((x - 30) ** 2 + (y + 20) ** 2) / 400)


def surface_grid(step, half=80.0):
    """(points, normals facing the camera at the origin, faces) on a grid over the surface."""
    axis = np.arange(-half, half + step / 2, step)
    y, x = np.meshgrid(axis, axis, indexing="ij")
    z = height(x, y)
    eps = 1e-4
    gx, gy = (height(x + eps, y) - z) / eps, (height(x, y + eps) - z) / eps
    normals = np.stack([gx, gy, -np.ones_like(z)], -1)
    normals /= np.linalg.norm(normals, axis=-1, keepdims=True)
    n = len(axis)
    corner = (np.arange(n - 1)[:, None] * n + np.arange(n - 1)[None, :]).ravel()
    faces = np.concatenate([np.stack([corner, corner + n, corner + 1], 1),
                            np.stack([corner + 1, corner + n, corner + n + 1], 1)]).astype(np.int32)
    return np.stack([x, y, z], -1).reshape(-1, 3), normals.reshape(-1, 3), faces


def moved(points, normals, scan_from_model):
    return points @ scan_from_model[:3, :3].T + scan_from_model[:3, 3], normals @ scan_from_model[:3, :3].T


def save(data, path):
    path.parent.mkdir(exist_ok=True)
    tervalon.io.save(data, str(path))


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    """Every file the examples load."""
    folder = tmp_path_factory.mktemp("examples")
    rng = np.random.default_rng(3)
    mc.save_marker(chessboard(), str(folder / "board.xml"))

    photographs = board_views((K, LENS))
    save(tervalon.SharedImageSet(photographs), folder / "calibration_images.tvl")
    for index, photograph in enumerate(photographs):
        save(tervalon.SharedImageSet(photograph), folder / "photos" / f"view_{index}.png")

    # The rig's cameras know their intrinsics, not yet where the right one is.
    left, right = board_views((K, np.zeros(5)), RIGHT_FROM_LEFT)
    save(calibrated(left, np.eye(4)), folder / "left.tvl")
    save(calibrated(right, np.eye(4)), folder / "right.tvl")
    # The rig sees a textured wall square to it: the same disparity everywhere.
    texture = np.kron(rng.uniform(0, 255, (SIZE[1] // 3, SIZE[0] // 3 + WALL_DISPARITY)), np.ones((3, 3)))
    texture = np.clip(texture + rng.normal(0, 20, texture.shape), 0, 255).astype(np.uint8)
    save(tervalon.SharedImageSet(texture[:, WALL_DISPARITY:WALL_DISPARITY + SIZE[0]]), folder / "left_scene.png")
    save(tervalon.SharedImageSet(texture[:, 2 * WALL_DISPARITY:2 * WALL_DISPARITY + SIZE[0]]),
         folder / "right_scene.png")

    texture = np.clip(np.rint(textured_scene()), 0, 255).astype(np.uint8)
    save(tervalon.SharedImageSet(texture[:-SHIFT[1], :-SHIFT[0]]), folder / "first.png")
    save(tervalon.SharedImageSet(texture[SHIFT[1]:, SHIFT[0]:]), folder / "second.png")

    points, normals, _ = surface_grid(2.0)
    points = points + rng.normal(0, 0.1, points.shape)
    outliers = points[rng.choice(len(points), 20)] + rng.uniform(30, 60, (20, 3))
    save(tervalon.PointCloud(np.concatenate([points, outliers]), np.concatenate([normals, -normals[:20]])),
         folder / "scan.ply")
    save(tervalon.PointCloud(points, normals), folder / "point_cloud.ply")

    points, normals, faces = surface_grid(4.0)
    # Two scans of the surface from either side: each covers 110 of its 160 mm across.
    first, second = points[:, 0] <= 30, points[:, 0] >= -30
    save(tervalon.PointCloud(*moved(points[first], normals[first], SCAN_FROM_MODEL)), folder / "scan_a.ply")
    save(tervalon.PointCloud(points[second], normals[second]), folder / "scan_b.ply")
    save(tervalon.Mesh(moved(points, normals, SCAN_FROM_MODEL)[0], faces), folder / "source.ply")
    save(tervalon.Mesh(points, faces), folder / "target.ply")

    camera, robot = recording(count=12)
    np.save(folder / "camera_from_target.npy", camera.poses)
    np.save(folder / "base_from_hand.npy", robot.poses)
    return folder


def run_doctest(text, namespace):
    """Runs every example of ``text`` in order in ``namespace``. Examples marked to be
    skipped run as well; only their shown output is not compared."""
    checker = doctest.OutputChecker()
    examples = doctest.DocTestParser().get_examples(text)
    assert examples
    for example in examples:
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed):
            exec(compile(example.source, "<example>", "single"), namespace)
        if not example.options.get(doctest.SKIP):
            assert checker.check_output(example.want, printed.getvalue(), doctest.ELLIPSIS), example.source
    return namespace


def assert_camera(intrinsic_matrix):
    """Six small views of a board, with distortion free: near the camera, not on it."""
    assert np.abs(np.diag(intrinsic_matrix)[:2] / np.diag(K)[:2] - 1).max() < 0.02
    assert np.abs(intrinsic_matrix[:2, 2] - K[:2, 2]).max() < 5.0


def assert_rig(right_from_left):
    assert angle_between(right_from_left, RIGHT_FROM_LEFT) < 0.1
    assert np.linalg.norm(right_from_left[:3, 3] - RIGHT_FROM_LEFT[:3, 3]) < 1.0


def assert_moved_back(matrix_to_world):
    """The scan's placement undoes SCAN_FROM_MODEL."""
    assert angle_between(matrix_to_world @ SCAN_FROM_MODEL, np.eye(4)) < 0.5
    assert np.linalg.norm((matrix_to_world @ SCAN_FROM_MODEL)[:3, 3]) < 1.0


def test_module_docstring_examples(folder, monkeypatch):
    monkeypatch.chdir(folder)
    found = run_doctest(vision.__doc__, {})
    assert_camera(found["calibration"].intrinsic_matrix)
    assert_moved_back(found["registration_matrix"])
    mesh = tervalon.io.load("mesh.ply")[0]
    assert mesh.num_faces > 1000
    assert np.abs(mesh.vertices[:, 2] - height(mesh.vertices[:, 0], mesh.vertices[:, 1])).max() < 1.0


def test_register_camera_examples(folder, monkeypatch):
    monkeypatch.chdir(folder)
    # The stereo-set form takes a stereo image set as given.
    pairs = stereo.StereoSharedImageSet(tervalon.io.load("left.tvl")[0], tervalon.io.load("right.tvl")[0])
    # Only the last two overloads carry a text: the two-set form's, then the stereo-set form's.
    two_sets, stereo_set = re.split(r"^\d+\. register_camera\(.*$", stereo.register_camera.__doc__,
                                    flags=re.MULTILINE)[-2:]
    found = run_doctest(two_sets, {"tervalon": tervalon})
    assert_rig(np.linalg.inv(found["registration"]))
    found = run_doctest(stereo_set, {"tervalon": tervalon, "stereo_set": pairs})
    assert_rig(found["registration"])


def check_calibration(found):
    assert_camera(found["result"].intrinsic_matrix)
    assert len(tervalon.io.load("undistorted.tvl")[0]) == len(VIEWS)


def check_stereo(found):
    assert_rig(np.linalg.inv(found["right"].components.camera_calibration.registration))
    depth = tervalon.io.load("scene.ply")[0].points[:, 2]
    assert len(depth) > SIZE[0] * SIZE[1] / 2
    assert np.median(depth) == pytest.approx(K[0, 0] * BASELINE / WALL_DISPARITY, rel=0.01)


def check_matches(found):
    shifts = np.array([target - source for source, target in found["pairs"]])
    assert len(shifts) > 50
    np.testing.assert_allclose(np.median(shifts, axis=0), [-SHIFT[0], -SHIFT[1]], atol=0.5)


def check_surface(found):
    vertices = tervalon.io.load("scan_mesh.ply")[0].vertices
    assert len(vertices) > 500
    assert np.all(np.abs(vertices - [0, 0, 300]) <= [100.5, 100.5, 50.5])
    assert np.median(np.abs(vertices[:, 2] - height(vertices[:, 0], vertices[:, 1]))) < 0.5


def check_alignment(found):
    assert_moved_back(found["scan"].matrix_to_world())
    # Only the pairs within the correspondence distance count: over every point, the parts
    # the other scan does not cover made the printed error about 22 mm.
    assert found["after"] < found["before"] < 3.0


def check_hand_eye(found):
    assert angle_between(found["hand_from_camera"], HAND_FROM_MOVING) < 1e-3
    assert angle_between(found["base_from_target"], BASE_FROM_FIXED) < 1e-3


QUICK_START_CHECKS = {"calibrate_camera": check_calibration, "stereo_reconstruction": check_stereo,
                      "detect_matches": check_matches, "crop_meshes": check_surface, "align": check_alignment,
                      "hand_eye_calibration": check_hand_eye}


def quick_starts():
    """Each code block of the README's quick starts, named by the call its check follows."""
    text = README.read_text().split("## Quick starts", 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"```python\n(.*?)```", text, re.DOTALL)
    return [pytest.param(block, id=next((call for call in QUICK_START_CHECKS if f".{call}(" in block), "unchecked"))
            for block in blocks]


@pytest.mark.parametrize("block", quick_starts())
def test_readme_quick_starts(folder, monkeypatch, request, block):
    monkeypatch.chdir(folder)
    found = {}
    with contextlib.redirect_stdout(io.StringIO()):
        exec(compile(block, "README.md", "exec"), found)
    QUICK_START_CHECKS[request.node.callspec.id](found)
