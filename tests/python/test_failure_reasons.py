"""Failed runs and refused inputs keep their fixed messages and carry their reason as a note.

A caller who catches the exception, or reads it in a notebook, must learn why without the
log: the reason goes with the exception as a PEP 678 note (``e.__notes__`` and the printed
traceback), the message stays exactly as it was.
"""

import math
import traceback

import numpy as np
import pytest

import depth_models
import tervalon
from tervalon import vision
from tervalon.vision import features
from tervalon.vision import marker_configuration as mc
from tervalon.vision import monocular_depth as md
from tervalon.vision import point_cloud_filtering as pcf
from tervalon.vision import stereo

REFUSED = "^Algorithm does not support input data$"


def status(code):
    return f"^Algorithm returned with error status: {code}$"


def chessboard(cell_size=30):
    info = mc.ChessboardInfo()
    info.grid_size = (9, 6)
    info.cell_size = (cell_size, cell_size)
    return info



def charuco(cell_size, marker_size):
    info = mc.CharucoBoardInfo()
    info.cell_size, info.marker_size = cell_size, marker_size
    return info


def charuco_with_approximation(rate):
    info = mc.CharucoBoardInfo()
    parameters = info.detector_params
    parameters.polygonal_approx_accuracy_rate = rate
    info.detector_params = parameters
    return info


def stag():
    tag = mc.STagInfo()
    tag.id = 0
    return tag


def gray(count=1, value=128, dtype=np.uint8, height=48, width=64):
    return tervalon.SharedImageSet(np.full((count, height, width), value, dtype))


def calibrated(images):
    component = vision.CameraCalibrationDataComponent()
    component.image_size = [64, 48]
    component.intrinsic_matrix = np.array([[60.0, 0, 32], [0, 60.0, 24], [0, 0, 1]])
    component.distortion = np.zeros(5)
    images.components.add(component)
    return images


def texture():
    return tervalon.SharedImageSet(np.random.default_rng(1).integers(0, 255, (1, 48, 64, 3), np.uint8))


def cloud(count=200, normals=True):
    points = np.random.default_rng(2).uniform(-1, 1, (count, 3))
    return tervalon.PointCloud(points, normals=np.tile([0.0, 0.0, 1.0], (count, 1))) if normals \
        else tervalon.PointCloud(points)


def cube():
    vertices = np.array([[x, y, z] for x in (0, 1) for y in (0, 1) for z in (0, 1)], float)
    faces = [[0, 1, 3], [0, 3, 2], [4, 6, 7], [4, 7, 5], [0, 4, 5], [0, 5, 1],
             [2, 3, 7], [2, 7, 6], [0, 2, 6], [0, 6, 4], [1, 5, 7], [1, 7, 3]]
    return tervalon.Mesh(vertices, faces)


def sequence(count, step=0.0):
    poses = np.tile(np.eye(4), (count, 1, 1))
    poses[:, 0, 3] = np.arange(count) * step
    return tervalon.TrackingSequence(poses, np.arange(count) * 10.0)


def missing_depth_model(tmp_path, monkeypatch):
    empty = tmp_path / "models"
    empty.mkdir()
    monkeypatch.setenv("TERVALON_MODEL_PATH", str(empty))
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    md.estimate_depth(texture())


def overlap_with_nan_threshold(tmp_path, monkeypatch):
    overlap = vision.PointCloudsOverlap([cloud(), cloud()])
    overlap.matching_distance_threshold = math.nan
    overlap.compute_overlap()


