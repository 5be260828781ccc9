"""The optical-flow settings classes exist only when the ML engine reports "torch"; both
branches are checked in a fresh interpreter, since registration happens at import."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

import tervalon.vision as vision


def _run(script, register_torch):
    """Runs `script` in a fresh interpreter after importing tervalon.vision, optionally with
    "torch" registered first, and returns what it printed as JSON."""
    prelude = "import _tervalon_testing\n"
    if register_torch:
        prelude += "_tervalon_testing.register_engine('torch')\n"
    prelude += "import json, tervalon, tervalon.vision as vision\n"
    result = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(script)], capture_output=True,
                            text=True, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)), timeout=120)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def test_without_torch_there_are_no_settings_classes():
    assert not hasattr(vision, "OpticalFlowRAFTSettings")
    assert not hasattr(vision, "OpticalFlowSEARAFTSettings")
    assert hasattr(vision, "PointCloudsOverlap")
    assert hasattr(vision, "MeshGroupCollisionDetection")


@pytest.fixture(scope="module")
def with_torch():
    """Everything the torch-only tests look at, gathered in one subprocess."""
    return _run("""
        raft = vision.OpticalFlowRAFTSettings()
        raft_set = vision.OpticalFlowRAFTSettings(True, 4, resize_to_default_resolution=False)
        sea = vision.OpticalFlowSEARAFTSettings(use_larger_model=True)
        sea_default = vision.OpticalFlowSEARAFTSettings()
        out = {
            "raft": [raft.initialize_from_previous_computation, raft.num_refinements,
                     raft.resize_to_default_resolution, raft.has_uncertainty],
            "raft_set": [raft_set.initialize_from_previous_computation, raft_set.num_refinements,
                         raft_set.resize_to_default_resolution],
            "sea": [sea.initialize_from_previous_computation, sea.resize_to_default_resolution, sea.has_uncertainty],
            "sea_default": sea_default.initialize_from_previous_computation,
            "has_use_larger_model": hasattr(sea, "use_larger_model"),
            "raft_init_doc": vision.OpticalFlowRAFTSettings.__init__.__doc__,
            "sea_init_doc": vision.OpticalFlowSEARAFTSettings.__init__.__doc__,
            "sea_flag_doc": vision.OpticalFlowSEARAFTSettings.initialize_from_previous_computation.__doc__,
            "class_docs": [vision.OpticalFlowRAFTSettings.__doc__, vision.OpticalFlowSEARAFTSettings.__doc__],
            "bases": [c.__bases__[0].__name__ for c in (vision.OpticalFlowRAFTSettings, vision.OpticalFlowSEARAFTSettings)],
        }
        sea.initialize_from_previous_computation = False
        raft.num_refinements = 7
        out["after_set"] = [sea.initialize_from_previous_computation, raft.num_refinements]
        errors = []
        for attempt in (lambda: vision.OpticalFlowSEARAFTSettings(initialize_from_previous_computation=True),
                        lambda: setattr(raft, "has_uncertainty", True),
                        lambda: vision.OpticalFlowRAFTSettings(num_refinements="many")):
            try:
                attempt()
                errors.append(None)
            except Exception as error:
                errors.append(type(error).__name__)
        out["errors"] = errors
        print(json.dumps(out))
    """, register_torch=True)


def test_settings_defaults_are_the_literals(with_torch):
    assert with_torch["raft"] == [False, 0, True, False]
    assert with_torch["raft_set"] == [True, 4, False]
    assert with_torch["sea"] == [True, True, True]
    assert with_torch["sea_default"] is False


def test_searaft_maps_the_larger_model_flag_to_its_property(with_torch):
    assert with_torch["has_use_larger_model"] is False
    assert with_torch["after_set"] == [False, 7]
    assert with_torch["sea_flag_doc"] == "Use large models if available."


def test_refused_keywords_and_assignments(with_torch):
    assert with_torch["errors"] == ["TypeError", "AttributeError", "TypeError"]


def test_settings_docstrings(with_torch):
    assert with_torch["class_docs"] == [None, None]
    assert with_torch["bases"] == ["pybind11_object", "pybind11_object"]
    raft = with_torch["raft_init_doc"]
    assert "Implementation of a learning based optical flow algorithm based on `this paper on RAFT <" in raft
    assert ("\tnum_refinements: Setting to a value 'n' > 0 will perform 'n'-many optical flow refinement steps on "
            "top of the flow computed at n-1'th step.") in raft
    sea = with_torch["sea_init_doc"]
    assert "(a variant of RAFT) based on `this paper on SEARAFT <" in sea
    assert "\tuse_larger_model: Use large models if available.\n" in sea
