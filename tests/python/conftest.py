"""Shared set-up of the Python tests.

The package is taken from the build tree: ``$TERVALON_BUILD`` (a path, relative paths
from the repository root) or ``<repo>/build``; its ``python`` and ``testing`` folders go on
``sys.path`` unless the modules are importable already (``PYTHONPATH`` wins).
"""

import importlib.util
import math
import os
import pathlib
import sys
import threading
import time

import numpy as np
import pytest

REPO_ROOT = pathlib.Path(__file__).resolve().parents[2]


def _build_dir():
    configured = os.environ.get("TERVALON_BUILD")
    if not configured:
        return REPO_ROOT / "build"
    path = pathlib.Path(configured)
    return path if path.is_absolute() else REPO_ROOT / path


def _make_importable(module, folder):
    if importlib.util.find_spec(module) is None and str(folder) not in sys.path:
        sys.path.append(str(folder))


_make_importable("tervalon", _build_dir() / "python")
_make_importable("_tervalon_testing", _build_dir() / "testing")


@pytest.fixture
def facility():
    """The platform's test facility, switched on for one test and cleared afterwards."""
    import _tervalon_testing

    _tervalon_testing.reset()
    _tervalon_testing.activate()
    yield _tervalon_testing
    _tervalon_testing.reset()


@pytest.fixture
def stopped_at_every_check(facility):
    """``stopped_at_every_check(call, unchanged)``: runs ``call()`` with a Ctrl-C found at its
    first check, then at its second, and so on, until a run passes all of its checks; after
    every stop ``unchanged()`` asserts that the inputs are as they were. Returns the value of
    the run that went through, after asserting that at least one check stopped the call."""

    def run(call, unchanged):
        for check in range(1, 1000):
            facility.interrupt_at_check(check)
            try:
                value = call()
            except KeyboardInterrupt:
                unchanged()
                continue
            facility.interrupt_at_check(0)
            assert check > 1, "the call never looked for a Ctrl-C"
            return value
        pytest.fail("the call was still stopped at its 999th check")

    return run


@pytest.fixture
def wake_ups_during():
    """``wake_ups_during(call)``: (the value of ``call()``, how often another Python thread,
    waking every millisecond, ran while the call was under way). A call that holds the
    interpreter lock throughout lets it run at most at its start and end."""

    def measure(call):
        running, stop, wake_ups = threading.Event(), threading.Event(), [0]

        def other():
            while not stop.is_set():
                if running.is_set():
                    wake_ups[0] += 1
                time.sleep(0.001)

        thread = threading.Thread(target=other)
        thread.start()
        try:
            running.set()
            value = call()
            running.clear()
        finally:
            stop.set()
            thread.join()
        return value, wake_ups[0]

    return measure


@pytest.fixture
def restore_log_level():
    """Restores the global log level a test changes."""
    import tervalon

    before = tervalon.log_level()
    yield before
    tervalon.set_log_level(before)


@pytest.fixture
def errors_under_memory_limit():
    """``errors_under_memory_limit(calls)``: {name: "ErrorType: message"} for each entry of
    ``calls`` (a dict of names to source expressions, with ``np``, ``tervalon`` and ``vision``
    in scope), evaluated in a fresh interpreter whose address space may grow by only 512 MiB:
    a copy the machine could hold runs out of memory there."""
    import json
    import subprocess
    import textwrap

    def run(calls):
        script = textwrap.dedent("""
            import json, resource, sys
            import numpy as np
            import tervalon
            from tervalon import vision
            with open("/proc/self/statm") as statm:
                in_use = int(statm.read().split()[0]) * resource.getpagesize()
            resource.setrlimit(resource.RLIMIT_AS, (in_use + 512 * 2**20, resource.RLIM_INFINITY))
            for name, call in eval(sys.stdin.read()).items():
                try:
                    eval(call)
                    print(json.dumps([name, "no error"]))
                except Exception as error:
                    print(json.dumps([name, f"{type(error).__name__}: {error}"]))
        """)
        run = subprocess.run([sys.executable, "-c", script], input=repr(calls), capture_output=True, text=True,
                             timeout=120)
        assert run.returncode == 0, run.stderr[-2000:]
        return dict(json.loads(line) for line in run.stdout.splitlines())

    return run


@pytest.fixture
def rgb_image():
    """(40, 64, 3) uint8: every pixel and channel distinct enough to catch swapped axes."""
    y, x = np.mgrid[0:40, 0:64]
    return np.stack([x * 4, y * 6, (x + y) % 256], axis=-1).astype(np.uint8)


@pytest.fixture
def gray16_image():
    """(30, 50) uint16 spanning the whole 16-bit range."""
    y, x = np.mgrid[0:30, 0:50]
    return ((y * 50 + x) * 43).astype(np.uint16)


@pytest.fixture
def float_image():
    """(24, 32) float32 with fractional and negative values."""
    y, x = np.mgrid[0:24, 0:32]
    return (np.sin(x / 3.0) * y - 0.125).astype(np.float32)


@pytest.fixture
def cube():
    """A closed unit cube: (8, 3) vertices and (12, 3) outward-facing triangles."""
    vertices = np.array([[x, y, z] for z in (0, 1) for y in (0, 1) for x in (0, 1)], dtype=np.float64)
    faces = np.array([
        [0, 2, 1], [1, 2, 3],  # z = 0
        [4, 5, 6], [5, 7, 6],  # z = 1
        [0, 1, 4], [1, 5, 4],  # y = 0
        [2, 6, 3], [3, 6, 7],  # y = 1
        [0, 4, 2], [2, 4, 6],  # x = 0
        [1, 3, 5], [3, 7, 5],  # x = 1
    ], dtype=np.int32)
    return vertices, faces


@pytest.fixture
def sphere_points():
    """Points on a sphere of radius 2 about (1, -1, 0.5) with their unit outward normals."""
    count = 200
    index = np.arange(count) + 0.5
    polar = np.arccos(1 - 2 * index / count)
    azimuth = math.pi * (1 + 5 ** 0.5) * index
    normals = np.stack([np.cos(azimuth) * np.sin(polar), np.sin(azimuth) * np.sin(polar), np.cos(polar)], axis=1)
    return np.array([1.0, -1.0, 0.5]) + 2.0 * normals, normals
