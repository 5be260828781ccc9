"""CameraCalibrationDataComponent, its access through DataComponentList, and
CameraCalibrationSettings."""
import gc
import math
import re
import struct

import numpy as np
import pytest

import tervalon
import tervalon.vision as vision

Component = vision.CameraCalibrationDataComponent
Settings = vision.CameraCalibrationSettings
LensModel = vision.CameraCalibrationLensModel

INTRINSICS = np.array([[800.0, 0.0, 320.5], [0.0, 805.0, 240.25], [0.0, 0.0, 1.0]])
DISTORTION = np.array([-0.2, 0.05, 0.001, -0.002, 0.01])


def _calibration(mre=0.25):
    c = Component()
    c.image_size = [640, 480]
    c.intrinsic_matrix = INTRINSICS
    c.distortion = DISTORTION
    c.mre = mre
    return c


def _cloud():
    return tervalon.PointCloud(np.zeros((3, 3)))


PROPERTIES = [  # name, value to write, dtype, shape
    ("image_size", [640, 480], np.int32, (2,)),
    ("intrinsic_matrix", INTRINSICS, np.float64, (3, 3)),
    ("distortion", DISTORTION, np.float64, (5,)),
    ("registration", np.arange(16.0).reshape(4, 4), np.float64, (4, 4)),
    ("stdK", [0.1, 0.2, 0.3, 0.4], np.float64, (4,)),
    ("stdDistortion", [1e-3, 2e-3, 3e-3, 4e-3, 5e-3], np.float64, (5,)),
]


def test_component_class():
    assert issubclass(Component, tervalon.DataComponentBase)
    assert Component.__doc__ == "A data component storing the intrinsic calibration of a pinhole camera."
    assert "[k1, k2, p1, p2, k3]." in Component.distortion.__doc__
    assert "<https://docs.opencv.org/" in Component.distortion.__doc__


@pytest.mark.parametrize("name, value, dtype, shape", PROPERTIES)
def test_component_properties_round_trip_as_copies(name, value, dtype, shape):
    c = Component()
    setattr(c, name, value)
    read = getattr(c, name)
    assert read.dtype == dtype and read.shape == shape
    np.testing.assert_array_equal(read, np.asarray(value).reshape(shape))
    read[...] = 0  # a copy: the component keeps its value
    np.testing.assert_array_equal(getattr(c, name), np.asarray(value).reshape(shape))


@pytest.mark.parametrize("name, bad", [
    ("image_size", [1, 2, 3]), ("intrinsic_matrix", "K"), ("distortion", None), ("mre", "x")])
def test_component_setters_refuse_wrong_values(name, bad):
    c = _calibration()
    before = getattr(c, name)
    with pytest.raises(TypeError):
        setattr(c, name, bad)
    np.testing.assert_array_equal(getattr(c, name), before)


@pytest.mark.parametrize("shape", [(5,), (1, 5), (5, 1)])
def test_distortion_is_taken_in_the_shapes_cv2_and_numpy_give(shape):
    # cv2.calibrateCamera returns the distortion as (1, 5), which was refused.
    c = Component()
    c.distortion = DISTORTION.reshape(shape)
    np.testing.assert_array_equal(c.distortion, DISTORTION)
    c.stdDistortion = DISTORTION.reshape(shape)
    np.testing.assert_array_equal(c.stdDistortion, DISTORTION)


_DISTORTION_TEXT = r"the five coefficients k1, k2, p1, p2, k3 as shape \(5,\), \(1, 5\) or \(5, 1\)"


