"""The result records of calibration and marker detection: read-only, documented, not constructible."""
import pytest

import tervalon.vision as vision


@pytest.mark.parametrize("cls, doc, properties", [
    (vision.CameraCalibrationResult, "Holds camera calibration results. Cannot be modified.",
     ["intrinsic_matrix", "distortion_vector", "camera_poses", "image_points", "reprojected_image_points",
      "marker_points", "reprojection_errors", "selected_boards", "mre", "std_intrinsic", "std_distortion"]),
    (vision.MarkerDetectionResult, "Holds results of marker detection. Cannot be modified.",
     ["poses", "object_points", "image_points", "reprojected_image_points"]),
])
def test_result_records_are_read_only(cls, doc, properties):
    assert cls.__doc__ == doc
    with pytest.raises(TypeError):
        cls()
    names = [n for n, v in vars(cls).items() if isinstance(v, property)]
    assert names == properties
    for name in properties:
        assert getattr(cls, name).fset is None
        assert getattr(cls, name).__doc__
