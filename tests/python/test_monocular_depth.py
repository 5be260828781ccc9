"""tervalon.vision.monocular_depth: depth maps from a tiny ONNX stand-in for Depth Anything
V2 Small, checked against the same network evaluated in NumPy; point clouds against the
calibration's back-projection; the binding's rules on scripted runs."""
import re

import numpy as np
import pytest

import depth_models
import tervalon
from tervalon import vision
from tervalon.vision import monocular_depth as md

K = np.array([[60.0, 0.0, 31.5], [0.0, 55.0, 20.0], [0.0, 0.0, 1.0]])


@pytest.fixture(scope="module")
def model_dir(tmp_path_factory):
    folder = tmp_path_factory.mktemp("models")
    depth_models.write_model(folder / depth_models.MODEL_FILE)
    return folder


@pytest.fixture
def with_model(model_dir, monkeypatch):
    monkeypatch.setenv("TERVALON_MODEL_PATH", f"/nonexistent-tervalon-models::{model_dir}")
    return model_dir


def texture(height, width, seed=0):
    """(H, W, 3) uint8 with smooth structure and some noise."""
    y, x = np.mgrid[0:height, 0:width]
    noise = np.random.default_rng(seed).integers(0, 40, (height, width, 3))
    return ((np.stack([x * 3, y * 5, (x * y) // 7], axis=-1) + noise) % 256).astype(np.uint8)


def calibration(width, height, **changes):
    component = vision.CameraCalibrationDataComponent()
    component.image_size = [width, height]
    component.intrinsic_matrix = K
    component.distortion = np.zeros(5)
    for name, value in changes.items():
        setattr(component, name, value)
    return component


IMAGES = {  # name: one image as (H, W, C) in the dtype under test
    "uint8": texture(40, 64),
    "uint16": texture(33, 47, seed=1).astype(np.uint16) * 257,
    "float32": (texture(36, 50, seed=2) / 255.0).astype(np.float32),
    "rgba": np.dstack([texture(40, 64, seed=3), np.full((40, 64), 9, np.uint8)]),
    "larger_than_input": texture(530, 600, seed=4),
}


@pytest.mark.parametrize("name", IMAGES)
def test_depth_maps_are_the_networks_output_at_the_images_size(with_model, name):
    image = IMAGES[name]
    result = md.estimate_depth(tervalon.SharedImageSet(image))

    depth = result.depth_images.numpy()
    assert depth.shape == (1,) + image.shape[:2] + (1,)
    assert depth.dtype == np.float32
    np.testing.assert_allclose(depth[0, ..., 0], depth_models.expected_depth(image), rtol=1e-4, atol=1e-5)
    assert result.point_clouds == []


@pytest.mark.parametrize("image_shape, input_size", [
    ((40, 64), (518, 826)),  # wide: the height reaches 518, the width keeps the ratio
    ((530, 600), (518, 588)),  # larger than 518: scaled down, 586.4 rounds to 588
    ((100, 37), (1400, 518)),  # tall: 1400 exactly
])
def test_a_model_with_free_sides_gets_depth_anythings_input_size(image_shape, input_size):
    assert depth_models.free_input_size(*image_shape) == input_size


def test_a_model_with_fixed_sides_gets_its_own_input_size(tmp_path, monkeypatch):
    monkeypatch.setenv("TERVALON_MODEL_PATH", str(tmp_path))
    depth_models.write_model(tmp_path / depth_models.MODEL_FILE, input_size=(210, 308))
    image = texture(45, 50, seed=6)
    depth = md.estimate_depth(tervalon.SharedImageSet(image)).depth_images.numpy()[0, ..., 0]
    assert depth.shape == image.shape[:2]
    np.testing.assert_allclose(depth, depth_models.expected_depth(image, input_size=(210, 308)), rtol=1e-4,
                               atol=1e-5)


def test_an_image_too_narrow_for_a_model_with_free_sides_fails_the_run(with_model, facility):
    facility.capture_log(True)
    with pytest.raises(tervalon.AlgorithmExecutionError, match="^Algorithm returned with error status: 1$"):
        md.estimate_depth(tervalon.SharedImageSet(texture(4, 200)))
    assert (4, "Depth Anything V2 Small: a 200x4 image scaled to at least 518x518 with its aspect ratio kept "
               "exceeds the largest input side, 4088") in facility.captured_log()


@pytest.mark.parametrize("value", [np.nan, np.inf])
def test_an_image_with_non_finite_pixels_fails_the_run(with_model, value):
    # The network spreads such a pixel into the depths around it; a depth map half NaN must
    # not pass for an estimate.
    image = (texture(40, 64) / 255.0).astype(np.float32)
    image[5, 7, 1] = value
    images = tervalon.SharedImageSet(np.stack([(texture(40, 64, seed=1) / 255.0).astype(np.float32), image]))
    with pytest.raises(tervalon.AlgorithmExecutionError, match="^Algorithm returned with error status: 1$") as caught:
        md.estimate_depth(images)
    assert caught.value.__notes__ == ["image 1 holds pixel values that are not finite (NaN or infinity)"]


def test_every_image_of_a_set_gets_its_own_depth_map_in_order(with_model):
    images = [texture(40, 64, seed=s) for s in range(5)]
    result = md.estimate_depth(tervalon.SharedImageSet(np.stack(images)))

    depth = result.depth_images.numpy()[..., 0]
    assert len(result.depth_images) == 5
    for index, image in enumerate(images):
        np.testing.assert_allclose(depth[index], depth_models.expected_depth(image), rtol=1e-4, atol=1e-5)
    assert result.depth_images.modality == tervalon.Data.Modality.DEPTH


def test_point_clouds_are_the_depth_back_projected_through_the_calibration(with_model):
    image = texture(40, 64)
    images = tervalon.SharedImageSet(np.stack([image, image[::-1]]))
    images.components.add(calibration(64, 40))

    result = md.estimate_depth(images)

    depth = result.depth_images.numpy()[..., 0]
    assert len(result.point_clouds) == 2
    v, u = np.mgrid[0:40, 0:64]
    for index, (cloud, colours) in enumerate(zip(result.point_clouds, [image, image[::-1]])):
        assert isinstance(cloud, tervalon.PointCloud)
        assert (cloud.width, cloud.height, cloud.is_dense) == (64, 40, True)
        d = depth[index].astype(np.float64)
        expected = np.stack([d * (u - K[0, 2]) / K[0, 0], d * (v - K[1, 2]) / K[1, 1], d], axis=-1).reshape(-1, 3)
        np.testing.assert_allclose(cloud.points, expected, rtol=1e-9, atol=1e-9)
        np.testing.assert_allclose(cloud.colors, colours.reshape(-1, 3) / 255.0, atol=1e-12)
    # The depth set keeps the calibration, so the maps can be used on their own.
    np.testing.assert_array_equal(result.depth_images.components.camera_calibration.intrinsic_matrix, K)


@pytest.mark.parametrize("calibrated, export", [(False, True), (True, False)])
def test_no_point_clouds_without_calibration_or_when_not_asked(with_model, calibrated, export):
    images = tervalon.SharedImageSet(texture(40, 64))
    if calibrated:
        images.components.add(calibration(64, 40))
    result = md.estimate_depth(images, export_point_clouds=export)
    assert result.point_clouds == []
    assert len(result.depth_images) == 1


def test_a_calibration_for_other_images_fails_the_run(with_model, facility):
    images = tervalon.SharedImageSet(texture(40, 64))
    images.components.add(calibration(640, 400))
    facility.capture_log(True)
    with pytest.raises(tervalon.AlgorithmExecutionError, match="^Algorithm returned with error status: 1$"):
        md.estimate_depth(images)
    assert any("calibration is for 640x400 images, the images are 64x40" in text
               for _, text in facility.captured_log())


def test_without_the_model_file_the_run_fails_naming_file_and_folders(tmp_path, monkeypatch, facility):
    empty = tmp_path / "models"
    empty.mkdir()
    monkeypatch.setenv("TERVALON_MODEL_PATH", str(empty))
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    facility.capture_log(True)

    with pytest.raises(tervalon.AlgorithmExecutionError, match="^Algorithm returned with error status: 1$"):
        md.estimate_depth(tervalon.SharedImageSet(np.stack([texture(20, 30)] * 3)))

    messages = [text for level, text in facility.captured_log() if level == 4]
    reasons = [text for text in messages if depth_models.MODEL_FILE in text]
    assert len(reasons) == 1, messages
    assert f"{empty}, {tmp_path}/home/.local/share/tervalon/models" in reasons[0]
    assert "TERVALON_MODEL_PATH" in reasons[0]


# OpenCV's own text (version, source path, error code) was the reason, and a second line of it
# was logged bare.
@pytest.mark.parametrize("content", [b"", b"not a network" * 50], ids=["empty", "garbage"])
def test_a_model_file_that_is_no_network_is_named_as_such(tmp_path, monkeypatch, content):
    (tmp_path / depth_models.MODEL_FILE).write_bytes(content)
    monkeypatch.setenv("TERVALON_MODEL_PATH", str(tmp_path))
    with pytest.raises(tervalon.AlgorithmExecutionError, match="^Algorithm returned with error status: 1$") as caught:
        md.estimate_depth(tervalon.SharedImageSet(texture(20, 30)))
    reason = caught.value.__notes__[0]
    assert reason.startswith(f"Depth Anything V2 Small: the model file {tmp_path / depth_models.MODEL_FILE} "
                             "is not an ONNX network that OpenCV can load (OpenCV's '"), reason
    assert "\n" not in reason and "OpenCV(" not in reason


def test_a_replaced_model_file_is_read_again(tmp_path, monkeypatch):
    monkeypatch.setenv("TERVALON_MODEL_PATH", str(tmp_path))
    image = texture(30, 40)
    params = depth_models.weights(seed=11)
    depth_models.write_model(tmp_path / depth_models.MODEL_FILE, params)
    first = md.estimate_depth(tervalon.SharedImageSet(image)).depth_images.numpy()[0, ..., 0]
    np.testing.assert_allclose(first, depth_models.expected_depth(image, params), rtol=1e-4, atol=1e-5)

    # Replaced the way downloads are: written beside it, then renamed over it.
    params["b2"] = np.array([3.0], np.float32)
    depth_models.write_model(tmp_path / "download.part", params)
    (tmp_path / "download.part").replace(tmp_path / depth_models.MODEL_FILE)
    second = md.estimate_depth(tervalon.SharedImageSet(image)).depth_images.numpy()[0, ..., 0]
    np.testing.assert_allclose(second, first + 2.5, rtol=1e-4)


# ---- the Python surface ---------------------------------------------------------------

def test_classes_and_their_texts():
    parameters = md.DepthAnythingParameters()
    assert repr(parameters) == "tervalon.vision.monocular_depth.DepthAnythingParameters()"
    assert parameters.name == "Depth Anything V2 Small"
    assert isinstance(parameters, md.MonocularDepthEstimation)
    assert md.MonocularDepthEstimation.__doc__ == "Base class for monocular depth estimation algorithms."
    assert md.MonocularDepthEstimation.name.__doc__ == "Name of the depth estimation method."
    assert md.DepthAnythingParameters.__init__.__doc__.endswith(
        "provides high-quality depth maps from single images.\n")
    assert md.__doc__ == ("Provides tools for monocular depth estimation from single images, producing depth maps "
                          "and optionally point clouds.")
    doc = md.estimate_depth.__doc__
    assert "depth_estimation_parameters: tervalon.vision.monocular_depth.MonocularDepthEstimation = " \
           "tervalon.vision.monocular_depth.DepthAnythingParameters(), *, export_point_clouds: bool = True" in doc
    assert "Monocular depth estimation algorithm for producing depth maps from single images." in doc


@pytest.mark.parametrize("make", [lambda: md.MonocularDepthEstimation(), lambda: md.MonocularDepthEstimationResult(),
                                  lambda: md.estimate_depth(tervalon.SharedImageSet(texture(8, 8)),
                                                            md.DepthAnythingParameters(), True)])
def test_refused_calls(make):
    with pytest.raises(TypeError):
        make()


@pytest.mark.parametrize("images, parameters, message", [
    (None, md.DepthAnythingParameters(), "Algorithm does not support input data"),
    (tervalon.SharedImageSet(), md.DepthAnythingParameters(), "Algorithm does not support input data"),
    (tervalon.SharedImageSet(np.zeros((8, 8), np.uint8)), None, "Algorithm does not support input data"),
    (tervalon.SharedImageSet(np.zeros((8, 8, 2), np.uint8)), None, "Algorithm does not support input data"),
    (tervalon.SharedImageSet(np.zeros((8, 8, 3), np.int16)), None, "Algorithm does not support input data"),
    (tervalon.SharedImageSet(np.zeros((8, 8, 3), np.uint8)), None,
     "Invalid parameters for monocular depth estimation"),
])
def test_argument_errors(images, parameters, message, facility):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        md.estimate_depth(images, parameters)
    assert facility.runs() == []


# ---- the binding's rules, on scripted runs -----------------------------------------------

def depth_set(count):
    return tervalon.SharedImageSet(np.ones((count, 6, 8), np.float32), channels_last=False)


@pytest.mark.parametrize("status", [0, -1])
def test_only_the_first_of_several_depth_sets_is_returned(facility, status):
    facility.capture_log(True)
    facility.script_next_run(status, [depth_set(2), depth_set(3)])
    result = md.estimate_depth(tervalon.SharedImageSet(np.zeros((2, 6, 8, 3), np.uint8)))
    assert len(result.depth_images) == 2
    assert facility.captured_log() == [
        (3, "Monocular depth estimation algorithm returned multiple images, only the first one will be used.")]


def test_a_depth_map_count_that_differs_from_the_images_fails(facility):
    facility.capture_log(True)
    facility.script_next_run(0, [depth_set(5)])
    with pytest.raises(tervalon.AlgorithmExecutionError,
                       match="^Algorithm returned 5 depth images for 4 input images$"):
        md.estimate_depth(tervalon.SharedImageSet(np.zeros((4, 6, 8, 3), np.uint8)))
    assert facility.captured_log() == [(3, "Mismatch: result depth images [5] vs input images [4]")]


def test_point_clouds_are_passed_on_and_a_count_mismatch_is_logged(facility):
    facility.capture_log(True)
    clouds = [tervalon.PointCloud(np.full((3, 3), float(i))) for i in range(3)]
    facility.script_next_run(0, [clouds[0], depth_set(2), clouds[1], clouds[2]])
    result = md.estimate_depth(tervalon.SharedImageSet(np.zeros((2, 6, 8, 3), np.uint8)))
    assert [cloud.points[0, 0] for cloud in result.point_clouds] == [0.0, 1.0, 2.0]
    assert facility.captured_log() == [(3, "Mismatch: result point cloud [3] vs input images [2]")]


def test_no_depth_set_fails_after_an_error_message(facility):
    facility.capture_log(True)
    facility.script_next_run(0, [tervalon.PointCloud(np.zeros((1, 3)))])
    with pytest.raises(tervalon.AlgorithmExecutionError, match="^Algorithm failed to generate depth images$"):
        md.estimate_depth(tervalon.SharedImageSet(np.zeros((1, 6, 8, 3), np.uint8)))
    assert facility.captured_log() == [(4, "Monocular depth estimation algorithm did not return any images.")]


@pytest.mark.parametrize("level, dumps", [(1, 1), (2, 0), (3, 0)])
def test_configuration_dump_only_at_debug_level(facility, restore_log_level, level, dumps):
    tervalon.set_log_level(level)
    facility.capture_log(True)
    facility.script_next_run(0, [depth_set(1)])
    md.estimate_depth(tervalon.SharedImageSet(np.zeros((6, 8, 3), np.uint8)), export_point_clouds=False)

    logged = [text for _, text in facility.captured_log() if text.startswith("Depth estimation configuration:\n")]
    assert len(logged) == dumps
    if dumps:
        assert '<property name="Depth Estimation Parameters">' in logged[0]
        assert '<param name="inputWidth" type="2">518</param>' in logged[0]
        assert '<param name="method" type="4">Depth Anything V2 Small</param>' in logged[0]
    configuration = facility.runs()[0]["configuration"]
    assert configuration["exportPointClouds"] is False


def _model_with_output(path, output):
    """A network whose output is `output` ("nan": the tiny network with a NaN bias; "scalar":
    its depth averaged to one number)."""
    import onnx
    from onnx import TensorProto, helper
    if output == "nan":
        params = depth_models.weights()
        params["b2"] = np.array([np.nan], np.float32)
        depth_models.write_model(path, params)
        return
    nodes = [helper.make_node("ReduceMean", ["image"], ["depth"], axes=[1, 2, 3], keepdims=1)]
    graph = helper.make_graph(
        nodes, "one_number",
        [helper.make_tensor_value_info("image", TensorProto.FLOAT, [1, 3, "height", "width"])],
        [helper.make_tensor_value_info("depth", TensorProto.FLOAT, [1, 1, 1, 1])], [])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)])
    model.ir_version = 6
    onnx.save(model, str(path))


# A model file that gives no depth map (NaN everywhere, or one number for the whole image)
# once passed for an estimate: a map of NaN, or one depth spread over every pixel.
@pytest.mark.parametrize("output, notes", [
    ("nan", ["Depth Anything V2 Small returned no finite depth for image 0: the model gives no estimate"]),
    ("scalar", ["Depth Anything V2 Small: the network's output is not one depth map", "no depth map for image 0"]),
])
def test_a_model_that_gives_no_depth_map_fails_the_run(tmp_path, monkeypatch, output, notes):
    monkeypatch.setenv("TERVALON_MODEL_PATH", str(tmp_path))
    _model_with_output(tmp_path / depth_models.MODEL_FILE, output)
    with pytest.raises(tervalon.AlgorithmExecutionError, match="^Algorithm returned with error status: 1$") as caught:
        md.estimate_depth(tervalon.SharedImageSet(texture(40, 64)))
    assert caught.value.__notes__ == notes