@pytest.mark.parametrize("name, bad, message", [
    # Four coefficients are a fisheye camera's (cv2.fisheye's) where they are no pinhole's.
    ("distortion", np.zeros((1, 4)), rf"distortion must hold {_DISTORTION_TEXT}, not shape \(1, 4\); a fisheye "
                                     r"camera's four k1, k2, k3, k4 are taken once its lensModel is 1"),
    ("distortion", np.zeros(8), rf"distortion must hold {_DISTORTION_TEXT}, not shape \(8,\)"),
    ("distortion", np.zeros((2, 5)), rf"distortion must hold {_DISTORTION_TEXT}, not shape \(2, 5\)"),
    ("distortion", [[1, 2, 3, 4, 5]] * 5, rf"distortion must hold {_DISTORTION_TEXT}, not shape \(5, 5\)"),
    ("stdDistortion", 0.5, r"stdDistortion must hold the five standard deviations of k1, k2, p1, p2, k3 as shape "
                           r"\(5,\), \(1, 5\) or \(5, 1\), not shape \(\)"),
    ("intrinsic_matrix", np.eye(4), r"intrinsic_matrix must hold the intrinsic matrix \[fx 0 cx; 0 fy cy; 0 0 1\] "
                                    r"as shape \(3, 3\), not shape \(4, 4\)"),
    ("intrinsic_matrix", np.ones(9), r"intrinsic_matrix must hold .* as shape \(3, 3\), not shape \(9,\)"),
    ("registration", np.eye(3), r"registration must hold the 4 x 4 transform from the camera to the world as shape "
                                r"\(4, 4\), not shape \(3, 3\)"),
    ("stdK", [0.1, 0.2, 0.3], r"stdK must hold the four standard deviations of fx, fy, cx, cy as shape \(4,\), "
                              r"\(1, 4\) or \(4, 1\), not shape \(3,\)"),
])
def test_component_setters_name_a_wrong_shape(name, bad, message):
    # A wrong shape was refused with a TypeError that dumped the whole signature.
    c = _calibration()
    before = getattr(c, name)
    with pytest.raises(ValueError, match=f"^{message}$"):
        setattr(c, name, bad)
    np.testing.assert_array_equal(getattr(c, name), before)


FISHEYE = np.array([0.08, -0.02, 0.004, -0.001])


def _fisheye():
    c = _calibration()
    c.configure({"lensModel": 1})
    return c


# cv2.fisheye.calibrate returns its four coefficients as (4, 1); the setter refused them and
# asked for a pinhole's five, k1, k2, p1, p2, k3.
@pytest.mark.parametrize("given", [FISHEYE, FISHEYE.reshape(1, 4), FISHEYE.reshape(4, 1), [*FISHEYE, 0.0]],
                         ids=["(4,)", "(1, 4)", "(4, 1)", "five"])
def test_fisheye_distortion_takes_cv2_fisheyes_four_coefficients(given):
    c = _fisheye()
    c.distortion = given
    np.testing.assert_array_equal(c.distortion.ravel(), [*FISHEYE, 0.0])
    assert c.configuration()["lensModel"] == 1


@pytest.mark.parametrize("bad, shape", [(np.zeros(3), r"\(3,\)"), (np.zeros((2, 4)), r"\(2, 4\)"),
                                        (np.zeros((1, 8)), r"\(1, 8\)")])
def test_fisheye_distortion_of_a_wrong_shape_names_the_fisheyes_four(bad, shape):
    c = _fisheye()
    before = c.distortion
    with pytest.raises(ValueError, match=r"^distortion must hold the fisheye camera's four coefficients k1, k2, k3, k4 "
                                         rf"as shape \(4,\), \(1, 4\) or \(4, 1\), not shape {shape}$"):
        c.distortion = bad
    np.testing.assert_array_equal(c.distortion, before)


def test_stereo_registration_setter_names_a_wrong_shape():
    c = vision.stereo.StereoCalibrationDataComponent()
    with pytest.raises(ValueError, match=r"^left_to_right_registration must hold the 4 x 4 transform from the left to "
                                         r"the right camera as shape \(4, 4\), not shape \(3, 4\)$"):
        c.left_to_right_registration = np.zeros((3, 4))
    np.testing.assert_array_equal(c.left_to_right_registration, np.eye(4))
    with pytest.raises(TypeError):
        c.left_to_right_registration = None


@pytest.mark.parametrize("value", [np.array([2**32 + 640, 480]), [640.5, 480], [math.nan, 480], [-2**31 - 1, 480]])
def test_image_size_refuses_what_is_no_32_bit_whole_number(value):
    # The plain conversion cut these to other sizes (2**32 + 640 to 640) without a word.
    c = _calibration()
    before = c.image_size
    with pytest.raises(ValueError, match="^image_size must hold whole numbers within the 32-bit integer range"):
        c.image_size = value
    np.testing.assert_array_equal(c.image_size, before)
    c.image_size = np.array([1280.0, 2**31 - 1])  # whole numbers of any dtype are taken
    np.testing.assert_array_equal(c.image_size, [1280, 2**31 - 1])


