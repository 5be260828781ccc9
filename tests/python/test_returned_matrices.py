"""Matrices handed to the caller are C-ordered arrays, whatever order the library keeps them in:
cv2 writes only into C-ordered arrays, and refused every matrix the package returned
(cv2.calibrateCamera(..., result.intrinsic_matrix, ..., flags=CALIB_USE_INTRINSIC_GUESS) raised
"Layout of the output array cameraMatrix is incompatible with cv::Mat")."""
import numpy as np
import pytest

import tervalon
import tervalon.vision as vision
from tervalon.vision import marker_configuration as mc

PLACEMENT = np.array([[0.0, -1.0, 0.0, 10.0], [1.0, 0.0, 0.0, 20.0], [0.0, 0.0, 1.0, 30.0], [0.0, 0.0, 0.0, 1.0]])
INTRINSICS = np.array([[800.0, 0.0, 320.5], [0.0, 805.0, 240.25], [0.0, 0.0, 1.0]])
INFORMATION = np.arange(36.0).reshape(6, 6)


def assert_c_ordered(array, values):
    """`array` holds `values` in C order, so that NumPy (and cv2) take it as it is."""
    assert array.flags.c_contiguous
    assert np.ascontiguousarray(array) is array
    np.testing.assert_array_equal(array, values)


def _placed(data):
    data.set_matrix_to_world(PLACEMENT)
    return data


def _cloud():
    return _placed(tervalon.PointCloud(np.eye(3)))


def _image_set():
    return tervalon.SharedImageSet(np.zeros((2, 4, 4), np.uint8))


def _image():
    return _placed(_image_set()[0])


def _stereo_set():
    return _placed(vision.stereo.StereoSharedImageSet(_image_set(), _image_set()))


def _camera_calibration():
    calibration = vision.CameraCalibrationDataComponent()
    calibration.intrinsic_matrix = INTRINSICS
    calibration.registration = PLACEMENT
    return calibration


def _stereo_calibration():
    calibration = vision.stereo.StereoCalibrationDataComponent()
    calibration.left_to_right_registration = PLACEMENT
    return calibration


def _tag(cls):
    tag = cls()
    tag.transformation = PLACEMENT
    return tag


def _constraint():
    graph = vision.PoseGraphOptimization.LeastSquaresSolution()
    graph.add_pose(0, np.eye(4))
    graph.add_pose(1, np.eye(4))
    graph.add_constraint(0, 1, PLACEMENT, INFORMATION)
    return graph.constraints[0]


def _optimized_poses():
    graph = vision.PoseGraphOptimization.LeastSquaresSolution()
    graph.add_pose(0, PLACEMENT, True)
    return graph.optimize()[0]


MATRICES = [  # (name, the returned matrix, its values)
    ("Data.matrix_to_world", lambda: _cloud().matrix_to_world(), PLACEMENT),
    ("Data.matrix_from_world", lambda: _cloud().matrix_from_world(), np.linalg.inv(PLACEMENT)),
    ("SharedImage.matrix_to_world", lambda: _image().matrix_to_world(), PLACEMENT),
    ("SharedImage.matrix_from_world", lambda: _image().matrix_from_world(), np.linalg.inv(PLACEMENT)),
    ("StereoSharedImageSet.matrix_to_world", lambda: _stereo_set().matrix_to_world(), PLACEMENT),
    ("StereoSharedImageSet.matrix_from_world", lambda: _stereo_set().matrix_from_world(), np.linalg.inv(PLACEMENT)),
    ("TrackingSequence[i]", lambda: tervalon.TrackingSequence(PLACEMENT[None])[0][0], PLACEMENT),
    ("TrackingSequence.poses", lambda: tervalon.TrackingSequence(PLACEMENT[None]).poses, PLACEMENT[None]),
    ("CameraCalibrationDataComponent.intrinsic_matrix", lambda: _camera_calibration().intrinsic_matrix, INTRINSICS),
    ("CameraCalibrationDataComponent.registration", lambda: _camera_calibration().registration, PLACEMENT),
    ("StereoCalibrationDataComponent.left_to_right_registration",
     lambda: _stereo_calibration().left_to_right_registration, PLACEMENT),
    ("AprilTagInfo.transformation", lambda: _tag(mc.AprilTagInfo).transformation, PLACEMENT),
    ("STagInfo.transformation", lambda: _tag(mc.STagInfo).transformation, PLACEMENT),
    ("Constraint.transform", lambda: _constraint().transform, PLACEMENT),
    ("Constraint.information", lambda: _constraint().information, INFORMATION),
    ("LeastSquaresSolution.optimize", _optimized_poses, PLACEMENT),
]


@pytest.mark.parametrize("read, values", [pytest.param(read, values, id=name) for name, read, values in MATRICES])
def test_returned_matrices_are_c_ordered(read, values):
    # They came back Fortran-ordered, as Eigen keeps them.
    assert_c_ordered(read(), values)


def test_constraint_matrices_stay_read_only_copies():
    constraint = _constraint()
    transform = constraint.transform
    with pytest.raises(ValueError, match="read-only"):
        transform[0, 0] = 2.0
    constraint.transform = np.eye(4)
    np.testing.assert_array_equal(constraint.transform, np.eye(4))
    np.testing.assert_array_equal(transform, PLACEMENT)
