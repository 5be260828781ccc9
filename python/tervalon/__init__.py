"""tervalon: shared data classes for computer vision (image sets, point clouds, meshes,
tracking sequences) and the ``tervalon.vision`` algorithms built on them.

The data classes are NumPy-first: build them from arrays, get arrays back.

>>> import numpy as np, tervalon
>>> images = tervalon.SharedImageSet(np.zeros((72, 128, 3), np.uint8))
>>> images
SharedImageSet(size: 1, width: 128, height: 72, channels: 3, type: uint8)
>>> images.numpy().shape
(1, 72, 128, 3)

Files are read and written with :func:`tervalon.io.load` and :func:`tervalon.io.save`.
"""

from ._tervalon import (
    Algorithm,
    AlgorithmExecutionError,
    Configurable,
    Data,
    DataComponentBase,
    DataComponentList,
    IncompatibleError,
    InputWarning,
    InterpolationMode,
    IOError,
    Mesh,
    PointCloud,
    SharedImage,
    SharedImageSet,
    TrackingSequence,
    log_level,
    set_log_level,
)
from . import io

__all__ = [
    "Algorithm",
    "AlgorithmExecutionError",
    "Configurable",
    "Data",
    "DataComponentBase",
    "DataComponentList",
    "IncompatibleError",
    "InputWarning",
    "InterpolationMode",
    "IOError",
    "Mesh",
    "PointCloud",
    "SharedImage",
    "SharedImageSet",
    "TrackingSequence",
    "io",
    "log_level",
    "set_log_level",
]
