"""Camera calibration from 20 rendered 1280x960 views: tervalon.vision against the same
pipeline written with OpenCV's own Python bindings (detect the chessboard in each view with
findChessboardCorners and cornerSubPix, then calibrateCameraExtended).

Then one 12 MP photograph of the board with strong noise, and a 12 MP image of noise
alone: detect_markers against OpenCV's classic search at full size (run in a child process
that is stopped after a minute: on such images it takes many minutes).

Run by hand (``make bench``); it prints both times and both cameras next to the truth.
"""
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np

import tervalon
from tervalon import vision
from tervalon.vision import marker_configuration as mc

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
import rendering  # noqa: E402

SIZE = (1280, 960)
INTRINSIC = np.array([[1450.0, 0.0, 651.0], [0.0, 1445.0, 472.0], [0.0, 0.0, 1.0]])
DISTORTION = np.array([-0.14, 0.07, 0.0006, -0.0004, 0.0])
GRID = (9, 6)
CELL = 25.0
PADDING = 10
DPI = 25.4 * 8
REPEATS = 3
# Seconds OpenCV's pipeline spent detecting, in its fastest run (the rest is calibrateCameraExtended).
OPENCV_DETECTION = []


def views():
    rng = np.random.default_rng(7)
    poses = []
    for _ in range(20):
        tilt_x, tilt_y = rng.uniform(-30, 30, 2)
        roll = rng.uniform(-20, 20)
        shift = rng.uniform(-25, 25, 2)
        distance = rng.uniform(580, 680)
        poses.append(rendering.camera_from_target((100 + shift[0], 62.5 + shift[1]), distance, tilt_x, tilt_y, roll))
    board = mc.ChessboardInfo()
    board.grid_size = GRID
    board.cell_size = (CELL, CELL)
    printed = vision.generate_markers(board, PADDING, DPI).numpy()[0, ..., 0]
    mapping = rendering.print_from_target((PADDING + CELL, PADDING + CELL), DPI)
    return board, rendering.render_views(printed, mapping, INTRINSIC, DISTORTION, poses, SIZE)


def with_tervalon(board, photographs):
    images = tervalon.SharedImageSet(photographs)
    result = vision.calibrate_camera(images, board)
    return result.intrinsic_matrix, result.mre, len(result.selected_boards)


def with_opencv(cv2, photographs):
    object_points = np.zeros((GRID[0] * GRID[1], 3), np.float32)
    object_points[:, :2] = np.mgrid[0:GRID[0], 0:GRID[1]].T.reshape(-1, 2) * CELL
    objects, corners_per_view = [], []
    flags = cv2.CALIB_CB_ADAPTIVE_THRESH | cv2.CALIB_CB_NORMALIZE_IMAGE | cv2.CALIB_CB_FAST_CHECK
    criteria = (cv2.TERM_CRITERIA_EPS + cv2.TERM_CRITERIA_COUNT, 40, 0.001)
    started = time.perf_counter()
    for image in photographs:
        found, corners = cv2.findChessboardCorners(image, GRID, flags=flags)
        if not found:
            continue
        corners = cv2.cornerSubPix(image, corners, (5, 5), (-1, -1), criteria)
        objects.append(object_points)
        corners_per_view.append(corners)
    detected = time.perf_counter()
    rms, k, *_ = cv2.calibrateCameraExtended(objects, corners_per_view, SIZE, None, None)
    OPENCV_DETECTION.append((time.perf_counter() - started, detected - started))
    return k, rms, len(objects)


def timed(function, *arguments):
    best, value = float("inf"), None
    for _ in range(REPEATS):
        started = time.perf_counter()
        value = function(*arguments)
        best = min(best, time.perf_counter() - started)
    return best, value


def describe(name, seconds, value):
    k, error, used = value
    relative = [k[0, 0] / INTRINSIC[0, 0] - 1, k[1, 1] / INTRINSIC[1, 1] - 1, k[0, 2] / INTRINSIC[0, 2] - 1,
                k[1, 2] / INTRINSIC[1, 2] - 1]
    print(f"{name:18}{seconds:8.3f} s   views {used:2}   fx {k[0, 0]:8.2f} fy {k[1, 1]:8.2f} cx {k[0, 2]:7.2f} "
          f"cy {k[1, 2]:7.2f}   largest error {100 * max(map(abs, relative)):.3f} %   reprojection {error:.3f} px")


LARGE_SIZE = (4000, 3000)
LARGE_INTRINSIC = np.array([[3600.0, 0.0, 2010.0], [0.0, 3600.0, 1490.0], [0.0, 0.0, 1.0]])
LARGE_NOISE = 30.0
PEER_LIMIT = 60.0
PEER_SCRIPT = """
import sys, time, numpy as np, cv2
image = np.load(sys.argv[1])
started = time.perf_counter()
flags = cv2.CALIB_CB_ADAPTIVE_THRESH | cv2.CALIB_CB_NORMALIZE_IMAGE | cv2.CALIB_CB_FAST_CHECK
found, corners = cv2.findChessboardCorners(image, (int(sys.argv[2]), int(sys.argv[3])), flags=flags)
if found:
    corners = cv2.cornerSubPix(image, corners, (5, 5), (-1, -1), (cv2.TERM_CRITERIA_EPS + cv2.TERM_CRITERIA_COUNT, 40, 0.001))
print(time.perf_counter() - started, int(found))
"""


