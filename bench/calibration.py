"""Camera calibration from 20 rendered 1280x960 views: tervalon.vision against the same
pipeline written with OpenCV's own Python bindings (detect the chessboard in each view with
findChessboardCorners and cornerSubPix, in a loop and in a pool of as many threads as cores,
then calibrateCameraExtended); and the chessboard detection of the 20 views alone
(detect_markers against the same loop and pool).

Then one 12 MP photograph of the board with strong noise, and a 12 MP image of noise
alone: detect_markers against OpenCV's classic search at full size, run once in a child
process that is stopped after PEER_LIMIT seconds (on such images it takes many minutes): the
ratio is then a lower bound.

Run by hand (``make bench``); peer time / ours, best of 3 interleaved runs after a warm-up,
and both cameras next to the truth.
"""
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.dont_write_bytecode = True

import tervalon  # noqa: E402
from tervalon import vision  # noqa: E402
from tervalon.vision import marker_configuration as mc  # noqa: E402

from _timing import CORES, in_pool, interleaved, row  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
import rendering  # noqa: E402

SIZE = (1280, 960)
INTRINSIC = np.array([[1450.0, 0.0, 651.0], [0.0, 1445.0, 472.0], [0.0, 0.0, 1.0]])
DISTORTION = np.array([-0.14, 0.07, 0.0006, -0.0004, 0.0])
GRID = (9, 6)
CELL = 25.0
PADDING = 10
DPI = 25.4 * 8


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


def opencv_detection(cv2, photographs, pooled):
    """Corners of each view (None where the board is not found), in a loop or a pool."""
    flags = cv2.CALIB_CB_ADAPTIVE_THRESH | cv2.CALIB_CB_NORMALIZE_IMAGE | cv2.CALIB_CB_FAST_CHECK
    criteria = (cv2.TERM_CRITERIA_EPS + cv2.TERM_CRITERIA_COUNT, 40, 0.001)

    def detect(image):
        found, corners = cv2.findChessboardCorners(image, GRID, flags=flags)
        return cv2.cornerSubPix(image, corners, (5, 5), (-1, -1), criteria) if found else None

    return in_pool(detect, photographs) if pooled else [detect(image) for image in photographs]


def with_opencv(cv2, photographs, pooled):
    object_points = np.zeros((GRID[0] * GRID[1], 3), np.float32)
    object_points[:, :2] = np.mgrid[0:GRID[0], 0:GRID[1]].T.reshape(-1, 2) * CELL
    corners_per_view = [c for c in opencv_detection(cv2, photographs, pooled) if c is not None]
    rms, k, *_ = cv2.calibrateCameraExtended([object_points] * len(corners_per_view), corners_per_view, SIZE,
                                             None, None)
    return k, rms, len(corners_per_view)


def describe(name, seconds, value):
    k, error, used = value
    relative = [k[0, 0] / INTRINSIC[0, 0] - 1, k[1, 1] / INTRINSIC[1, 1] - 1, k[0, 2] / INTRINSIC[0, 2] - 1,
                k[1, 2] / INTRINSIC[1, 2] - 1]
    print(f"{name:18}{seconds:8.3f} s   views {used:2}   fx {k[0, 0]:8.2f} fy {k[1, 1]:8.2f} cx {k[0, 2]:7.2f} "
          f"cy {k[1, 2]:7.2f}   largest error {100 * max(map(abs, relative)):.3f} %   reprojection {error:.3f} px")


LARGE_SIZE = (4000, 3000)
LARGE_INTRINSIC = np.array([[3600.0, 0.0, 2010.0], [0.0, 3600.0, 1490.0], [0.0, 0.0, 1.0]])
LARGE_NOISE = 30.0
PEER_LIMIT = 10.0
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
        ((seconds, result),) = interleaved(detect)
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
            print(f"{'':18}OpenCV classic  > {PEER_LIMIT:.0f} s (stopped, one run)   peer/ours > {PEER_LIMIT / seconds:.0f}")
        else:
            print(f"{'':18}OpenCV classic  {theirs:7.3f} s (one run)   peer/ours {theirs / seconds:.2f}")


def main():
    started = time.perf_counter()
    board, photographs = views()
    print(f"rendered {len(photographs)} views of {SIZE[0]}x{SIZE[1]} in {time.perf_counter() - started:.1f} s; "
          "best of 3 interleaved runs")
    try:
        import cv2
    except ImportError:
        print("OpenCV's Python bindings (python3-opencv) are not installed: no comparison")
        return 0
    print(f"{'truth':18}{'':8}     {'':10}      fx {INTRINSIC[0, 0]:8.2f} fy {INTRINSIC[1, 1]:8.2f} "
          f"cx {INTRINSIC[0, 2]:7.2f} cy {INTRINSIC[1, 2]:7.2f}")
    ours, loop, pooled = interleaved(lambda: with_tervalon(board, photographs),
                                     lambda: with_opencv(cv2, photographs, False),
                                     lambda: with_opencv(cv2, photographs, True))
    describe("tervalon.vision", *ours)
    describe(f"OpenCV {cv2.__version__}", *loop)
    row("calibrate_camera, 20 views", ours[0], loop[0], "cv2 loop")
    row("calibrate_camera, 20 views", ours[0], pooled[0], f"cv2 pool {CORES}")

    image_set = tervalon.SharedImageSet(photographs)
    ours, loop, pooled = interleaved(lambda: vision.detect_markers(image_set, board),
                                     lambda: opencv_detection(cv2, photographs, False),
                                     lambda: opencv_detection(cv2, photographs, True))
    found = f"found {len(ours[1].image_points)} / {sum(c is not None for c in loop[1])}"
    row("chessboard detection, 20 views", ours[0], loop[0], "cv2 loop", found)
    row("chessboard detection, 20 views", ours[0], pooled[0], f"cv2 pool {CORES}")
    print()
    large_images(board)
    return 0


if __name__ == "__main__":
    sys.exit(main())
