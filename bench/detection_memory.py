"""Memory over many detection calls: detect_markers on 8 small rendered chessboard views,
called 1000 times, against the same searches through OpenCV's Python bindings
(findChessboardCorners and cornerSubPix). Each call searches its images in parallel; the
resident memory must stay flat, not grow by a few kilobytes per call.

Run by hand (``make bench``); it prints the growth per call of both after a warm-up, then
the time of one call against the same searches in a loop and in a pool of as many threads as
cores (peer time / ours, best of 5 interleaved runs after a warm-up).
"""
import pathlib
import sys
import time

import numpy as np

sys.dont_write_bytecode = True

import tervalon  # noqa: E402
from tervalon import vision  # noqa: E402
from tervalon.vision import marker_configuration as mc  # noqa: E402

from _timing import CORES, in_pool, interleaved, row  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
import rendering  # noqa: E402

CALLS = 1000
WARM_UP = 100
GRID = (7, 5)
CELL = 20.0
SIZE = (320, 240)
INTRINSIC = np.array([[300.0, 0.0, 160.0], [0.0, 300.0, 120.0], [0.0, 0.0, 1.0]])


def resident_kb():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4


def views():
    board = mc.ChessboardInfo()
    board.grid_size = GRID
    board.cell_size = (CELL, CELL)
    printed = vision.generate_markers(board, 10, 25.4 * 4).numpy()[0, ..., 0]
    mapping = rendering.print_from_target((10 + CELL, 10 + CELL), 25.4 * 4)
    rng = np.random.default_rng(3)
    poses = [rendering.camera_from_target((60 + rng.uniform(-10, 10), 40), 420, *rng.uniform(-20, 20, 3))
             for _ in range(8)]
    return board, rendering.render_views(printed, mapping, INTRINSIC, np.zeros(5), poses, SIZE, samples=2)


def growth(call):
    for _ in range(WARM_UP):
        call()
    start, started = resident_kb(), time.perf_counter()
    for _ in range(CALLS - WARM_UP):
        call()
    return (resident_kb() - start) / (CALLS - WARM_UP), (time.perf_counter() - started) / (CALLS - WARM_UP)


def main():
    board, images = views()
    image_set = tervalon.SharedImageSet(images)
    found = len(vision.detect_markers(image_set, board).image_points)
    ours = growth(lambda: vision.detect_markers(image_set, board))
    print(f"tervalon.vision   {ours[0]:7.3f} KB per call   {1000 * ours[1]:6.2f} ms per call   "
          f"({found} of {len(images)} views found, {CALLS} calls)")
    try:
        import cv2
    except ImportError:
        print("OpenCV's Python bindings (python3-opencv) are not installed: no comparison")
        return 0
    criteria = (cv2.TERM_CRITERIA_EPS + cv2.TERM_CRITERIA_COUNT, 40, 0.001)
    flags = cv2.CALIB_CB_ADAPTIVE_THRESH | cv2.CALIB_CB_NORMALIZE_IMAGE | cv2.CALIB_CB_FAST_CHECK

    def detect(image):
        ok, corners = cv2.findChessboardCorners(image, GRID, flags=flags)
        return cv2.cornerSubPix(image, corners, (5, 5), (-1, -1), criteria) if ok else None

    theirs = growth(lambda: [detect(image) for image in images])
    print(f"OpenCV {cv2.__version__:10} {theirs[0]:7.3f} KB per call   {1000 * theirs[1]:6.2f} ms per call")
    (ours, _), (loop, _), (pooled, _) = interleaved(lambda: vision.detect_markers(image_set, board),
                                                    lambda: [detect(image) for image in images],
                                                    lambda: in_pool(detect, images), repeats=5)
    row(f"detection of {len(images)} {SIZE[0]}x{SIZE[1]} views", ours, loop, "cv2 loop")
    row(f"detection of {len(images)} {SIZE[0]}x{SIZE[1]} views", ours, pooled, f"cv2 pool {CORES}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
