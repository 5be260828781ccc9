"""Stereo registration and reconstruction: tervalon.vision against OpenCV's own Python
bindings on the same rendered data, in one process.

1. Registration of two calibrated cameras from 10 rendered 640x480 chessboard pairs:
   ``stereo.register_camera`` (both cameras' images searched at once, in parallel) against
   findChessboardCorners + cornerSubPix on both views (in a loop, and in a pool of as many
   threads as cores) and cv2.stereoCalibrate with the intrinsics fixed.
2. Reconstruction of a rendered 1282x1110 rectified pair (slanted plane and box), 224
   disparities, block 5: ``stereo.stereo_reconstruction`` with semi-global matching
   (disparity, depth and a coloured point cloud) against cv2.StereoSGBM.compute +
   cv2.reprojectImageTo3D on identical parameters; the disparities must be equal. Then four
   strips of 272 rows of it as the pairs of one stereo set, against the same two cv2 calls
   per pair, in a loop and in a pool.

Run by hand (``make bench``); peer time / ours, best of 3 interleaved runs after a warm-up.
"""
import math
import pathlib
import sys
import time

import numpy as np

sys.dont_write_bytecode = True

import tervalon  # noqa: E402
from tervalon import vision  # noqa: E402
from tervalon.vision import marker_configuration as mc  # noqa: E402
from tervalon.vision import stereo  # noqa: E402

from _timing import CORES, in_pool, interleaved, row  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
import rendering  # noqa: E402
import stereo_rendering  # noqa: E402

# A registration takes a few tens of milliseconds: more runs, so that a busy machine does
# not decide the ratio.
REGISTRATION_REPEATS = 7

BOARD_SIZE = (640, 480)
LEFT = (np.array([[800.0, 0.0, 320.5], [0.0, 800.0, 239.0], [0.0, 0.0, 1.0]]), np.array([-0.1, 0.03, 0.0, 0.0, 0.0]))
RIGHT = (np.array([[790.0, 0.0, 317.0], [0.0, 795.0, 243.0], [0.0, 0.0, 1.0]]),
         np.array([-0.08, 0.02, 0.0003, -0.0002, 0.0]))
RIGHT_FROM_LEFT = stereo_rendering.rigid(rendering.rotation(math.radians(1.0), math.radians(-3.0), math.radians(0.5)),
                                         [-120.0, 2.0, 3.0])
GRID, CELL, PADDING, DPI = (9, 6), 30.0, 10, 25.4 * 8

# A large pair: disparities from about 130 (the plane) to 190 (the box) of the 224 searched.
SCENE_SIZE = (1282, 1110)
SCENE_K = np.array([[1100.0, 0.0, 640.5], [0.0, 1100.0, 554.5], [0.0, 0.0, 1.0]])
BASELINE = 120.0
SGBM = dict(block_size=5, min_disparity=0, num_disparities=224, p1=200, p2=800, disp12_max_diff=1, pre_filter_cap=63,
            uniqueness_ratio=10, speckle_window_size=100, speckle_range=2, mode=0)
PAIRS = 4
SET_ROWS = 272


def calibrated(views, camera, registration=None):
    images = tervalon.SharedImageSet(views)
    calibration = vision.CameraCalibrationDataComponent()
    calibration.intrinsic_matrix = camera[0]
    calibration.distortion = camera[1]
    calibration.image_size = np.array(views.shape[1:3][::-1], np.int32)
    if registration is not None:
        calibration.registration = registration
    images.components.add(calibration)
    return images


# --- registration ------------------------------------------------------------------------

