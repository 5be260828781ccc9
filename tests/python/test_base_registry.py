"""One type registry, one set of error classes and one log level for every extension.

`_tervalon_testing` is a separate extension that registers no data class of its own: what
it accepts from and returns to `tervalon` proves that both share the binding layer's
registry, the platform's error translators, its log and its test facility.
"""

import os
import pathlib
import re
import subprocess
import sys

import numpy as np

import pytest

import tervalon


@pytest.fixture
def inputs(rgb_image, sphere_points, cube):
    return [
        tervalon.SharedImageSet(rgb_image),
        tervalon.PointCloud(*sphere_points),
        tervalon.Mesh(*cube),
        tervalon.TrackingSequence(np.tile(np.eye(4), (3, 1, 1))),
    ]


def same_content(a, b):
    assert type(a) is type(b)
    for attribute in ("numpy", "points", "normals", "vertices", "faces", "poses", "timestamps"):
        if hasattr(a, attribute):
            left, right = getattr(a, attribute), getattr(b, attribute)
            np.testing.assert_array_equal(left() if callable(left) else left, right() if callable(right) else right)


def test_classes_of_the_other_extension_derive_from_the_base_classes():
    import _tervalon_testing as testing

    assert issubclass(testing.EchoAlgorithm, tervalon.Algorithm)
    assert issubclass(tervalon.Algorithm, tervalon.Configurable)
    assert issubclass(testing.LabelComponent, tervalon.DataComponentBase)
    for cls in (tervalon.SharedImageSet, tervalon.PointCloud, tervalon.Mesh, tervalon.TrackingSequence):
        assert issubclass(cls, tervalon.Data)


def test_scripted_outputs_are_deep_copies(facility, inputs):
    facility.script_next_run(0, outputs=inputs)
    assert facility.pending_scripts() == 1
    algorithm = facility.EchoAlgorithm(inputs[:1])
    algorithm.compute()
    assert algorithm.status == 0
    outputs = algorithm.take_output()
    assert [type(o) for o in outputs] == [type(i) for i in inputs]
    for output, given in zip(outputs, inputs):
        assert output is not given
        same_content(output, given)
    before = inputs[1].points
    outputs[1].points = before + 1
    np.testing.assert_array_equal(inputs[1].points, before)
    assert algorithm.take_output() == []


def test_script_takes_a_snapshot(facility, sphere_points):
    cloud = tervalon.PointCloud(*sphere_points)
    facility.script_next_run(0, [cloud])
    cloud.points = cloud.points * 0
    algorithm = facility.EchoAlgorithm([])
    algorithm.compute()
    np.testing.assert_array_equal(algorithm.take_output()[0].points, sphere_points[0])


def test_scripted_failure_and_run_records(facility, inputs):
    facility.script_next_run(3)
    scripted = facility.EchoAlgorithm(inputs)
    scripted.configure({"repeat": 2})
    scripted.compute()
    assert scripted.status == 3 and scripted.take_output() == []
    real = facility.EchoAlgorithm(inputs[:2])
    real.compute()
    assert real.status == 0
    assert [type(o) for o in real.take_output()] == [tervalon.SharedImageSet, tervalon.PointCloud]
    runs = facility.runs()
    assert [(r["name"], r["input_count"], r["scripted"], r["status"]) for r in runs] == [
        ("EchoAlgorithm", 4, True, 3), ("EchoAlgorithm", 2, False, 0)]
    assert runs[0]["configuration"] == {"repeat": 2}
    assert "repeat" in runs[0]["configuration_xml"]


def test_script_refuses_none_and_foreign_objects(facility, inputs):
    with pytest.raises(TypeError, match=r"outputs\[1\] is None"):
        facility.script_next_run(0, [inputs[0], None])
    with pytest.raises(TypeError):
        facility.script_next_run(0, [np.zeros((3, 3))])
    assert facility.pending_scripts() == 0


