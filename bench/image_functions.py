"""Undistortion of 20 1920x1080 views, grey and colour: tervalon.vision.undistort_images on
the whole set against what a cv2 user writes: the maps built once with
cv2.initUndistortRectifyMap (outside the timing), then cv2.remap per image, in a plain loop
and, with all threads, in a pool of as many threads as cores. Run once on one thread and
once on all (OpenCV's pool limited on both sides), each in its own process. Then, on all
threads, the sharpness of 4 of the grey views (no peer). Last, loading one colour view from
a PNG, JPEG and (LZW) TIFF file cv2.imwrite made: tervalon.io.load, which also checks the
file for damage, against cv2.imread; and a TIFF file of 5000 small pages against
cv2.imreadmulti.

Run by hand (``make bench``); peer time / ours, and the largest pixel difference between the
two results (both use the same fixed-point maps).
"""
import pathlib
import sys
import tempfile

import numpy as np

sys.dont_write_bytecode = True

from _timing import CORES, apply_thread_limit, in_pool, interleaved, per_thread_setting, row  # noqa: E402

SIZE = (1920, 1080)
INTRINSIC = np.array([[1400.0, 0.0, 961.5], [0.0, 1395.0, 538.0], [0.0, 0.0, 1.0]])
DISTORTION = np.array([-0.25, 0.08, 0.0008, -0.0005, 0.01])
COUNT = 20
SHARPNESS_COUNT = 4
PAGES = 5000


def images(channels):
    rng = np.random.default_rng(3)
    coarse = rng.integers(0, 256, (COUNT, SIZE[1] // 8, SIZE[0] // 8, channels), dtype=np.uint8)
    views = np.repeat(np.repeat(coarse, 8, axis=1), 8, axis=2)
    return views[..., 0].copy() if channels == 1 else views


def child():
    threads = apply_thread_limit()
    import cv2
    import tervalon
    from tervalon import vision

    first, second = cv2.initUndistortRectifyMap(INTRINSIC, DISTORTION, None, INTRINSIC, SIZE, cv2.CV_16SC2)
    remap = lambda view: cv2.remap(view, first, second, cv2.INTER_LINEAR)  # noqa: E731
    for name, channels in (("grey", 1), ("colour", 3)):
        views = images(channels)
        image_set = tervalon.SharedImageSet(views)
        component = vision.CameraCalibrationDataComponent()
        component.image_size = list(SIZE)
        component.intrinsic_matrix = INTRINSIC
        component.distortion = DISTORTION
        image_set.components.add(component)

        jobs = [lambda: vision.undistort_images(image_set).numpy(), lambda: np.stack([remap(v) for v in views])]
        if threads > 1:
            jobs.append(lambda: np.stack(in_pool(remap, views)))
        timings = interleaved(*jobs)
        ours, theirs = timings[0][1].reshape(views.shape), timings[1][1]
        difference = int(np.abs(ours.astype(int) - theirs.astype(int)).max())
        label = f"undistort {COUNT} {name} {SIZE[0]}x{SIZE[1]}"
        row(label, timings[0][0], timings[1][0], "remap loop", f"largest difference {difference}")
        if threads > 1:
            row(label, timings[0][0], timings[2][0], f"remap pool {CORES}")
        if name == "grey" and threads > 1:
            few = tervalon.SharedImageSet(views[:SHARPNESS_COUNT])
            sharpness = interleaved(lambda: vision.estimate_image_sharpness(few))[0][0]
            print(f"  {f'sharpness of {SHARPNESS_COUNT} grey views (no peer)':46} ours {sharpness * 1000:9.1f} ms",
                  flush=True)
    with tempfile.TemporaryDirectory() as folder:
        view = images(3)[0]
        for extension in ("png", "jpg", "tif"):
            path = str(pathlib.Path(folder) / f"view.{extension}")
            cv2.imwrite(path, view)
            (ours, (loaded,)), (theirs, read) = interleaved(lambda: tervalon.io.load(path),
                                                            lambda: cv2.imread(path, cv2.IMREAD_UNCHANGED))
            difference = int(np.abs(loaded.numpy()[0][..., ::-1].astype(int) - read.astype(int)).max())
            row(f"load a colour {SIZE[0]}x{SIZE[1]} .{extension} file", ours, theirs, "cv2.imread",
                f"largest difference {difference}")
        # Many small pages: each page's directory is found after the last one's, not by
        # walking from the first (which made the load quadratic in the pages).
        path = str(pathlib.Path(folder) / "pages.tif")
        pages = list(np.random.default_rng(5).integers(0, 256, (PAGES, 4, 4), dtype=np.uint8))
        cv2.imwritemulti(path, pages)
        (ours, (loaded,)), (theirs, (_, read)) = interleaved(
            lambda: tervalon.io.load(path), lambda: cv2.imreadmulti(path, flags=cv2.IMREAD_UNCHANGED))
        difference = int(np.abs(loaded.numpy()[..., 0].astype(int) - np.stack(read).astype(int)).max())
        row(f"load a .tif file of {PAGES} pages of 4x4", ours, theirs, "cv2.imreadmulti",
            f"largest difference {difference}")


def main():
    if apply_thread_limit() is not None:
        child()
        return 0
    try:
        import cv2  # noqa: F401
    except ImportError:
        print("OpenCV's Python bindings (python3-opencv) are not installed: no comparison")
        return 0
    print("undistortion: maps built once for the peer (not timed); best of 3 interleaved runs")
    return 0 if per_thread_setting(__file__) else 1


if __name__ == "__main__":
    sys.exit(main())