# (area, call, error, message, what the note names). A call gets (tmp_path, monkeypatch).
FAILING_CALLS = [
    # failed runs
    ("calibration", lambda *_: vision.calibrate_camera(gray(2), chessboard()),
     tervalon.AlgorithmExecutionError, status(3), "the target was found with at least 10 points in 0 of the 2 images"),
    # lengths OpenCV cannot hold once stored in float: its assertion text was the reason
    ("markers", lambda *_: vision.detect_markers(gray(), charuco(1e300, 1e299)),
     tervalon.AlgorithmExecutionError, status(2),
     "ChArUco board cell_size must be between 1e-12 and 1e+12 mm (is 1e+300)"),
    ("markers", lambda *_: vision.detect_markers(gray(), charuco(30, 30 - 1e-7)),
     tervalon.AlgorithmExecutionError, status(2),
     "marker_size must be smaller than cell_size (30) by more than one part in ten million"),
    ("markers", lambda *_: vision.detect_markers(gray(), charuco_with_approximation(1e300)),
     tervalon.AlgorithmExecutionError, status(2),
     "ChArUco board detector_params.polygonal_approx_accuracy_rate must be positive and at most 1 (is 1e+300)"),
    ("calibration", lambda *_: vision.calibrate_camera(gray(3), chessboard(1e-300)),
     tervalon.AlgorithmExecutionError, status(2),
     "chessboard cell_size x must be between 1e-12 and 1e+12 mm (is 1e-300)"),
    ("markers", lambda *_: vision.detect_markers(gray(height=4000, width=1), chessboard()),
     tervalon.AlgorithmExecutionError, status(1), "(no chessboard of 9 x 6 inner corners found)"),
    ("markers", lambda *_: vision.detect_markers(gray(), [stag()]),
     tervalon.AlgorithmExecutionError, status(6), "no STag library"),
    ("marker generation", lambda *_: vision.generate_markers([stag()]),
     tervalon.AlgorithmExecutionError, status(6), "no STag library"),
    ("stereo", lambda *_: stereo.stereo_reconstruction(gray(), gray()),
     tervalon.AlgorithmExecutionError, status(2), "num_disparities (64) must be smaller than the image width (64)"),
    ("features", lambda *_: features.Detection(texture(), features.ShiTomasi(quality_level=0.0)).extract_keypoints(),
     tervalon.AlgorithmExecutionError, status(2), "quality_level"),
    ("filtering", lambda *_: pcf.normalize([cloud()], scale=math.nan),
     tervalon.AlgorithmExecutionError, status(2), "The normalization scale must be a positive number, got nan"),
    ("crop", lambda *_: vision.crop_point_clouds([cloud()], box_extent=np.zeros(3)),
     tervalon.AlgorithmExecutionError, status(2), "the box extent must be positive"),
    ("surfaces", lambda *_: vision.poisson_reconstruction(cloud(), level=0),
     tervalon.AlgorithmExecutionError, status(2), "the level must lie in [1, 12], got 0"),
    ("alignment", lambda *_: vision.point_cloud_calibration(
        tervalon.PointCloud(np.zeros((48, 64, 3)).reshape(-1, 3) + [0, 0, 500], width=64, height=48)),
     tervalon.AlgorithmExecutionError, status(2), "the points lie on one plane"),
    ("depth", missing_depth_model, tervalon.AlgorithmExecutionError, status(1), depth_models.MODEL_FILE),
    ("undistortion", lambda *_: vision.undistort_images(calibrated(gray()),
                                                        interpolation_mode=tervalon.InterpolationMode(42)),
     tervalon.AlgorithmExecutionError, status(2), "unknown interpolation mode 42"),
    ("sharpness", lambda *_: vision.estimate_image_sharpness(texture(), blur_kernel_half_size=0),
     tervalon.AlgorithmExecutionError, status(2), "the blur kernel half size must be at least 1, not 0"),
    ("hand-eye", lambda *_: vision.hand_eye_calibration(sequence(5), sequence(6)),
     tervalon.AlgorithmExecutionError, status(2), "the sequences differ in length (5 and 6 samples)"),
    ("tracking", lambda *_: vision.compare_tracking_sequences(sequence(5, 1.0), sequence(5, 1.0), iter_delta_rpe=0),
     tervalon.AlgorithmExecutionError, status(2), "the RPE frame distance must be at least 1, got 0"),
    ("alignment", lambda *_: vision.align([cloud(3), cloud(3)]), tervalon.AlgorithmExecutionError, status(1),
     "ICP found 3 matches within the correspondence distance 10 (at least 6 needed)"),
    ("pose graph", lambda *_: vision.optimize_poses(point_clouds=[cloud(4), cloud(4)]),
     tervalon.AlgorithmExecutionError, status(2), "point cloud 0 has fewer than 6 finite points"),
    ("overlap", overlap_with_nan_threshold, tervalon.AlgorithmExecutionError, status(2),
     "the matching distance threshold must be a positive number, got nan"),
    # refused inputs
    ("calibration", lambda *_: vision.calibrate_camera(gray(dtype=np.float32), chessboard()),
     tervalon.AlgorithmExecutionError, status(2), "image 0: the image is float32, not 8-bit: convert it"),
    ("calibration", lambda *_: vision.calibrate_camera(None, chessboard()), ValueError, REFUSED,
     "no image set was given"),
    ("markers", lambda *_: vision.detect_markers(tervalon.SharedImageSet(), chessboard()), ValueError, REFUSED,
     "the image set is empty"),
    ("features", lambda *_: features.Detection(gray(dtype=np.float32)), ValueError, REFUSED,
     "image 0: the image is float32, not 8-bit: convert it"),
    ("undistortion", lambda *_: vision.undistort_images(gray()), ValueError, REFUSED,
     "the image set has no camera_calibration"),
    ("undistortion", lambda *_: vision.undistort_images(calibrated(gray(dtype=np.int8))), ValueError, REFUSED,
     "image 0: int8 images are not supported"),
    ("depth", lambda *_: md.estimate_depth(gray()), ValueError, REFUSED,
     "image 0: the image is not RGB or RGBA: it has 1 channel(s)"),
    ("surfaces", lambda *_: vision.poisson_reconstruction(cloud(normals=False)), ValueError, REFUSED,
     "the point cloud has no normals"),
    ("surfaces", lambda *_: vision.triangulate_point_cloud(cloud(2)), ValueError, REFUSED,
     "the point cloud has 2 points; at least 3 are needed"),
    ("texture", lambda *_: vision.texture_mapping(cube()), ValueError, REFUSED, "the mesh has no vertex colours"),
    ("alignment", lambda *_: vision.align([cloud()]), ValueError, REFUSED, "at least two inputs are needed, got 1"),
    ("alignment", lambda *_: vision.point_cloud_calibration(cloud()), ValueError, REFUSED,
     "the point cloud is not dense"),
    ("collision", lambda *_: vision.detect_mesh_collision(cube(), tervalon.Mesh()), ValueError, REFUSED,
     "mesh 2 has no faces"),
    ("pose graph", lambda *_: vision.optimize_poses(point_clouds=[cloud()]), ValueError, REFUSED,
     "at least two point clouds are needed, got 1"),
    ("overlap", lambda *_: vision.PointCloudsOverlap([cloud(), tervalon.PointCloud()]), ValueError, REFUSED,
     "point cloud 1 is empty"),
]