def test_real_failure_is_logged(facility):
    facility.capture_log(True)
    algorithm = facility.EchoAlgorithm([])
    algorithm.configure({"repeat": -1})
    algorithm.compute()
    assert algorithm.status == 2
    assert (4, "repeat must not be negative") in [(level, text) for level, text in facility.captured_log()]


def test_configuration_as_dict():
    import _tervalon_testing as testing

    algorithm = testing.EchoAlgorithm([])
    assert algorithm.configuration() == {"repeat": 1}
    algorithm.configure({"repeat": 4})
    assert algorithm.configuration() == {"repeat": 4}
    algorithm.configure_defaults()
    assert algorithm.configuration() == {"repeat": 1}
    with pytest.raises(TypeError, match=r'values\["repeat"\] has no parameter type: object'):
        algorithm.configure({"repeat": object()})


@pytest.mark.parametrize("values, unread", [
    ({"repeat": 1.5}, 'values["repeat"] holds "1.5"'),
    ({"repeat": "two"}, 'values["repeat"] holds "two"'),
])
def test_a_value_of_the_wrong_type_is_refused_not_dropped(values, unread):
    import _tervalon_testing as testing

    algorithm = testing.EchoAlgorithm([])
    algorithm.configure({"repeat": 3})
    with pytest.raises(ValueError, match=f"^{re.escape(unread)}, which its setting cannot take as its type; "
                                         "nothing was changed$"):
        algorithm.configure(values)
    assert algorithm.configuration() == {"repeat": 3}


def test_a_refused_configuration_leaves_no_part_of_it_applied():
    import tervalon.vision as vision

    component = vision.CameraCalibrationDataComponent()
    before = component.configuration()
    # The image size alone would be taken, the three-value matrix not: neither may stay.
    with pytest.raises(ValueError, match=r'^values\["K"\] holds "1 2 3"'):
        component.configure({"imageSize": [1280, 720], "K": [1, 2, 3]})
    assert component.configuration() == before
    component.configure({"imageSize": [1280, 720]})
    assert component.configuration()["imageSize"] == [1280, 720]


@pytest.mark.parametrize("values, warnings", [
    ({"fix_principal_point": True},
     ['values["fix_principal_point"] names no setting and was ignored; did you mean "fixPrincipalPoint"?']),
    ({"FIXPRINCIPALPOINT": True},
     ['values["FIXPRINCIPALPOINT"] names no setting and was ignored; did you mean "fixPrincipalPoint"?']),
    ({"foo": 1, "fixAspectRatio": True, "min_detections": 4},
     ['values["foo"] names no setting and was ignored',
      'values["min_detections"] names no setting and was ignored; did you mean "minDetections"?']),
    ({"block": {"fixPrincipalPoint": True}}, ['values["block"] names no setting and was ignored']),
])
def test_configure_warns_of_keys_that_name_no_setting_and_applies_the_others(facility, values, warnings):
    # The snake_case spelling of a setting changed nothing, without a word; then the word went
    # to stderr alone, where the warnings module cannot see or silence it.
    import tervalon.vision as vision

    settings = vision.CameraCalibrationSettings()
    facility.capture_log(True)
    with pytest.warns(tervalon.InputWarning) as issued:
        settings.configure(values)
    expected = ["CameraCalibrationSettings.configure: " + text for text in warnings]
    assert [str(w.message) for w in issued] == expected
    assert all(w.filename == __file__ for w in issued)  # the caller's line
    assert facility.captured_log() == [(3, text) for text in expected]
    assert settings.fix_principal_point is False
    assert settings.fix_aspect_ratio is ("fixAspectRatio" in values)


def test_a_warning_made_an_error_leaves_no_part_of_the_call_applied():
    import warnings

    import tervalon.vision as vision

    assert issubclass(tervalon.InputWarning, UserWarning) and tervalon.InputWarning.__module__ == "tervalon"
    settings = vision.CameraCalibrationSettings()
    with warnings.catch_warnings():
        warnings.simplefilter("error", tervalon.InputWarning)
        with pytest.raises(tervalon.InputWarning, match=r'^CameraCalibrationSettings\.configure: values\["fix_k1"\]'):
            settings.configure({"fixAspectRatio": True, "fix_k1": True})
        assert settings.fix_aspect_ratio is False
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", tervalon.InputWarning)
            settings.configure({"fixAspectRatio": True, "fix_k1": True})
    assert settings.fix_aspect_ratio is True