def test_component_defaults_and_mre():
    c = Component()
    np.testing.assert_array_equal(c.intrinsic_matrix, np.eye(3))
    np.testing.assert_array_equal(c.registration, np.eye(4))
    np.testing.assert_array_equal(c.distortion, np.zeros(5))
    assert c.mre == 0.0 and isinstance(c.mre, float)
    c.mre = float("nan")
    assert math.isnan(c.mre)


def test_component_list_access():
    cloud = _cloud()
    assert cloud.components.camera_calibration is None

    mine = _calibration(mre=0.25)
    held = cloud.components.add(mine)
    assert isinstance(held, Component)
    np.testing.assert_array_equal(cloud.components.camera_calibration.intrinsic_matrix, INTRINSICS)
    # The list holds a copy: later changes of either side stay apart.
    mine.mre = 9.0
    assert cloud.components.camera_calibration.mre == 0.25
    held.mre = 0.5
    assert cloud.components.camera_calibration.mre == 0.5
    assert mine.mre == 9.0

    # A second calibration updates the one held.
    again = cloud.components.add(_calibration(mre=0.75))
    assert cloud.components.camera_calibration.mre == 0.75
    assert held.mre == 0.75
    again.mre = 1.0
    assert held.mre == 1.0


# The list took every block without a word and applied none of them.
def test_component_list_configure_applies_each_block_to_its_component():
    images = tervalon.SharedImageSet(np.zeros((4, 4), np.uint8))
    images.components.add(_calibration())
    calibration = images.components.camera_calibration
    images.components.configure({"CameraCalibrationDataComponent": {"lensModel": 1, "mre": 0.5}})
    assert calibration.configuration()["lensModel"] == 1 and calibration.mre == 0.5

    # The component's own checks: a refused value undoes the whole call, its block's other values too.
    before = images.components.configuration()
    with pytest.raises(ValueError, match=r'^values\["lensModel"\] holds "7", which is not a value its setting '
                                         r"takes; nothing was changed$"):
        images.components.configure({"CameraCalibrationDataComponent": {"lensModel": 7, "mre": 0.75}})
    assert images.components.configuration() == before


@pytest.mark.parametrize("values, message", [
    ({"CameraCalibrationDataComponent": {"lens_model": 1}},
     'values["CameraCalibrationDataComponent"]["lens_model"] names no setting and was ignored; '
     'did you mean "lensModel"?'),
    ({"StereoCalibrationDataComponent": {}},
     'values["StereoCalibrationDataComponent"] names no component in the list and was ignored'),
])
def test_component_list_configure_warns_of_what_it_cannot_apply(values, message):
    images = tervalon.SharedImageSet(np.zeros((4, 4), np.uint8))
    images.components.add(_calibration())
    before = images.components.configuration()
    with pytest.warns(tervalon.InputWarning) as issued:
        images.components.configure(values)
    assert [str(w.message) for w in issued] == ["DataComponentList.configure: " + message]
    assert images.components.configuration() == before


def test_component_from_a_list_keeps_its_owner_alive():
    cloud = _cloud()
    cloud.components.add(_calibration(mre=0.3))
    calibration = cloud.components.camera_calibration
    del cloud
    gc.collect()
    assert calibration.mre == 0.3
    np.testing.assert_array_equal(calibration.intrinsic_matrix, INTRINSICS)
    calibration.mre = 0.4
    assert calibration.mre == 0.4


def test_settings_class_and_defaults():
    assert issubclass(Settings, tervalon.Configurable)
    s = Settings()
    assert s.lens_model == LensModel.STANDARD
    assert s.fix_radial_distortion == (False, False, False)
    defaults = {
        "fix_principal_point": False, "fix_aspect_ratio": False, "zero_radial_distortion": False,
        "zero_tangential_distortion": False, "recalibrate_with_inliers": False,
        "stereo_same_focal_length": False, "use_auto_selection": False,
    }
    for name, value in defaults.items():
        assert getattr(s, name) is value, name
    assert s.reprojection_error_threshold > 0
    assert s.min_detections > 0 and s.max_selection > 0


