"""Hand-eye calibration from 40 robot poses with noise (0.05 deg, 0.2 mm), without and with
10 % outlying camera poses: tervalon.vision.hand_eye_calibration (Tsai-Lenz, Tsai-Lenz with
RANSAC, and the global search) against every method of cv2.calibrateHandEye on the same poses.

Run by hand (``make bench``); each method's rotation and translation error of the hand-eye
transform and its time (best of 3 interleaved runs after a warm-up); the ratio of every cv2
method is its time over that of our plain Tsai-Lenz, the same job.
"""
import pathlib
import sys

import numpy as np

sys.dont_write_bytecode = True

from tervalon import vision  # noqa: E402

from _timing import interleaved  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
import test_functions_hand_eye as truth  # noqa: E402


def errors(hand_from_moving):
    rotation = truth.angle_between(hand_from_moving, truth.HAND_FROM_MOVING)
    return rotation, float(np.linalg.norm(hand_from_moving[:3, 3] - truth.HAND_FROM_MOVING[:3, 3]))


def main():
    import cv2

    for label, outliers in (("noise only", 0.0), ("noise and 10 % outliers", 0.1)):
        first, second = truth.recording(count=40, noise=(0.05, 0.2), outliers=outliers, seed=11)
        print(f"-- {label}")
        names, jobs = [], []
        for name, keywords in (("tervalon TSAI_LENZ", {}),
                               ("tervalon TSAI_LENZ + RANSAC", {"use_ransac": True}),
                               ("tervalon GLOBAL_MLSL", {"method": vision.HandEyeCalibrationMethod.GLOBAL_MLSL})):
            names.append(name)
            jobs.append(lambda keywords=keywords: vision.hand_eye_calibration(first, second, **keywords)[2])
        base_from_hand = second.poses
        camera_from_target = first.poses

        def opencv(flag):
            rotation, translation = cv2.calibrateHandEye(
                base_from_hand[:, :3, :3], base_from_hand[:, :3, 3], camera_from_target[:, :3, :3],
                camera_from_target[:, :3, 3], method=flag)
            estimate = np.eye(4)
            estimate[:3, :3], estimate[:3, 3] = rotation, translation.ravel()
            return estimate

        for method in ("TSAI", "PARK", "HORAUD", "ANDREFF", "DANIILIDIS"):
            names.append("cv2 " + method)
            jobs.append(lambda flag=getattr(cv2, "CALIB_HAND_EYE_" + method): opencv(flag))
        timings = interleaved(*jobs)
        reference = timings[0][0]
        for name, (seconds, estimate) in zip(names, timings):
            rotation, translation = errors(estimate)
            ratio = f"peer/ours {seconds / reference:7.2f}" if name.startswith("cv2") else ""
            print(f"  {name:30s} rotation error {rotation:8.4f} deg  translation error {translation:9.3f} mm  "
                  f"{seconds * 1000:8.2f} ms  {ratio}", flush=True)


if __name__ == "__main__":
    main()
