"""Memory a program finds taken once it has deleted our results: for each sequence of calls,
in a fresh process, the resident memory (RssAnon) that stays two seconds after ``del`` against
the same work through cv2 (and NumPy for the voxel grid), and, in another fresh process started
under a 3 GiB limit of the address space, the largest NumPy array that can still be allocated
afterwards (binary search on ``np.empty``). We give the free memory of malloc's heaps back once
the package has been idle for a second; the wait sees it gone whatever the machine's load.

The sequences: undistortion of 16 colour 1920x1080 images then 16 colour 2560x1440 images and
a voxel grid of 8 M points; a 3840x2160 stereo pair (semi-global matching, 128 disparities,
depth and points); and stereo, undistortion and the voxel grid in a row. What we keep on
purpose (freed output buffers, undistortion maps, thread heaps, depth networks) stays within
128 MiB in all.

Run by hand (``make bench``): no timing, one run per figure. With ``--loaded``, as many busy
loops as cores run meanwhile.
"""
import gc
import json
import multiprocessing
import os
import resource
import subprocess
import sys
import time

import numpy as np

sys.dont_write_bytecode = True

LIMIT = 3 << 30
SETTLE_S = 2.0
D = np.array([-0.25, 0.08, 0.0008, -0.0005, 0.01])
K1080 = np.array([[1400.0, 0, 960], [0, 1400, 540], [0, 0, 1]])
K1440 = np.array([[1800.0, 0, 1280], [0, 1800, 720], [0, 0, 1]])
K4K = np.array([[3000.0, 0, 1920], [0, 3000, 1080], [0, 0, 1]])
BASELINE = 120.0
LEAF = 10.0
SEQUENCES = {
    "undistort 16 1080p + 16 1440p colour, voxel grid 8M": ("u1080", "u1440", "voxel"),
    "stereo pair 3840x2160": ("stereo",),
    "stereo 4K, undistort 16 1080p, voxel grid 8M": ("stereo", "u1080", "voxel"),
}


def anonymous_mib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("RssAnon"):
                return int(line.split()[1]) / 1024
    return 0.0


def largest_array_mib():
    low, high = 0, 4096
    while high - low > 8:
        middle = (low + high) // 2
        try:
            array = np.empty(middle << 20, np.uint8)
            del array
            low = middle
        except MemoryError:
            high = middle
    return low


