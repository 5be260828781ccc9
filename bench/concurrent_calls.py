"""Calls from several Python threads at once: poisson_reconstruction and sor_filter on three
clouds, each call in its own thread, against the same three calls one after the other in one
thread. Concurrent calls must be no slower than serial ones: the "peer" here is the serial
run, so the ratio is serial time / concurrent time (above 1: concurrency pays).

Run by hand (``make bench``); best of 7 interleaved runs after a warm-up.
"""
import concurrent.futures
import math
import sys

import numpy as np

sys.dont_write_bytecode = True

import tervalon  # noqa: E402
from tervalon import vision  # noqa: E402
from tervalon.vision import point_cloud_filtering as pcf  # noqa: E402

from _timing import interleaved, row  # noqa: E402

CALLS = 3
# One Poisson solve of the same cloud varies by about 15 % from run to run: more rounds, so
# that the luck of one fast round does not decide the ratio.
REPEATS = 7


def sphere(count, seed, radius=50.0):
    index = np.arange(count) + 0.5
    polar = np.arccos(1 - 2 * index / count)
    azimuth = math.pi * (1 + 5 ** 0.5) * index
    normals = np.stack([np.cos(azimuth) * np.sin(polar), np.sin(azimuth) * np.sin(polar), np.cos(polar)], axis=1)
    points = radius * normals + np.random.default_rng(seed).normal(0, 0.05, (count, 3))
    return tervalon.PointCloud(points, normals=normals)


def main():
    jobs = (
        ("poisson_reconstruction, 5 k points, depth 6", [sphere(5_000, seed) for seed in range(CALLS)],
         lambda cloud: vision.poisson_reconstruction(cloud, level=6, surface_dist_r1=math.inf,
                                                     surface_dist_r2=math.inf).num_faces),
        ("sor_filter, 300 k points", [sphere(300_000, seed) for seed in range(CALLS)],
         lambda cloud: len(pcf.sor_filter([cloud], in_place=False, neighbors=7, std_dev_multiplier=2.5)[0])),
    )
    print(f"{CALLS} calls, each in its own thread at once, against the same calls in a row")
    with concurrent.futures.ThreadPoolExecutor(CALLS) as threads:
        for label, clouds, job in jobs:
            (together, a), (serial, b) = interleaved(lambda: list(threads.map(job, clouds)),
                                                     lambda: [job(cloud) for cloud in clouds], repeats=REPEATS)
            row(f"{label}, {CALLS} calls", together, serial, "serial",
                f"(ours = at once; same results: {a == b})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
