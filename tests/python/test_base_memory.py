"""Memory given back once the package is idle: the end of a run schedules the give-back, which
the platform's timer runs after a pause and the tests run at once through the test facility.
Whatever fails there is skipped: the end of a run never ends the process."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import tervalon


@pytest.fixture
def cloud(sphere_points):
    return tervalon.PointCloud(*sphere_points)


def echo(facility, cloud):
    """A real run of the facility's EchoAlgorithm on the cloud: its status and outputs."""
    algorithm = facility.EchoAlgorithm([cloud])
    algorithm.compute()
    return algorithm.status, algorithm.take_output()


@pytest.mark.parametrize("step, failure, scheduled", [
    ("schedule", "bad_alloc", False),
    ("schedule", "system_error", False),
    ("give back", "bad_alloc", True),
    ("give back", "system_error", True),
])
def test_a_give_back_that_fails_is_skipped_and_the_run_stands(facility, cloud, step, failure, scheduled):
    facility.give_back_idle_memory_now()
    before = facility.give_backs()
    facility.fail_give_back_at(step, failure)
    status, outputs = echo(facility, cloud)
    assert status == 0
    np.testing.assert_array_equal(outputs[0].points, cloud.points)
    assert facility.give_back_idle_memory_now() == scheduled
    after = facility.give_backs()
    assert (after["skipped"], after["done"], after["walks"]) == (before["skipped"] + 1, before["done"],
                                                                 before["walks"])


def test_give_back_failures_are_named(facility):
    with pytest.raises(ValueError, match="no give-back step is named 'trim'"):
        facility.fail_give_back_at("trim", "bad_alloc")
    with pytest.raises(ValueError, match="a give-back cannot fail with 'oops'"):
        facility.fail_give_back_at("schedule", "oops")


def test_no_arena_is_walked_where_malloc_is_not_glibcs(facility, cloud):
    facility.give_back_idle_memory_now()
    before = facility.give_backs()
    facility.treat_malloc_as_foreign(True)
    assert echo(facility, cloud)[0] == 0
    assert not facility.give_back_idle_memory_now()
    assert facility.give_backs() == before
    facility.treat_malloc_as_foreign(False)
    assert echo(facility, cloud)[0] == 0
    assert facility.give_back_idle_memory_now()
    after = facility.give_backs()
    assert after["done"] == before["done"] + 1 and after["walks"] > before["walks"]


def test_fork_and_exit_with_a_give_back_waiting():
    # A forked child has no timer thread, and the timer thread sleeps until the give-back's
    # time when the interpreter exits: neither may hang or crash.
    script = textwrap.dedent("""
        import os, sys
        import numpy as np
        import tervalon
        import _tervalon_testing as testing

        def run():
            algorithm = testing.EchoAlgorithm([tervalon.PointCloud(np.zeros((4, 3)))])
            algorithm.compute()
            return algorithm.status == 0 and len(algorithm.take_output()) == 1

        run()
        child = os.fork()
        if child == 0:
            os._exit(0 if run() and testing.give_back_idle_memory_now() and run() else 1)
        _, status = os.waitpid(child, 0)
        sys.exit(os.waitstatus_to_exitcode(status) or (0 if run() else 1))
    """)
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(path for path in sys.path if path))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120,
                          env=environment)
    assert done.returncode == 0, done.stderr[-2000:]


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run as another user")
@pytest.mark.parametrize("threads", [3, 6])
def test_a_limit_on_threads_never_ends_or_stalls_a_run(threads):
    # RLIMIT_NPROC lets our pools start some of their threads (it does not bind root, hence
    # the user nobody); every run must end with its result or a clean error.
    script = textwrap.dedent("""
        import os, resource, sys
        os.setgid(65534)
        os.setuid(65534)
        resource.setrlimit(resource.RLIMIT_NPROC, (int(sys.argv[1]),) * 2)
        import numpy as np
        import tervalon
        from tervalon import vision
        from tervalon.vision import stereo

        def calibrated(views, shift):
            images = tervalon.SharedImageSet(views)
            calibration = vision.CameraCalibrationDataComponent()
            calibration.intrinsic_matrix = np.array([[200.0, 0, 79.5], [0, 200.0, 59.5], [0, 0, 1]])
            calibration.distortion = np.zeros(5)
            calibration.image_size = np.array((160, 120), np.int32)
            registration = np.eye(4)
            registration[0, 3] = shift
            calibration.registration = registration
            images.components.add(calibration)
            return images

        rng = np.random.default_rng(1)
        points = rng.uniform(-1, 1, (20000, 3))
        left = rng.integers(0, 256, (4, 120, 160, 1), dtype=np.uint8)
        runs = {
            "align": lambda: vision.align([tervalon.PointCloud(points + [0.01, 0, 0]), tervalon.PointCloud(points)],
                                          max_icp_iterations=20, max_correspondence_distance=0.2),
            "stereo": lambda: stereo.stereo_reconstruction(calibrated(left, 0.0),
                                                           calibrated(np.roll(left, -4, axis=2), 60.0)),
        }
        for name, run in runs.items():
            try:
                run()
                print(name, "ran")
            except tervalon.AlgorithmExecutionError:
                print(name, "failed cleanly")
    """)
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(path for path in sys.path if path),
                       OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-c", script, str(threads)], capture_output=True, text=True,
                          timeout=120, env=environment)
    assert done.returncode == 0, done.stderr[-2000:]
    assert [line.split()[0] for line in done.stdout.splitlines()] == ["align", "stereo"]