def inputs(steps):
    rng = np.random.default_rng(1)

    def views(width, height, count=16):
        coarse = rng.integers(0, 256, (count, height // 8, width // 8, 3), dtype=np.uint8)
        return np.repeat(np.repeat(coarse, 8, axis=1), 8, axis=2)

    made = {}
    if "u1080" in steps:
        made["u1080"] = views(1920, 1080)
    if "u1440" in steps:
        made["u1440"] = views(2560, 1440)
    if "voxel" in steps:
        made["voxel"] = rng.uniform(0, 1000, (8_000_000, 3))
    if "stereo" in steps:
        left = views(3840, 2160, 1)[0]
        made["stereo"] = (left, np.roll(left, -40, axis=1).copy())
    return made


def ours():
    import tervalon
    from tervalon import vision
    from tervalon.vision import point_cloud_filtering as pcf
    from tervalon.vision import stereo

    def calibrated(views, K, registration=None):
        images = tervalon.SharedImageSet(views)
        calibration = vision.CameraCalibrationDataComponent()
        calibration.intrinsic_matrix = K
        calibration.distortion = D if registration is None and views.shape[0] > 1 else np.zeros(5)
        calibration.image_size = np.array(views.shape[1:3][::-1], np.int32)
        if registration is not None:
            calibration.registration = registration
        images.components.add(calibration)
        return images

    def pair(images):
        registration = np.eye(4)
        registration[0, 3] = BASELINE
        parameters = stereo.SemiGlobalBlockMatchingParameters(block_size=5, min_disparity=0, num_disparities=128,
                                                              p1=200, p2=800, mode=0)
        return stereo.stereo_reconstruction(calibrated(images[0][None], K4K),
                                            calibrated(images[1][None], K4K, registration),
                                            reconstruction_parameters=parameters)

    return {
        "u1080": lambda views: vision.undistort_images(calibrated(views, K1080)),
        "u1440": lambda views: vision.undistort_images(calibrated(views, K1440)),
        "voxel": lambda points: pcf.voxel_grid_subsampling([tervalon.PointCloud(points)], in_place=False,
                                                           leaf_size=LEAF),
        "stereo": pair,
    }


def peer():
    import cv2

    def pair(images):
        matcher = cv2.StereoSGBM_create(minDisparity=0, numDisparities=128, blockSize=5, P1=200, P2=800,
                                        mode=cv2.STEREO_SGBM_MODE_SGBM)
        disparity = matcher.compute(*images).astype(np.float32) / 16
        q = np.array([[1, 0, 0, -K4K[0, 2]], [0, 1, 0, -K4K[1, 2]], [0, 0, 0, K4K[0, 0]], [0, 0, 1 / BASELINE, 0]])
        return disparity, cv2.reprojectImageTo3D(disparity, q)

    def voxel(points):
        keys = np.floor(points / LEAF).astype(np.int64)
        _, inverse, counts = np.unique(keys, axis=0, return_inverse=True, return_counts=True)
        inverse = inverse.ravel()
        return np.stack([np.bincount(inverse, points[:, k]) for k in range(3)], 1) / counts[:, None]

    return {
        "u1080": lambda views: np.stack([cv2.undistort(view, K1080, D) for view in views]),
        "u1440": lambda views: np.stack([cv2.undistort(view, K1440, D) for view in views]),
        "voxel": voxel,
        "stereo": pair,
    }


def child(side, steps, limited):
    if limited:
        resource.setrlimit(resource.RLIMIT_AS, (LIMIT, LIMIT))
    calls = ours() if side == "ours" else peer()
    made = inputs(steps)
    gc.collect()
    before = anonymous_mib()
    results = [calls[step](made[step]) for step in steps]
    del results
    gc.collect()
    time.sleep(SETTLE_S)
    print(json.dumps({"kept": anonymous_mib() - before, "largest": largest_array_mib() if limited else None}))


def measure(side, steps, limited):
    done = subprocess.run([sys.executable, "-B", __file__, side, ",".join(steps), "1" if limited else "0"],
                          capture_output=True, text=True)
    if done.returncode != 0:
        return None
    return json.loads(done.stdout.strip().splitlines()[-1])


def busy():
    while True:
        pass


def main():
    if len(sys.argv) == 4:
        child(sys.argv[1], sys.argv[2].split(","), sys.argv[3] == "1")
        return 0
    try:
        import cv2  # noqa: F401
    except ImportError:
        print("OpenCV's Python bindings (python3-opencv) are not installed: no comparison")
        return 0
    loaded = "--loaded" in sys.argv[1:]
    loops = [multiprocessing.Process(target=busy, daemon=True) for _ in range(os.cpu_count() if loaded else 0)]
    for loop in loops:
        loop.start()
    try:
        return compare(loaded)
    finally:
        for loop in loops:
            loop.terminate()


def compare(loaded):
    print(f"memory kept {SETTLE_S:.0f} s after del (RssAnon, MiB), and the largest NumPy array afterwards under "
          f"a 3 GiB address-space limit (MiB); each in a fresh process{'; a busy loop on every core' if loaded else ''}")
    failed = False
    for label, steps in SEQUENCES.items():
        figures = {side: (measure(side, steps, False), measure(side, steps, True)) for side in ("ours", "peer")}
        if any(figure is None for pair in figures.values() for figure in pair):
            print(f"  {label}: a run failed")
            failed = True
            continue
        (ours_kept, ours_limited), (peer_kept, peer_limited) = figures["ours"], figures["peer"]
        print(f"  {label:52} kept ours {ours_kept['kept']:6.0f}  cv2 {peer_kept['kept']:6.0f}   "
              f"largest array ours {ours_limited['largest']:5d}  cv2 {peer_limited['largest']:5d}  "
              f"ours/cv2 {ours_limited['largest'] / peer_limited['largest']:.2f}", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
