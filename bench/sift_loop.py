"""A loop of SIFT detections on one set of 12 images (1024x768, up to 1000 keypoints each), as a
program calls it again and again: the time and the memory faulted in of every call, ours (one
set-wide call) against a pool of 8 threads each running cv2.SIFT_create(1000).detect on the same
12 images. A loop reuses its memory: after the second call few pages fault in, as in cv2's
pool, whose threads keep the free memory of their malloc arenas; ours goes back once the calls
pause.

Run by hand (``make bench``): 8 calls of each side, in turns (ours, cv2, ours, ...); a row per
call, then the median of the calls after the second; peer time / ours.
"""
import concurrent.futures
import resource
import statistics
import sys
import time

import numpy as np

sys.dont_write_bytecode = True

import tervalon  # noqa: E402
from tervalon.vision import features  # noqa: E402

from _timing import row  # noqa: E402

CALLS = 8
THREADS = 8
FEATURES = 1000


def images():
    rng = np.random.default_rng(0)
    return np.repeat(np.repeat(rng.integers(0, 256, (12, 96, 128), np.uint8), 8, 1), 8, 2)


def measured(call):
    """(seconds, MiB faulted in) of one call."""
    faults, started = resource.getrusage(resource.RUSAGE_SELF).ru_minflt, time.perf_counter()
    call()
    seconds = time.perf_counter() - started
    return seconds, (resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults) * resource.getpagesize() / 2**20


def main():
    import cv2

    pixels = images()
    image_set = tervalon.SharedImageSet(pixels)
    pool = concurrent.futures.ThreadPoolExecutor(THREADS)

    def ours():
        return features.Detection(image_set, features.SIFT(num_features=FEATURES)).extract_keypoints()

    def theirs():
        return list(pool.map(lambda image: cv2.SIFT_create(FEATURES).detect(image, None), pixels))

    label = f"SIFT loop, 12 images {pixels.shape[2]}x{pixels.shape[1]}"
    figures = []
    for call in range(1, CALLS + 1):
        (our_time, our_mib), (peer_time, peer_mib) = measured(ours), measured(theirs)
        figures.append((our_time, our_mib, peer_time, peer_mib))
        row(f"{label}, call {call}", our_time, peer_time, f"cv2 pool {THREADS}",
            f"faulted in ours {our_mib:6.0f} MiB, cv2 {peer_mib:6.0f} MiB")
    later = figures[2:]
    our_time, our_mib, peer_time, peer_mib = (statistics.median(f[k] for f in later) for k in range(4))
    row(f"{label}, calls 3-{CALLS} (median)", our_time, peer_time, f"cv2 pool {THREADS}",
        f"faulted in ours {our_mib:6.0f} MiB, cv2 {peer_mib:6.0f} MiB")
    pool.shutdown()


if __name__ == "__main__":
    main()
