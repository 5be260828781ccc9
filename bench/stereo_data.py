"""Stereo recordings: splitting side-by-side and line-interlaced frames into stereo image
sets, and writing and reading them back as a tvl file, with tervalon.vision and with the
same steps in OpenCV's Python bindings (NumPy slicing for the split, cv2.resize for the
line interpolation, uncompressed multi-page TIFF through cv2.imwritemulti/imreadmulti for
the file).

Run by hand (``make bench``); it prints both times and their ratio for each job.
"""
import sys
import tempfile
import time
import pathlib

import numpy as np

import tervalon
from tervalon.vision import stereo

FRAMES = 20
HEIGHT, WIDTH = 720, 1280
REPEATS = 5


def timed(function, *arguments):
    best, value = float("inf"), None
    for _ in range(REPEATS):
        started = time.perf_counter()
        value = function(*arguments)
        best = min(best, time.perf_counter() - started)
    return best, value


def report(job, ours, theirs):
    print(f"{job:34} tervalon {1000 * ours:8.1f} ms   OpenCV {1000 * theirs:8.1f} ms   "
          f"ratio (OpenCV / tervalon) {theirs / ours:5.2f}")


def main():
    try:
        import cv2
    except ImportError:
        print("OpenCV's Python bindings (python3-opencv) are not installed: no comparison")
        return 0
    rng = np.random.default_rng(3)
    frames = rng.integers(0, 256, size=(FRAMES, HEIGHT, 2 * WIDTH, 3), dtype=np.uint8)
    side_by_side = tervalon.SharedImageSet(frames)
    interlaced_frames = frames[:, :, :WIDTH].copy()
    interlaced = tervalon.SharedImageSet(interlaced_frames)
    print(f"{FRAMES} frames of {2 * WIDTH}x{HEIGHT} (side by side) and {WIDTH}x{HEIGHT} (interlaced), "
          f"RGB uint8; best of {REPEATS} runs")

    ours, pairs = timed(stereo.convert_side_by_side_to_stereo, side_by_side)
    theirs, _ = timed(lambda: [(f[:, :WIDTH].copy(), f[:, WIDTH:].copy()) for f in frames])
    report("side-by-side split", ours, theirs)

    ours, _ = timed(stereo.convert_interlaced_to_stereo, interlaced)
    theirs, _ = timed(lambda: [(f[1::2].copy(), f[0::2].copy()) for f in interlaced_frames])
    report("interlaced split", ours, theirs)

    ours, _ = timed(lambda: stereo.convert_interlaced_to_stereo(interlaced, resample_to_original_size=True))
    theirs, _ = timed(lambda: [(cv2.resize(f[1::2], (WIDTH, HEIGHT), interpolation=cv2.INTER_LINEAR),
                                cv2.resize(f[0::2], (WIDTH, HEIGHT), interpolation=cv2.INTER_LINEAR))
                               for f in interlaced_frames])
    report("interlaced split, full height", ours, theirs)

    with tempfile.TemporaryDirectory() as folder:
        folder = pathlib.Path(folder)
        tvl = str(folder / "recording.tvl")
        left_pages = [pairs.left[k].numpy() for k in range(FRAMES)]
        right_pages = [pairs.right[k].numpy() for k in range(FRAMES)]
        params = [cv2.IMWRITE_TIFF_COMPRESSION, 1]

        def write_tiff():
            cv2.imwritemulti(str(folder / "left.tiff"), left_pages, params)
            cv2.imwritemulti(str(folder / "right.tiff"), right_pages, params)

        def read_tiff():
            return (cv2.imreadmulti(str(folder / "left.tiff"), flags=cv2.IMREAD_UNCHANGED)[1],
                    cv2.imreadmulti(str(folder / "right.tiff"), flags=cv2.IMREAD_UNCHANGED)[1])

        ours, _ = timed(stereo.save, pairs, tvl)
        theirs, _ = timed(write_tiff)
        report("write the stereo set", ours, theirs)
        ours, (loaded,) = timed(tervalon.io.load, tvl)
        theirs, _ = timed(read_tiff)
        report("read the stereo set", ours, theirs)
        assert loaded.left[FRAMES - 1].numpy().tobytes() == left_pages[-1].tobytes()
    return 0


if __name__ == "__main__":
    sys.exit(main())
