"""Stereo recordings: splitting side-by-side and line-interlaced frames into stereo image
sets, and writing and reading them back as a tvl file, with tervalon.vision and with what a
NumPy / cv2 user writes: slicing of the whole stack for the split, cv2.resize per frame for the
line interpolation (also in a pool of as many threads as cores), uncompressed multi-page TIFF
through cv2.imwritemulti / imreadmulti for the file.

Run by hand (``make bench``); peer time / ours for each job.
"""
import pathlib
import sys
import tempfile

import numpy as np

sys.dont_write_bytecode = True

import tervalon  # noqa: E402
from tervalon.vision import stereo  # noqa: E402

from _timing import CORES, in_pool, interleaved, row  # noqa: E402

FRAMES = 20
HEIGHT, WIDTH = 720, 1280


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
    print(f"{FRAMES} frames of {2 * WIDTH}x{HEIGHT} (side by side) and {WIDTH}x{HEIGHT} (interlaced), RGB uint8; "
          "best of 3 interleaved runs")

    (ours, pairs), (theirs, _) = interleaved(
        lambda: stereo.convert_side_by_side_to_stereo(side_by_side),
        lambda: (frames[:, :, :WIDTH].copy(), frames[:, :, WIDTH:].copy()), repeats=5)
    row("side-by-side split", ours, theirs, "NumPy slicing")

    (ours, _), (theirs, _) = interleaved(
        lambda: stereo.convert_interlaced_to_stereo(interlaced),
        lambda: (interlaced_frames[:, 1::2].copy(), interlaced_frames[:, 0::2].copy()), repeats=5)
    row("interlaced split", ours, theirs, "NumPy slicing")

    def resized(frame):
        return (cv2.resize(frame[1::2], (WIDTH, HEIGHT), interpolation=cv2.INTER_LINEAR),
                cv2.resize(frame[0::2], (WIDTH, HEIGHT), interpolation=cv2.INTER_LINEAR))

    (ours, _), (loop, _), (pooled, _) = interleaved(
        lambda: stereo.convert_interlaced_to_stereo(interlaced, resample_to_original_size=True),
        lambda: [resized(f) for f in interlaced_frames], lambda: in_pool(resized, interlaced_frames))
    row("interlaced split, full height", ours, loop, "cv2.resize loop")
    row("interlaced split, full height", ours, pooled, f"resize pool {CORES}")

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

        (ours, _), (theirs, _) = interleaved(lambda: stereo.save(pairs, tvl), write_tiff)
        row("write the stereo set", ours, theirs, "TIFF pages")
        (ours, (loaded,)), (theirs, _) = interleaved(lambda: tervalon.io.load(tvl), read_tiff)
        row("read the stereo set", ours, theirs, "TIFF pages")
        assert loaded.left[FRAMES - 1].numpy().tobytes() == left_pages[-1].tobytes()
    return 0


if __name__ == "__main__":
    sys.exit(main())
