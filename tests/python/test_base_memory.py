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
