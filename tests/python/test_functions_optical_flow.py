"""estimate_optical_flow exists only with the "torch" engine registered, which happens before
import; the calls run in a fresh interpreter with the engine and OpenCV's Farneback flow
registered under test names by the test facility. The learned methods themselves have no
weights here and must fail with their reason logged."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

import tervalon.vision as vision

SCRIPT = """
import _tervalon_testing as testing
testing.register_engine("torch")
testing.register_test_flow_methods()
import json
import numpy as np
import tervalon
import tervalon.vision as vision

rng = np.random.default_rng(1)
frequencies = np.fft.fftfreq(90)[:, None] ** 2 + np.fft.fftfreq(110)[None] ** 2
noise = np.real(np.fft.ifft2(np.fft.fft2(rng.normal(size=(90, 110))) * np.exp(-frequencies / 0.004)))
scene = ((noise - noise.min()) / np.ptp(noise) * 255).astype(np.uint8)
# Frame k shows the scene moved by SHIFTS[k - 1] (x, y) relative to frame k - 1.
SHIFTS = [(-3, 2), (2, 1)]
corners = [(10, 10)]
for dx, dy in SHIFTS:
    corners.append((corners[-1][0] - dx, corners[-1][1] - dy))
frames = np.stack([scene[y:y + 60, x:x + 80] for x, y in corners])
images = tervalon.SharedImageSet(np.repeat(frames[..., None], 3, axis=-1))
out = {}

def attempt(call):
    try:
        call()
        return None
    except Exception as error:
        return [type(error).__name__, str(error)]

flow, uncertainty = vision.estimate_optical_flow(images, testing.test_flow_settings("TestFarneback"))
array = flow.numpy()
out["flow"] = {"shape": list(array.shape), "dtype": str(array.dtype), "name": flow.name,
               "median": [[float(np.median(array[k, 15:-15, 15:-15, c])) for c in (0, 1)] for k in range(2)],
               "uncertainty": uncertainty is None}

flow, uncertainty = vision.estimate_optical_flow(
    images, testing.test_flow_settings("TestFarnebackUncertainty", True), ml_model_type=vision.MLModelType.ONNX)
out["with_uncertainty"] = {"shape": list(uncertainty.numpy().shape),
                           "interior": float(np.median(uncertainty.numpy()[:, 15:-15, 15:-15]))}

plain = vision.estimate_optical_flow(images, testing.test_flow_settings("TestFarneback"))[0].numpy()
removed = vision.estimate_optical_flow(images, testing.test_flow_settings("TestFarneback"),
                                       remove_invalid_flow=True)[0].numpy()
y, x = np.mgrid[0:60, 0:80]
leaving = ((x + plain[..., 0] < 0) | (x + plain[..., 0] > 79) | (y + plain[..., 1] < 0) | (y + plain[..., 1] > 59))
out["removed"] = {"nan_where_leaving": bool((np.isnan(removed[..., 0]) == leaving).all()),
                  "leaving": int(leaving.sum()), "kept_equal": bool((removed[~leaving] == plain[~leaving]).all())}

labels = np.ones((3, 60, 80), np.uint8)
labels[:, :, :30] = 2
masks = tervalon.SharedImageSet(labels, channels_last=False)
masked = vision.estimate_optical_flow(images, testing.test_flow_settings("TestFarneback"), masks=masks,
                                      mask_label=2)[0].numpy()
unmasked = vision.estimate_optical_flow(images, testing.test_flow_settings("TestFarneback"), masks=masks)[0].numpy()
out["masked"] = {"nan_right": bool(np.isnan(masked[:, :, 30:]).all()),
                 "left_kept": bool((masked[:, :, :30] == plain[:, :, :30]).all()),
                 "unmasked_equal": bool((unmasked == plain).all())}