@pytest.mark.parametrize("area, call, error, message, cause", FAILING_CALLS,
                         ids=[f"{case[0]}-{i}" for i, case in enumerate(FAILING_CALLS)])
def test_the_reason_goes_with_the_exception_as_a_note(tmp_path, monkeypatch, area, call, error, message, cause):
    with pytest.raises(error, match=message) as caught:
        call(tmp_path, monkeypatch)
    notes = getattr(caught.value, "__notes__", [])
    assert any(cause in note for note in notes), notes
    assert not any("OpenCV(" in note or "error: (" in note for note in notes), notes
    printed = "".join(traceback.format_exception(caught.value))
    assert cause in printed


# The jobs that take only 8-bit images: (job, call on an image set, error, message, subject of the
# reason). The image that is not 8-bit is the second of two, so the reason must name the right one.
EIGHT_BIT_JOBS = [
    ("calibration", lambda images: vision.calibrate_camera(images, chessboard()),
     tervalon.AlgorithmExecutionError, status(2), "image 1: the image"),
    ("markers", lambda images: vision.detect_markers(images, chessboard()), ValueError, REFUSED,
     "image 1: the image"),
    ("features", features.Detection, ValueError, REFUSED, "image 1: the image"),
    ("stereo, left", lambda images: stereo.stereo_reconstruction(images, gray(2)), ValueError, REFUSED,
     "image 1 of the left image set"),
    ("stereo, right", lambda images: stereo.stereo_reconstruction(gray(2), images), ValueError, REFUSED,
     "image 1 of the right image set"),
    ("registration", lambda images: stereo.register_camera(gray(2), images, chessboard()), ValueError, REFUSED,
     "image 1: the image"),
]


@pytest.mark.parametrize("dtype", ["uint16", "float32", "int8", "float64"])
@pytest.mark.parametrize("job, call, error, message, subject", EIGHT_BIT_JOBS, ids=[job[0] for job in EIGHT_BIT_JOBS])
def test_an_image_that_is_not_8_bit_is_refused_with_its_type_and_the_remedy(job, call, error, message, subject,
                                                                             dtype):
    images = gray()
    images.add(np.full((48, 64), 128, dtype))
    with pytest.raises(error, match=message) as caught:
        call(images)
    assert caught.value.__notes__ == [
        f"{subject} is {dtype}, not 8-bit: convert it (for example scale it to 0-255 and cast it to uint8)"]


def test_a_run_that_fails_again_carries_only_its_own_reasons():
    images = texture()
    with pytest.raises(tervalon.AlgorithmExecutionError, match=status(2)) as first:
        vision.estimate_image_sharpness(images, blur_kernel_half_size=0)
    with pytest.raises(tervalon.AlgorithmExecutionError, match=status(2)) as second:
        vision.estimate_image_sharpness(images, blur_kernel_half_size=-3)
    assert first.value.__notes__ == ["the blur kernel half size must be at least 1, not 0"]
    assert second.value.__notes__ == ["the blur kernel half size must be at least 1, not -3"]


def test_a_scripted_status_has_no_note(facility):
    facility.script_next_run(4)
    with pytest.raises(tervalon.AlgorithmExecutionError, match=status(4)) as caught:
        vision.detect_markers(texture(), chessboard())
    assert not hasattr(caught.value, "__notes__")


def test_the_log_keeps_one_line_per_reason(facility):
    facility.capture_log(True)
    with pytest.raises(tervalon.AlgorithmExecutionError, match=status(2)):
        vision.crop_point_clouds([cloud()], box_extent=np.zeros(3))
    assert facility.captured_log() == [
        (4, "Cropping failed: the box extent must be positive and finite on every axis, got (0, 0, 0)")]