def test_settings_keywords_and_properties():
    s = Settings(lens_model=LensModel.FISHEYE, fix_principal_point=True, fix_radial_distortion=[True, False, True],
                 reprojection_error_threshold=0.5, min_detections=20, max_selection=8)
    assert (s.lens_model, s.fix_principal_point, s.fix_radial_distortion) == (LensModel.FISHEYE, True,
                                                                             (True, False, True))
    assert (s.reprojection_error_threshold, s.min_detections, s.max_selection) == (0.5, 20, 8)
    s.fix_radial_distortion = [False, True, False]
    assert s.fix_radial_distortion == (False, True, False)
    s.lens_model = LensModel.STANDARD
    assert s.lens_model == LensModel.STANDARD


@pytest.mark.parametrize("call", [
    lambda: Settings(LensModel.FISHEYE),
    lambda: Settings(lens_model=1),
    lambda: Settings(lens_model=None),
    lambda: Settings(min_detections=1.5),
    lambda: Settings(fix_radial_distortion=[True, False]),
    lambda: Settings(unknown=True),
])
def test_settings_refuse_bad_arguments(call):
    with pytest.raises(TypeError):
        call()


def test_settings_setter_refuses_wrong_length():
    s = Settings(fix_radial_distortion=[True, True, True])
    with pytest.raises(TypeError):
        s.fix_radial_distortion = [False, False]
    assert s.fix_radial_distortion == (True, True, True)


def test_settings_docstrings():
    assert Settings.__doc__ is None
    doc = Settings.__init__.__doc__
    assert "Specifies parameters for camera calibration." in doc
    assert "lens_model: The lens model to use for calibration." in doc
    # One line per keyword, one tab in after dedenting.
    assert ("\n\tzero_tangential_distortion: If True, tangential distortion coefficients [p1, p2] are set to zero "
            "and remain unchanged.\n") in doc
    assert Settings.min_detections.__doc__ == (
        "The minimum number of detected points required per image for calibration.")


@pytest.mark.parametrize("make", [Settings, Component])
@pytest.mark.parametrize("code", [2, 7, 255, -1])
def test_configure_refuses_a_lens_model_out_of_range(make, code):
    # The old value stayed without a word.
    configurable = make()
    configurable.configure({"lensModel": 1})
    with pytest.raises(ValueError, match=rf'^values\["lensModel"\] holds "{code}", which is not a value its setting '
                                         r"takes; nothing was changed$"):
        configurable.configure({"lensModel": code})
    assert configurable.configuration()["lensModel"] == 1
    configurable.configure({"lensModel": 0})
    assert configurable.configuration()["lensModel"] == 0


def _tvl_with_lens_model(tmp_path, text):
    """A tvl file of an image set with a fisheye camera calibration, as save wrote it but for the
    lens model, which holds `text`."""
    images = tervalon.SharedImageSet(np.zeros((4, 4), np.uint8))
    calibration = _calibration()
    calibration.configure({"lensModel": 1})
    images.components.add(calibration)
    path = tmp_path / "camera.tvl"
    tervalon.io.save(images, path)
    data = path.read_bytes()
    xml_at = data.index(b"<?xml")
    (size,) = struct.unpack_from("<Q", data, xml_at - 8)
    xml, count = re.subn(rb'(<param name="lensModel" type="\d+">)1(</param>)', rb"\g<1>" + text.encode() + rb"\g<2>",
                         data[xml_at:xml_at + size])
    assert count == 1
    path.write_bytes(data[:xml_at - 8] + struct.pack("<Q", len(xml)) + xml + data[xml_at + size:])
    return path


@pytest.mark.parametrize("text", ["2", "7", "255", "-1"])
def test_a_tvl_calibration_whose_lens_model_is_out_of_range_is_refused(tmp_path, text):
    # It loaded as a pinhole camera: a damaged fisheye calibration silently became another lens.
    path = _tvl_with_lens_model(tmp_path, text)
    with pytest.raises(tervalon.IOError, match=f"^Could not read tvl file {re.escape(str(path))}: the "
                                               f'CameraCalibrationDataComponent is damaged: its lensModel "{text}" '
                                               "is out of range$"):
        tervalon.io.load(path)


@pytest.mark.parametrize("text", ["0", "1"])
def test_a_tvl_calibration_of_either_lens_model_loads(tmp_path, text):
    (images,) = tervalon.io.load(_tvl_with_lens_model(tmp_path, text))
    calibration = images.components.camera_calibration
    assert calibration.configuration()["lensModel"] == int(text)
    np.testing.assert_array_equal(calibration.intrinsic_matrix, INTRINSICS)
