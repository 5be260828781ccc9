"""The main job, end to end on data this script makes itself.

1. A short round trip of an image through PNG and a point cloud through PLY.
2. Camera calibration: print a chessboard with ``vision.generate_markers``, photograph it
   (here: render it with NumPy) through a known camera from several poses, calibrate with
   ``vision.calibrate_camera``, and print the recovered camera next to the truth.
"""
import pathlib
import sys
import tempfile
import time

import numpy as np

import tervalon
from tervalon import vision
from tervalon.vision import marker_configuration as mc

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
import rendering  # noqa: E402  (the NumPy renderer the tests use)

IMAGE_SIZE = (800, 600)
TRUE_INTRINSIC = np.array([[900.0, 0.0, 405.0], [0.0, 895.0, 296.0], [0.0, 0.0, 1.0]])
TRUE_DISTORTION = np.array([-0.15, 0.08, 0.0008, -0.0005, 0.0])


def file_round_trip(folder):
    rows, cols, cell = 7, 9, 24
    tiles = (np.add.outer(np.arange(rows), np.arange(cols)) % 2).astype(np.uint8) * 255
    board = np.kron(tiles, np.ones((cell, cell), np.uint8))
    tervalon.io.save(tervalon.SharedImageSet(board), folder / "board.png")
    loaded = tervalon.io.load(folder / "board.png")[0]
    assert np.array_equal(loaded.numpy()[0, ..., 0], board), "image changed on the way through PNG"

    directions = np.random.default_rng(1).normal(size=(2000, 3))
    directions /= np.linalg.norm(directions, axis=1, keepdims=True)
    tervalon.io.save(tervalon.PointCloud(directions * 0.5, normals=directions), folder / "sphere.ply")
    back = tervalon.io.load(folder / "sphere.ply")[0]
    assert np.allclose(back.points, directions * 0.5) and np.allclose(back.normals, directions)
    print(f"files: PNG and PLY round trips exact ({board.shape[1]}x{board.shape[0]} image, {len(back.points)} points)")


def calibration(folder):
    board = mc.ChessboardInfo()
    board.grid_size = (9, 6)        # inner corners
    board.cell_size = (25.0, 25.0)  # millimetres
    padding, dpi = 10, 25.4 * 8
    printed = vision.generate_markers(board, padding, dpi, output_svg_path=str(folder / "chessboard.svg"))
    print(f"target: {printed!r}, also written as chessboard.svg")

    # The board's first inner corner lies one cell inside the white border.
    print_from_target = rendering.print_from_target((padding + 25.0, padding + 25.0), dpi)
    views = [(0, 0, 0, 560, (0, 0)), (28, 0, 5, 580, (-25, 10)), (-28, 0, -5, 580, (25, -10)),
             (0, 28, 10, 560, (20, 20)), (0, -28, -10, 580, (-20, -20)), (20, 20, 0, 600, (30, 0)),
             (-20, -20, 15, 560, (-30, 0)), (20, -20, -15, 580, (0, 25)), (-20, 20, 3, 560, (0, -25)),
             (10, -32, 0, 600, (20, -15)), (-12, 30, -8, 590, (-15, 15)), (32, 10, 20, 600, (10, 10))]
    poses = [rendering.camera_from_target((100 + dx, 62.5 + dy), distance, tilt_x, tilt_y, roll)
             for tilt_x, tilt_y, roll, distance, (dx, dy) in views]
    started = time.perf_counter()
    photographs = rendering.render_views(printed.numpy()[0, ..., 0], print_from_target, TRUE_INTRINSIC,
                                         TRUE_DISTORTION, poses, IMAGE_SIZE)
    print(f"photographs: {len(photographs)} views of {IMAGE_SIZE[0]}x{IMAGE_SIZE[1]} pixels "
          f"rendered in {time.perf_counter() - started:.1f} s")

    images = tervalon.SharedImageSet(photographs)
    # A lens this mild needs no k3; left free it trades off against k2.
    settings = vision.CameraCalibrationSettings(fix_radial_distortion=[False, False, True])
    started = time.perf_counter()
    result = vision.calibrate_camera(images, board, settings)
    print(f"calibration: {len(result.selected_boards)} views used, mean reprojection error {result.mre:.3f} px, "
          f"{time.perf_counter() - started:.2f} s")

    k = result.intrinsic_matrix
    print()
    print(f"{'':8}{'truth':>10}{'recovered':>12}{'error':>10}")
    for name, truth, recovered in [("fx", TRUE_INTRINSIC[0, 0], k[0, 0]), ("fy", TRUE_INTRINSIC[1, 1], k[1, 1]),
                                   ("cx", TRUE_INTRINSIC[0, 2], k[0, 2]), ("cy", TRUE_INTRINSIC[1, 2], k[1, 2])]:
        print(f"{name:8}{truth:10.2f}{recovered:12.2f}{100 * (recovered - truth) / truth:9.3f}%")
    for name, truth, recovered in zip(["k1", "k2", "p1", "p2", "k3"], TRUE_DISTORTION, result.distortion_vector):
        print(f"{name:8}{truth:10.4f}{recovered:12.4f}")
    print()

    # Compare the two lenses where the board was seen.
    seen = np.concatenate([np.array(points) for points in result.image_points])
    rays = rendering.undistort((seen - TRUE_INTRINSIC[:2, 2]) / np.diag(TRUE_INTRINSIC)[:2], TRUE_DISTORTION)
    lens_error = rendering.distort(rays, result.distortion_vector) - rendering.distort(rays, TRUE_DISTORTION)
    print(f"lens: largest difference of the two distortion models over the seen points "
          f"{np.abs(lens_error).max() * TRUE_INTRINSIC[0, 0]:.3f} px")
    pose_errors = [np.linalg.norm(found[:3, 3] - truth[:3, 3]) for found, truth in
                   zip(result.camera_poses, [poses[i] for i in result.selected_boards])]
    print(f"poses: largest camera position error {max(pose_errors):.2f} mm at about 0.6 m")

    stored = images.components.camera_calibration
    print(f"the image set now carries the calibration: {stored is not None and np.array_equal(stored.intrinsic_matrix, k)}")

    relative = np.abs([k[0, 0] / 900.0 - 1, k[1, 1] / 895.0 - 1, k[0, 2] / 405.0 - 1, k[1, 2] / 296.0 - 1])
    if relative.max() > 0.005 or result.mre > 0.3:
        raise SystemExit("calibration did not recover the camera")


def main():
    with tempfile.TemporaryDirectory() as folder:
        folder = pathlib.Path(folder)
        file_round_trip(folder)
        calibration(folder)
    print("demo finished")
    return 0


if __name__ == "__main__":
    sys.exit(main())