def large_photographs(board):
    """A 12 MP view of the board with noise of LARGE_NOISE grey levels, the true corners,
    and a 12 MP image of noise alone."""
    printed = vision.generate_markers(board, PADDING, DPI).numpy()[0, ..., 0]
    mapping = rendering.print_from_target((PADDING + CELL, PADDING + CELL), DPI)
    pose = rendering.camera_from_target((100, 62.5), 520, 20, -15, 8)
    view = rendering.render_views(printed, mapping, LARGE_INTRINSIC, DISTORTION, [pose], LARGE_SIZE, samples=1)[0]
    rng = np.random.default_rng(11)
    photo = np.clip(view + rng.normal(0, LARGE_NOISE, view.shape), 0, 255).astype(np.uint8)
    corners = np.zeros((GRID[0] * GRID[1], 3))
    corners[:, :2] = np.mgrid[0:GRID[0], 0:GRID[1]].T.reshape(-1, 2) * CELL
    truth = rendering.project(corners, LARGE_INTRINSIC, DISTORTION, pose)
    noise = rng.integers(0, 256, (LARGE_SIZE[1], LARGE_SIZE[0]), dtype=np.uint8)
    return photo, truth, noise


def with_opencv_in_a_child(image):
    """Seconds OpenCV's classic search takes at full size, or None when stopped."""
    with tempfile.TemporaryDirectory() as folder:
        path = pathlib.Path(folder) / "image.npy"
        np.save(path, image)
        try:
            run = subprocess.run([sys.executable, "-c", PEER_SCRIPT, str(path), str(GRID[0]), str(GRID[1])],
                                 capture_output=True, text=True, timeout=PEER_LIMIT)
        except subprocess.TimeoutExpired:
            return None
    return float(run.stdout.split()[0])


def large_images(board):
    started = time.perf_counter()
    photo, truth, noise = large_photographs(board)
    print(f"rendered a {LARGE_SIZE[0]}x{LARGE_SIZE[1]} view with noise of {LARGE_NOISE:.0f} grey levels "
          f"in {time.perf_counter() - started:.1f} s")
    for name, image in (("board with noise", photo), ("noise alone", noise)):
        def detect():
            try:
                return vision.detect_markers(tervalon.SharedImageSet(image), board)
            except tervalon.AlgorithmExecutionError:
                return None
        seconds, result = timed(detect)
        accuracy = ""
        if result is not None:
            found = np.asarray(result.image_points[0]).reshape(-1, 2)
            errors = np.linalg.norm(found - truth, axis=1)
            accuracy = f"   corners against the truth: rms {np.sqrt(np.mean(errors ** 2)):.3f} px, " \
                       f"largest {errors.max():.3f} px"
        print(f"{name:18}tervalon.vision {seconds:7.3f} s   {'found' if result else 'not found'}{accuracy}")
        try:
            import cv2  # noqa: F401
        except ImportError:
            continue
        theirs = with_opencv_in_a_child(image)
        if theirs is None:
            print(f"{'':18}OpenCV classic  > {PEER_LIMIT:.0f} s (stopped)   speed-up: > {PEER_LIMIT / seconds:.0f}x")
        else:
            print(f"{'':18}OpenCV classic  {theirs:7.3f} s   speed-up: {theirs / seconds:.2f}x")


def main():
    started = time.perf_counter()
    board, photographs = views()
    print(f"rendered {len(photographs)} views of {SIZE[0]}x{SIZE[1]} in {time.perf_counter() - started:.1f} s; "
          f"best of {REPEATS} runs each")
    print(f"{'truth':18}{'':8}     {'':10}      fx {INTRINSIC[0, 0]:8.2f} fy {INTRINSIC[1, 1]:8.2f} "
          f"cx {INTRINSIC[0, 2]:7.2f} cy {INTRINSIC[1, 2]:7.2f}")
    ours = timed(with_tervalon, board, photographs)
    describe("tervalon.vision", *ours)
    try:
        import cv2
    except ImportError:
        print("OpenCV's Python bindings (python3-opencv) are not installed: no comparison")
        return 0
    theirs = timed(with_opencv, cv2, photographs)
    describe(f"OpenCV {cv2.__version__}", *theirs)
    detection = min(OPENCV_DETECTION)[1]
    print(f"{'':18}of which detection {detection:.3f} s, calibration {theirs[0] - detection:.3f} s")
    print(f"speed-up: {theirs[0] / ours[0]:.2f}x")
    print()
    large_images(board)
    return 0


if __name__ == "__main__":
    sys.exit(main())