testing.reset()
testing.activate()
vision.estimate_optical_flow(images, testing.test_flow_settings("TestFarneback"),
                             ml_model_type=vision.MLModelType.ONNX,
                             mask_label=4, remove_invalid_flow=True)
run = testing.runs()[0]
out["configuration"] = {"name": run["name"], "configuration": run["configuration"]}

testing.capture_log(True)
tervalon.set_log_level(1)
testing.script_next_run(0, [flow])
vision.estimate_optical_flow(images, testing.test_flow_settings("TestFarneback"))
tervalon.set_log_level(3)
out["dump"] = [text for _, text in testing.captured_log() if text.startswith("Optical flow configuration:")]
testing.reset()

testing.activate()
uncertainty_only = tervalon.SharedImageSet(np.zeros((2, 8, 8), np.float32), channels_last=False)
uncertainty_only.name = "OpticalFlowUncertainty"
testing.script_next_run(0, [uncertainty_only])
out["only_uncertainty"] = attempt(lambda: vision.estimate_optical_flow(images, testing.test_flow_settings("TestFarneback")))
testing.reset()

one_image = tervalon.SharedImageSet(frames[:1])
few_masks = tervalon.SharedImageSet(labels[:2], channels_last=False)
small_masks = tervalon.SharedImageSet(labels[:, :50], channels_last=False)
float_masks = tervalon.SharedImageSet(labels.astype(np.float32), channels_last=False)
settings = testing.test_flow_settings("TestFarneback")
out["errors"] = {
    "none_settings": attempt(lambda: vision.estimate_optical_flow(None, None)),
    "none_images": attempt(lambda: vision.estimate_optical_flow(None, settings)),
    "one_image": attempt(lambda: vision.estimate_optical_flow(one_image, settings)),
    "few_masks": attempt(lambda: vision.estimate_optical_flow(images, settings, masks=few_masks)),
    "small_masks": attempt(lambda: vision.estimate_optical_flow(images, settings, masks=small_masks)),
    "float_masks": attempt(lambda: vision.estimate_optical_flow(images, settings, masks=float_masks)),
    "int_model_type": attempt(lambda: vision.estimate_optical_flow(images, settings, ml_model_type=1)),
    "positional_model_type": attempt(
        lambda: vision.estimate_optical_flow(images, settings, vision.MLModelType.TORCHSCRIPT)),
    "unknown_model_type": attempt(
        lambda: vision.estimate_optical_flow(images, settings, ml_model_type=vision.MLModelType(7))),
    "unoffered_model_type": attempt(
        lambda: vision.estimate_optical_flow(images, settings, ml_model_type=vision.MLModelType.TENSORRT)),
    "unknown_method": attempt(
        lambda: vision.estimate_optical_flow(images, testing.test_flow_settings("TestUnregistered"))),
}

testing.capture_log(True)
out["learned"] = {
    "raft": attempt(lambda: vision.estimate_optical_flow(images, vision.OpticalFlowRAFTSettings())),
    "searaft": attempt(lambda: vision.estimate_optical_flow(images, vision.OpticalFlowSEARAFTSettings())),
    "log": [text for level, text in testing.captured_log() if level == 4],
}
out["doc"] = vision.estimate_optical_flow.__doc__
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def outcome():
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(SCRIPT)], capture_output=True, text=True,
                            env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)), timeout=120)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def test_without_torch_there_is_no_function():
    assert not hasattr(vision, "estimate_optical_flow")


def test_flow_of_consecutive_pairs_recovers_the_shifts(outcome):
    flow = outcome["flow"]
    assert flow["shape"] == [2, 60, 80, 2]
    assert flow["dtype"] == "float32"
    assert flow["name"] == "OpticalFlow"
    for measured, truth in zip(flow["median"], [(-3, 2), (2, 1)]):
        assert measured == pytest.approx(truth, abs=0.1)
    assert flow["uncertainty"] is True


