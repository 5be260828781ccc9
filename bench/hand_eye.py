"""Hand-eye calibration from 40 robot poses with noise (0.05 deg, 0.2 mm) and 10 % outlying
camera poses: tervalon.vision.hand_eye_calibration (Tsai-Lenz with RANSAC, and the global
search) against every method of cv2.calibrateHandEye on the same poses.

Run by hand (``make bench``); it prints each method's rotation and translation error of the
hand-eye transform and its time.
"""
import math
import pathlib
import sys
import time

import numpy as np

from tervalon import vision

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
import test_functions_hand_eye as truth  # noqa: E402


def errors(hand_from_moving):
    rotation = truth.angle_between(hand_from_moving, truth.HAND_FROM_MOVING)
    return rotation, float(np.linalg.norm(hand_from_moving[:3, 3] - truth.HAND_FROM_MOVING[:3, 3]))


def timed(function):
    started = time.perf_counter()
    value = function()
    return time.perf_counter() - started, value


def main():
    import cv2

    for label, outliers in (("noise only", 0.0), ("noise and 10 % outliers", 0.1)):
        first, second = truth.recording(count=40, noise=(0.05, 0.2), outliers=outliers, seed=11)
        print(f"-- {label}")
        rows = []
        for name, keywords in (("tervalon TSAI_LENZ", {}),
                               ("tervalon TSAI_LENZ + RANSAC", {"use_ransac": True}),
                               ("tervalon GLOBAL_MLSL", {"method": vision.HandEyeCalibrationMethod.GLOBAL_MLSL})):
            seconds, result = timed(lambda: vision.hand_eye_calibration(first, second, **keywords))
            rows.append((name, seconds, *errors(result[2])))
        base_from_hand = second.poses
        camera_from_target = first.poses
        for method in ("TSAI", "PARK", "HORAUD", "ANDREFF", "DANIILIDIS"):
            flag = getattr(cv2, "CALIB_HAND_EYE_" + method)
            seconds, (rotation, translation) = timed(lambda: cv2.calibrateHandEye(
                base_from_hand[:, :3, :3], base_from_hand[:, :3, 3], camera_from_target[:, :3, :3],
                camera_from_target[:, :3, 3], method=flag))
            estimate = np.eye(4)
            estimate[:3, :3], estimate[:3, 3] = rotation, translation.ravel()
            rows.append(("cv2 " + method, seconds, *errors(estimate)))
        for name, seconds, rotation, translation in rows:
            print(f"{name:30s} rotation error {rotation:8.4f} deg  translation error {translation:9.3f} mm  "
                  f"{seconds * 1000:8.2f} ms")


if __name__ == "__main__":
    main()
