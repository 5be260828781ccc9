"""A child forked while another thread of the parent holds one of the package's process-wide
locks (a loading thread beside a `multiprocessing` pool with "fork") must find the lock free:
the thread that held it does not exist in the child, which would wait for it for good."""
import os
import signal
import traceback

import numpy as np
import pytest

import depth_models
import tervalon
import _tervalon_testing as testing
from tervalon import vision
from tervalon.vision import monocular_depth as md

# A child that hangs is ended by its alarm after this long (exit code -SIGALRM).
GUARD_SECONDS = 10


@pytest.fixture(scope="module")
def model_read(tmp_path_factory):
    """The depth model in place, and read by the parent: a child borrows one of its networks."""
    folder = tmp_path_factory.mktemp("models")
    depth_models.write_model(folder / depth_models.MODEL_FILE)
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("TERVALON_MODEL_PATH", str(folder))
        assert depth_is_estimated()
        yield


def image():
    return (np.arange(24 * 32 * 3) % 251).astype(np.uint8).reshape(24, 32, 3)


def depth_is_estimated():
    depth = md.estimate_depth(tervalon.SharedImageSet(image())).depth_images.numpy()[0, ..., 0]
    return np.allclose(depth, depth_models.expected_depth(image()), rtol=1e-4, atol=1e-5)


def images_are_undistorted():
    images = tervalon.SharedImageSet(image()[..., 0])
    calibration = vision.CameraCalibrationDataComponent()
    calibration.image_size = [32, 24]
    calibration.intrinsic_matrix = np.array([[30.0, 0.0, 15.5], [0.0, 30.0, 11.5], [0.0, 0.0, 1.0]])
    calibration.distortion = np.array([-0.2, 0.05, 0.0, 0.0, 0.0])
    images.components.add(calibration)
    return vision.undistort_images(images).numpy().shape[1:3] == (24, 32)


def mesh_is_saved(folder):
    vertices = np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0]])
    tervalon.io.save(tervalon.Mesh(vertices, np.array([[0, 1, 2]])), folder / "mesh.stl")
    return (folder / "mesh.stl").stat().st_size > 0


def engine_is_registered():
    testing.register_engine("forked")
    try:
        return "forked" in testing.registered_engines()
    finally:
        testing.unregister_engine("forked")


def log_is_captured():
    testing.capture_log(True)
    captured = testing.captured_log()
    testing.capture_log(False)
    return captured == []


# lock: the child's use of what it guards
CASES = {
    "depth models": lambda folder: depth_is_estimated(),
    "depth idle networks": lambda folder: depth_is_estimated(),
    "undistortion maps": lambda folder: images_are_undistorted(),
    "optical flow methods": lambda folder: testing.register_test_flow_methods() is None,
    "ml engines": lambda folder: engine_is_registered(),
    "library log levels": mesh_is_saved,
    "log sinks": lambda folder: log_is_captured(),
    "testing state": lambda folder: testing.pending_scripts() == 0,
}


def exit_of_child_forked_while_held(lock, work):
    """The exit code of a child forked while another thread holds `lock`, that runs work()
    and exits with 0 when it answers true."""
    testing.hold_lock(lock, 5000)
    try:
        child = os.fork()
        if child == 0:
            worked = False
            try:
                signal.alarm(GUARD_SECONDS)
                worked = work()
            except BaseException:
                traceback.print_exc()
            finally:
                os._exit(0 if worked else 1)
    finally:
        testing.release_held_lock()
    return os.waitstatus_to_exitcode(os.waitpid(child, 0)[1])


@pytest.mark.parametrize("lock", CASES)
def test_a_child_forked_while_a_lock_is_held_uses_what_it_guards(lock, model_read, tmp_path):
    assert exit_of_child_forked_while_held(lock, lambda: CASES[lock](tmp_path)) == 0
    # The parent goes on with the lock its thread let go.
    assert CASES[lock](tmp_path)