def test_a_method_with_uncertainty_returns_it(outcome):
    assert outcome["with_uncertainty"]["shape"] == [2, 60, 80, 1]
    assert outcome["with_uncertainty"]["interior"] < 0.2


def test_flow_leaving_the_image_becomes_nan(outcome):
    removed = outcome["removed"]
    assert removed["leaving"] > 2 * 60 * 2  # at least the border strips the shifts push out
    assert removed["nan_where_leaving"] and removed["kept_equal"]


def test_masks_apply_only_with_a_label(outcome):
    assert outcome["masked"] == {"nan_right": True, "left_kept": True, "unmasked_equal": True}


def test_the_algorithm_receives_the_settings_and_the_model_type(outcome):
    run = outcome["configuration"]
    assert run["name"] == "OpticalFlowAlgorithm"
    configuration = run["configuration"]
    assert (configuration["maskLabel"], configuration["removeInvalidFlow"], configuration["method"]) == (
        4, True, "TestFarneback")
    block = configuration["Optical Flow Parameters"]
    assert block["numRefinements"] == 0
    assert block["ML model types"]["ML backend"] == "onnx"


def test_configuration_dump_at_debug_level(outcome):
    assert len(outcome["dump"]) == 1
    assert '<property name="Optical Flow Parameters">' in outcome["dump"][0]


def test_an_uncertainty_without_flow_is_refused(outcome):
    assert outcome["only_uncertainty"] == ["AlgorithmExecutionError", "Could not extract optical flow shared image set."]


REFUSED = "Algorithm does not support input data"


@pytest.mark.parametrize("case, error", [
    ("none_settings", ["IncompatibleError", "Invalid OpticalFlow settings."]),
    ("none_images", ["ValueError", REFUSED]),
    ("one_image", ["ValueError", REFUSED]),
    ("few_masks", ["ValueError", REFUSED]),
    ("small_masks", ["ValueError", REFUSED]),
    ("float_masks", ["ValueError", REFUSED]),
    ("unknown_model_type", ["IncompatibleError",
                            "model type '' is not supported for 'TestFarneback'. Available types: [torchscript, onnx]"]),
    ("unoffered_model_type", ["IncompatibleError", "model type 'tensorrt' is not supported for 'TestFarneback'. "
                                                   "Available types: [torchscript, onnx]"]),
    ("unknown_method", ["IncompatibleError", "Could not find 'Optical Flow Parameters' subProperty of 'TestUnregistered'"]),
])
def test_errors(outcome, case, error):
    assert outcome["errors"][case] == error


@pytest.mark.parametrize("case", ["int_model_type", "positional_model_type"])
def test_calls_that_match_no_overload(outcome, case):
    # No implicit conversion to MLModelType; everything after optical_flow is keyword-only.
    kind, message = outcome["errors"][case]
    assert kind == "TypeError"
    assert "OpticalFlowRAFTSettings" in message and "OpticalFlowSEARAFTSettings" in message


def test_learned_methods_fail_with_their_reason_logged(outcome):
    learned = outcome["learned"]
    for name in ("raft", "searaft"):
        assert learned[name] == ["AlgorithmExecutionError", "Algorithm returned with error status: 1"]
    assert any(text.startswith("RAFT optical flow needs trained model weights (torchscript)") for text in learned["log"])
    assert any(text.startswith("SEARAFT optical flow needs trained model weights") for text in learned["log"])


def test_docstring_follows_both_signatures_once(outcome):
    doc = outcome["doc"]
    assert doc.count("estimate_optical_flow(images: ") == 2
    assert doc.count("Given a SharedImageSet of n images") == 1
    assert doc.index("optical_flow: tervalon.vision.OpticalFlowSEARAFTSettings") < doc.index("Given a SharedImageSet")
    assert "optical_flow: tervalon.vision.OpticalFlowSEARAFTSettings, *, ml_model_type: tervalon.vision.MLModelType" \
        " = <MLModelType.TORCHSCRIPT: 0>" in doc