def board_pairs():
    board = mc.ChessboardInfo()
    board.grid_size = GRID
    board.cell_size = (CELL, CELL)
    printed = vision.generate_markers(board, PADDING, DPI)[0].numpy()[..., 0]
    rng = np.random.default_rng(3)
    poses = []
    for _ in range(10):
        tilt_x, tilt_y = rng.uniform(-20, 20, 2)
        shift = rng.uniform(-20, 20, 2)
        poses.append(rendering.camera_from_target((60 + shift[0], 75 + shift[1]), rng.uniform(640, 720), tilt_x,
                                                  tilt_y, rng.uniform(-8, 8)))
    left, right = stereo_rendering.chessboard_pairs(printed, rendering.print_from_target((PADDING + CELL,) * 2, DPI),
                                                    poses, LEFT, RIGHT, RIGHT_FROM_LEFT, BOARD_SIZE, samples=3)
    return board, left, right


def register_with_tervalon(board, left, right):
    first, second = calibrated(left, LEFT), calibrated(right, RIGHT)
    stereo.register_camera(first, second, board)
    return np.linalg.inv(second.components.camera_calibration.registration)


def register_with_opencv(cv2, left, right, pooled):
    object_points = np.zeros((GRID[0] * GRID[1], 3), np.float32)
    object_points[:, :2] = np.mgrid[0:GRID[0], 0:GRID[1]].T.reshape(-1, 2) * CELL
    criteria = (cv2.TERM_CRITERIA_EPS + cv2.TERM_CRITERIA_COUNT, 40, 0.001)
    flags = cv2.CALIB_CB_ADAPTIVE_THRESH | cv2.CALIB_CB_NORMALIZE_IMAGE | cv2.CALIB_CB_FAST_CHECK

    def detect(image):
        found, corners = cv2.findChessboardCorners(image, GRID, flags=flags)
        return cv2.cornerSubPix(image, corners, (5, 5), (-1, -1), criteria) if found else None

    views = list(left) + list(right)
    corners = in_pool(detect, views) if pooled else [detect(view) for view in views]
    objects, first, second = [], [], []
    for a, b in zip(corners[:len(left)], corners[len(left):]):
        if a is None or b is None:
            continue
        first.append(a)
        second.append(b)
        objects.append(object_points)
    result = cv2.stereoCalibrate(objects, first, second, LEFT[0], LEFT[1], RIGHT[0], RIGHT[1], BOARD_SIZE,
                                 flags=cv2.CALIB_FIX_INTRINSIC)
    transform = np.eye(4)
    transform[:3, :3], transform[:3, 3] = result[5], result[6].ravel()
    return transform


def rig_errors(transform):
    angle = math.degrees(math.acos(np.clip((np.trace(transform[:3, :3].T @ RIGHT_FROM_LEFT[:3, :3]) - 1) / 2, -1, 1)))
    return angle, 100 * np.linalg.norm(transform[:3, 3] - RIGHT_FROM_LEFT[:3, 3]) / np.linalg.norm(RIGHT_FROM_LEFT[:3, 3])


def registration(cv2):
    board, left, right = board_pairs()
    print(f"registration: {len(left)} rendered {BOARD_SIZE[0]}x{BOARD_SIZE[1]} pairs, best of {REGISTRATION_REPEATS} "
          "interleaved runs")
    ours, loop, pooled = interleaved(lambda: register_with_tervalon(board, left, right),
                                     lambda: register_with_opencv(cv2, left, right, False),
                                     lambda: register_with_opencv(cv2, left, right, True),
                                     repeats=REGISTRATION_REPEATS)
    errors = ["rotation error {:.4f} deg, translation error {:.3f} %".format(*rig_errors(t))
              for t in (ours[1], loop[1])]
    row("register_camera", ours[0], loop[0], "cv2 loop", f"ours: {errors[0]}; cv2: {errors[1]}")
    row("register_camera", ours[0], pooled[0], f"cv2 pool {CORES}")


# --- reconstruction ----------------------------------------------------------------------

def reconstruct_with_tervalon(left, right, parameters):
    return stereo.stereo_reconstruction(left, right, reconstruction_parameters=parameters)


