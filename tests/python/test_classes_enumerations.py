"""The module-level enumerations: members, values, plain and scoped comparison, docstrings."""
import pickle

import pytest

import tervalon.vision as vision

TABLE = [  # name, scoped, members in order
    ("HandEyeCalibrationMethod", False, [("TSAI_LENZ", 0), ("GLOBAL_MLSL", 1)]),
    ("HandEyeCalibrationStreamInfo", False,
     [("CALIB_TO_CAM", 0), ("CAM_TO_CALIB", 1), ("HAND_TO_BASE", 2), ("BASE_TO_HAND", 3)]),
    ("HandEyeCalibrationType", True, [("EYE_IN_HAND", 0), ("EYE_ON_BASE", 1)]),
    ("PoissonReconstructionDensityThresholdMode", False,
     [("NONE", 0), ("QUANTILE_DENSITY", 1), ("MEDIAN_DENSITY", 2), ("ABSOLUTE_DENSITY", 3)]),
    ("PoissonReconstructionColorSource", False, [("COLOR", 0), ("NO_COLOR", 1), ("DENSITY", 2)]),
    ("CameraCalibrationLensModel", False, [("STANDARD", 0), ("FISHEYE", 1)]),
    ("AlignmentIcpAlgorithm", True,
     [("PROJECTIVE_POINT_TO_PLANE_ICP", 1), ("POINT_TO_POINT_ICP", 2), ("POINT_TO_PLANE_ICP", 3),
      ("GENERALIZED_ICP", 4), ("RANSAC_GLOBAL_REGISTRATION", 10), ("FAST_GLOBAL_REGISTRATION", 11),
      ("MANUAL_CORRESPONDENCES", 12)]),
    ("PoseGraphOptimizationMode", False, [("MOTION_AVERAGING", 0), ("LEAST_SQUARES", 1)]),
]


@pytest.mark.parametrize("name, scoped, members", TABLE)
def test_members_values_and_comparison(name, scoped, members):
    enum = getattr(vision, name)
    assert [(n, int(m)) for n, m in enum.__members__.items()] == members
    for member_name, value in members:
        member = getattr(enum, member_name)
        assert member.name == member_name and member.value == value
        assert enum(value) == member
        assert str(member) == f"{name}.{member_name}"
        assert repr(member) == f"<{name}.{member_name}: {value}>"
        assert pickle.loads(pickle.dumps(member)) == member
        assert (member == value) is (not scoped)
        assert (member != value) is scoped
        assert not hasattr(vision, member_name)  # members are not exported


def test_members_are_not_exported_and_types_do_not_mix():
    assert not hasattr(vision, "TSAI_LENZ")
    assert not hasattr(vision, "GENERALIZED_ICP")
    assert vision.HandEyeCalibrationType.EYE_IN_HAND != vision.HandEyeCalibrationMethod.TSAI_LENZ
    with pytest.raises(TypeError):
        vision.AlignmentIcpAlgorithm.POINT_TO_POINT_ICP < vision.AlignmentIcpAlgorithm.POINT_TO_PLANE_ICP


def test_ml_model_type_names_come_from_the_library():
    members = vision.MLModelType.__members__
    assert [int(m) for m in members.values()] == [0, 1, 2, 3, 4]
    for name in members:
        assert name == name.upper() and "-" not in name
    assert vision.MLModelType.__doc__.startswith(
        "The type of the runtime Machine Learning model, used in the vision module.")
    assert vision.MLModelType(0) != 0


def test_member_docstrings():
    doc = vision.PoissonReconstructionDensityThresholdMode.__doc__
    assert "ABSOLUTE_DENSITY : Uses absolute density threshold. The value is controlled by " \
           "`PoissonParams.absoluteDensityThreshold`." in doc
    assert "``PoissonParams.densityThreshold``" in doc
    assert "``PoissonParams.medianDensityPercentageThreshold``" in doc
    assert "DENSITY : Colormap the density information." in vision.PoissonReconstructionColorSource.__doc__