@pytest.mark.parametrize("value", [[1.0, 2.0], True, [1, 0, 1, 0], []])
def test_radial_flags_of_another_count_are_refused(value):
    # Any count but three changed nothing and said nothing, where a matrix of the wrong size raised.
    import tervalon.vision as vision

    settings = vision.CameraCalibrationSettings(fix_radial_distortion=[True, False, True])
    with pytest.raises(ValueError, match=r'^values\["fixRadialDistortion"\] holds "[^"]*", where its setting takes '
                                         r"3 values \(k1, k2, k3\); nothing was changed$"):
        settings.configure({"fixRadialDistortion": value, "fixAspectRatio": True})
    assert settings.fix_radial_distortion == (True, False, True) and settings.fix_aspect_ratio is False


def _configurables(testing):
    """One of every Configurable the package and the test extension offer."""
    import tervalon.vision as vision

    cloud = tervalon.PointCloud(np.random.default_rng(0).uniform(size=(20, 3)))
    cloud.components.add(vision.CameraCalibrationDataComponent())
    return [vision.CameraCalibrationDataComponent(), vision.CameraCalibrationSettings(),
            vision.stereo.StereoCalibrationDataComponent(), vision.PointCloudsOverlap([cloud, cloud]),
            cloud.components, testing.EchoAlgorithm([]), testing.LabelComponent("label")]


def test_every_configurable_takes_its_own_configuration_without_a_warning_and_warns_of_others(facility):
    configurables = _configurables(facility)
    facility.capture_log(True)
    for configurable in configurables:
        configurable.configure(configurable.configuration())
    assert facility.captured_log() == []
    with pytest.warns(tervalon.InputWarning):
        for configurable in configurables:
            configurable.configure({"no_such_key": 1})
    assert facility.captured_log() == [
        (3, f'{type(configurable).__name__}.configure: values["no_such_key"] names no setting and was ignored')
        for configurable in configurables]


def _self_containing():
    values = {}
    values["block"] = values
    return values


def _nested(depth):
    values = {}
    inner = values
    for _ in range(depth):
        inner["block"] = {}
        inner = inner["block"]
    return values


# Each of these once crashed the interpreter (stack overflow) or raised a bare RuntimeError.
@pytest.mark.parametrize("values, error, message", [
    (_self_containing(), ValueError, "values is nested more than 64 levels deep"),
    (_nested(100_000), ValueError, "values is nested more than 64 levels deep"),
    ({"repeat": 10**400}, ValueError, r'values\["repeat"\] is too large for a 64-bit integer'),
    ({"size": [1.0, 10**400]}, OverflowError, "too large to convert to float"),
    ({"name": "bad\udcff"}, ValueError, r'values\["name"\] is not valid text'),
    ({"bad\udcff": 1}, ValueError, "values: a key is not valid text"),
])
def test_bad_configuration_dicts_are_refused(values, error, message):
    import _tervalon_testing as testing

    algorithm = testing.EchoAlgorithm([])
    with pytest.raises(error, match=message):
        algorithm.configure(values)
    assert algorithm.configuration() == {"repeat": 1}


def test_deep_but_finite_configuration_is_accepted(facility):
    facility.capture_log(True)
    with pytest.warns(tervalon.InputWarning):
        facility.EchoAlgorithm([]).configure(_nested(60))
    assert facility.captured_log() == [(3, 'EchoAlgorithm.configure: values["block"] names no setting and was ignored')]


