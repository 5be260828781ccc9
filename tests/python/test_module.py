"""Import of tervalon.vision: the entry, the docstring, the fixed submodules and the
conversion of registration failures into ImportError."""
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import tervalon
import tervalon.vision as vision


def test_module_docstring_starts_with_its_first_sentence():
    first_line = next(line for line in vision.__doc__.splitlines() if line.strip())
    assert first_line.startswith("The vision module provides methods used for acquiring")
    assert not vision.__doc__.startswith("\t")
    assert "\tCamera Calibration" not in vision.__doc__
    assert "Camera Calibration\n------------------" in vision.__doc__


def test_pose_graph_class_is_created_on_the_module():
    assert isinstance(vision.PoseGraphOptimization, type)
    assert vision.PoseGraphOptimization.__module__ == "tervalon.vision"


@pytest.mark.parametrize(
    "name, docstring",
    [
        ("marker_configuration", None),
        ("features", None),
        (
            "stereo",
            "Provides foundational tools for processing and analyzing stereo images, including "
            "stereo rectification, camera registration, stereo reconstruction, and more.",
        ),
        (
            "monocular_depth",
            "Provides tools for monocular depth estimation from single images, producing depth "
            "maps and optionally point clouds.",
        ),
        ("point_cloud_filtering", "Performs various operations on point clouds."),
    ],
)
def test_submodules_exist_with_their_docstrings(name, docstring):
    submodule = getattr(vision, name)
    assert sys.modules[f"tervalon.vision.{name}"] is submodule
    if docstring is not None:
        assert submodule.__doc__ == docstring


def test_features_submodule_has_no_docstring():
    assert vision.features.__doc__ is None


def _import_with_stand_in_base_package(tmp_path, init_source):
    """Imports tervalon.vision in a fresh interpreter whose `tervalon` package is a
    stand-in: the real extensions, but an __init__ of the test's choosing."""
    real = Path(tervalon.__file__).parent
    package = tmp_path / "tervalon"
    package.mkdir()
    for entry in real.iterdir():
        if entry.suffix == ".so" or ".so." in entry.name:
            (package / entry.name).symlink_to(entry)
    (package / "__init__.py").write_text(textwrap.dedent(init_source))
    script = textwrap.dedent(
        """
        import sys
        try:
            import tervalon.vision
        except ImportError as error:
            print("ImportError:", error)
            print("cause:", type(error.__cause__).__name__, error.__cause__)
            sys.exit(3)
        print("imported")
        """
    )
    env = dict(os.environ, PYTHONPATH=str(tmp_path))
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=120)


def test_missing_base_classes_fail_the_import_with_the_binding_message(tmp_path):
    # Without the base package's extension no base class is registered.
    result = _import_with_stand_in_base_package(tmp_path, "")
    assert result.returncode == 3, result.stdout + result.stderr
    assert "ImportError:" in result.stdout
    assert "referenced unknown base type" in result.stdout


def test_pending_python_error_becomes_initialization_failed_with_its_cause(tmp_path):
    # The base package loads but lacks the class the component-list step extends.
    result = _import_with_stand_in_base_package(
        tmp_path,
        """
        from ._tervalon import *
        from . import _tervalon
        del DataComponentList
        """,
    )
    assert result.returncode == 3, result.stdout + result.stderr
    assert "ImportError: initialization failed" in result.stdout
    assert "cause: AttributeError" in result.stdout


# Every method and property of both extensions, called with None as the object it acts on.
# Run in a fresh interpreter: a binding that takes None as a null object ends the process.
_NONE_RECEIVER_SWEEP = """
import sys
import types
import tervalon, tervalon.vision as vision

modules = [tervalon, vision] + [m for m in vars(vision).values() if isinstance(m, types.ModuleType)]
classes = {}
pending = [c for m in modules for c in vars(m).values() if isinstance(c, type) and not issubclass(c, BaseException)]
while pending:  # with the classes nested in them
    cls = pending.pop()
    if id(cls) not in classes:
        classes[id(cls)] = cls
        pending += [c for c in vars(cls).values() if isinstance(c, type)]
calls = []
for cls in classes.values():
    for name, member in vars(cls).items():
        if type(member).__name__ == "instancemethod" and name != "__init__":
            calls.append((f"{cls.__name__}.{name}", member.__func__, 1))
        elif isinstance(member, property) and not name.startswith("__"):  # enum class-level ones
            for accessor, arguments in ((member.fget, 1), (member.fset, 2)):
                if accessor is not None:
                    calls.append((f"{cls.__name__}.{name}", accessor, arguments))
for label, call, arguments in calls:
    print(label, file=sys.stderr, flush=True)  # the last one names the call that ended the process
    try:
        call(*[None] * arguments)
        print("accepted", label)
    except TypeError:
        pass
    except Exception as error:
        print(type(error).__name__, label, error)
print("checked", len(calls))
"""


def test_no_method_or_property_takes_none_as_its_object():
    run = subprocess.run([sys.executable, "-c", _NONE_RECEIVER_SWEEP], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout[-2000:] + run.stderr[-300:]
    lines = run.stdout.splitlines()
    assert lines[-1].startswith("checked") and int(lines[-1].split()[1]) > 500
    assert lines[:-1] == []