def reconstruct_with_opencv(cv2, left, right, q):
    matcher = cv2.StereoSGBM_create(minDisparity=SGBM["min_disparity"], numDisparities=SGBM["num_disparities"],
                                    blockSize=SGBM["block_size"], P1=SGBM["p1"], P2=SGBM["p2"],
                                    disp12MaxDiff=SGBM["disp12_max_diff"], preFilterCap=SGBM["pre_filter_cap"],
                                    uniquenessRatio=SGBM["uniqueness_ratio"],
                                    speckleWindowSize=SGBM["speckle_window_size"], speckleRange=SGBM["speckle_range"],
                                    mode=cv2.STEREO_SGBM_MODE_SGBM)
    disparity = matcher.compute(left, right).astype(np.float32) / 16.0
    return disparity, cv2.reprojectImageTo3D(disparity, q)


def reconstruction(cv2):
    started = time.perf_counter()
    left, right, _ = stereo_rendering.textured_scene(SCENE_K, SCENE_SIZE, BASELINE, samples=1,
                                                     box_min=(-300, -150, 700), box_max=(100, 150, 800))
    print(f"reconstruction: rendered a {SCENE_SIZE[0]}x{SCENE_SIZE[1]} pair in {time.perf_counter() - started:.1f} s; "
          f"{SGBM['num_disparities']} disparities, block {SGBM['block_size']}; best of 3 interleaved runs")
    right_registration = np.eye(4)
    right_registration[0, 3] = BASELINE
    left_set = calibrated(left[None], (SCENE_K, np.zeros(5)))
    right_set = calibrated(right[None], (SCENE_K, np.zeros(5)), right_registration)
    parameters = stereo.SemiGlobalBlockMatchingParameters(**SGBM)
    q = np.array([[1, 0, 0, -SCENE_K[0, 2]], [0, 1, 0, -SCENE_K[1, 2]], [0, 0, 0, SCENE_K[0, 0]],
                  [0, 0, 1 / BASELINE, 0]])

    (ours, result), (theirs, (disparity, _)) = interleaved(
        lambda: reconstruct_with_tervalon(left_set, right_set, parameters),
        lambda: reconstruct_with_opencv(cv2, left, right, q))
    mine = np.squeeze(result.disparity.numpy())
    invalid = disparity < SGBM["min_disparity"]
    equal = np.array_equal(np.isnan(mine), invalid) and np.array_equal(mine[~invalid], disparity[~invalid])
    row("stereo_reconstruction, one pair", ours, theirs, "SGBM+reproject",
        f"{len(result.point_clouds[0].points)} points; disparity equal: {equal}")

    # The set: four strips of SET_ROWS rows of the same pair, so that the run stays short.
    strips = [(left[k * SET_ROWS:(k + 1) * SET_ROWS].copy(), right[k * SET_ROWS:(k + 1) * SET_ROWS].copy())
              for k in range(PAIRS)]
    left_many = calibrated(np.stack([a for a, _ in strips]), (SCENE_K, np.zeros(5)))
    right_many = calibrated(np.stack([b for _, b in strips]), (SCENE_K, np.zeros(5)), right_registration)
    (ours, _), (loop, _), (pooled, _) = interleaved(
        lambda: reconstruct_with_tervalon(left_many, right_many, parameters),
        lambda: [reconstruct_with_opencv(cv2, a, b, q) for a, b in strips],
        lambda: in_pool(lambda pair: reconstruct_with_opencv(cv2, *pair, q), strips))
    label = f"stereo_reconstruction, set of {PAIRS} {SCENE_SIZE[0]}x{SET_ROWS}"
    row(label, ours, loop, "cv2 loop")
    row(label, ours, pooled, f"cv2 pool {CORES}")


def main():
    try:
        import cv2
    except ImportError:
        print("OpenCV's Python bindings (python3-opencv) are not installed: no comparison")
        return 0
    registration(cv2)
    reconstruction(cv2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