@pytest.mark.parametrize("name, base", [
    ("AlgorithmExecutionError", RuntimeError),
    ("IOError", OSError),
    ("IncompatibleError", RuntimeError),
])
def test_errors_thrown_in_another_extension_are_translated(name, base):
    import _tervalon_testing as testing

    cls = getattr(tervalon, name)
    assert issubclass(cls, base) and cls.__module__ == "tervalon"
    with pytest.raises(cls, match="^a message from elsewhere$"):
        testing.raise_error(name, "a message from elsewhere")


PUBLIC_CLASSES = ["Algorithm", "Configurable", "Data", "DataComponentBase", "DataComponentList", "InterpolationMode",
                  "Mesh", "PointCloud", "SharedImage", "SharedImageSet", "TrackingSequence"]


def test_classes_are_named_where_users_find_them():
    import pickle
    import pydoc

    from tervalon import vision

    for name in PUBLIC_CLASSES:
        cls = getattr(tervalon, name)
        assert f"{cls.__module__}.{cls.__qualname__}" == f"tervalon.{name}"
    assert tervalon.Data.Kind.__module__ == "tervalon"
    # Signatures and the binding layer's argument errors name the class as users write it.
    help_text = pydoc.render_doc(vision.hand_eye_calibration, renderer=pydoc.plaintext)
    assert "tracking_sequence1: tervalon.TrackingSequence" in help_text and "_tervalon" not in help_text
    with pytest.raises(TypeError) as caught:
        vision.compare_tracking_sequences("reference", "input")
    assert "tervalon.TrackingSequence" in str(caught.value) and "_tervalon" not in str(caught.value)
    assert repr(tervalon.SharedImageSet).startswith("<class 'tervalon.SharedImageSet'")
    # Pickles find the classes under that name.
    for value in (tervalon.InterpolationMode.CUBIC, tervalon.Data.Kind.POINTSET, tervalon.IOError("gone")):
        back = pickle.loads(pickle.dumps(value))
        assert type(back) is type(value) and repr(back) == repr(value)
    assert b"_tervalon" not in pickle.dumps(tervalon.InterpolationMode.CUBIC)


def test_other_errors_stay_runtime_errors():
    import _tervalon_testing as testing

    with pytest.raises(RuntimeError) as caught:
        testing.raise_error("other", "plain")
    assert type(caught.value) is RuntimeError


def test_engines(facility):
    assert "torch" not in facility.registered_engines()
    facility.register_engine("torch")
    assert "torch" in facility.registered_engines()
    facility.unregister_engine("torch")
    assert "torch" not in facility.registered_engines()


def test_log_level_filters_messages(restore_log_level, capfd):
    import _tervalon_testing as testing

    assert restore_log_level == 3
    tervalon.set_log_level(4)
    assert tervalon.log_level() == 4
    testing.log(3, "quiet warning")
    tervalon.set_log_level(2)
    testing.log(2, "loud info")
    testing.log(1, "hidden debug")
    err = capfd.readouterr().err
    assert "loud info" in err and "quiet warning" not in err and "hidden debug" not in err


@pytest.mark.parametrize("level", [0, 5, -1])
def test_log_level_range(restore_log_level, level):
    with pytest.raises(ValueError, match=f"level must be 1 \\(debug\\) to 4 \\(error\\), got {level}"):
        tervalon.set_log_level(level)
    assert tervalon.log_level() == restore_log_level


def test_testing_module_imports_the_base_package_itself():
    # A fresh interpreter that imports only the test extension gets the data classes too.
    import _tervalon_testing

    folders = {str(pathlib.Path(module.__file__).resolve().parents[depth])
               for module, depth in ((tervalon, 1), (_tervalon_testing, 0))}
    code = ("import sys, _tervalon_testing; "
            "assert 'tervalon' in sys.modules; "
            "PointCloud = sys.modules['tervalon'].PointCloud; "
            "_tervalon_testing.script_next_run(0, [PointCloud([[0.0, 1.0, 2.0]])]); "
            "print(_tervalon_testing.pending_scripts())")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=False,
                            env={**os.environ, "PYTHONPATH": os.pathsep.join(sorted(folders))}, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "1"
