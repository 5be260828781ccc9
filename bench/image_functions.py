"""Undistortion of 20 1920x1080 views: tervalon.vision.undistort_images against a loop of
cv2.undistort over the same images, and the sharpness of the same set.

Run by hand (``make bench``); it prints both times, their ratio, and the largest pixel
difference between the two results (both build the same fixed-point maps).
"""
import time

import numpy as np

import tervalon
from tervalon import vision

SIZE = (1920, 1080)
INTRINSIC = np.array([[1400.0, 0.0, 961.5], [0.0, 1395.0, 538.0], [0.0, 0.0, 1.0]])
DISTORTION = np.array([-0.25, 0.08, 0.0008, -0.0005, 0.01])
COUNT = 20
REPEATS = 3


def images():
    rng = np.random.default_rng(3)
    coarse = rng.integers(0, 256, (COUNT, SIZE[1] // 8, SIZE[0] // 8), dtype=np.uint8)
    return np.repeat(np.repeat(coarse, 8, axis=1), 8, axis=2)


def best_of(function):
    best, value = float("inf"), None
    for _ in range(REPEATS):
        started = time.perf_counter()
        value = function()
        best = min(best, time.perf_counter() - started)
    return best, value


def main():
    import cv2

    views = images()
    image_set = tervalon.SharedImageSet(views)
    component = vision.CameraCalibrationDataComponent()
    component.image_size = list(SIZE)
    component.intrinsic_matrix = INTRINSIC
    component.distortion = DISTORTION
    image_set.components.add(component)

    ours_time, ours = best_of(lambda: vision.undistort_images(image_set).numpy()[..., 0])
    theirs_time, theirs = best_of(lambda: np.stack([cv2.undistort(v, INTRINSIC, DISTORTION) for v in views]))
    print(f"undistort {COUNT} x {SIZE[0]}x{SIZE[1]}: tervalon {ours_time:.3f} s, cv2.undistort loop "
          f"{theirs_time:.3f} s, ratio {ours_time / theirs_time:.2f} (speed-up {theirs_time / ours_time:.1f}x); "
          f"largest difference {int(np.abs(ours.astype(int) - theirs.astype(int)).max())}")

    sharp_time, _ = best_of(lambda: vision.estimate_image_sharpness(image_set))
    print(f"sharpness of {COUNT} x {SIZE[0]}x{SIZE[1]}: tervalon {sharp_time:.3f} s")


if __name__ == "__main__":
    main()
