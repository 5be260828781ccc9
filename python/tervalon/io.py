"""Reading and writing data files.

The file's extension selects the format:

- images: ``.png``, ``.jpg``/``.jpeg``, ``.tif``/``.tiff``, ``.bmp`` (a file becomes a
  :class:`~tervalon.SharedImageSet`; PNG holds 8- and 16-bit images, TIFF also float32);
- meshes: ``.ply`` (with faces), ``.obj``, ``.stl``, ``.off`` (a :class:`~tervalon.Mesh`);
- point clouds: ``.ply`` (without faces), ``.pcd``, ``.xyz`` (a :class:`~tervalon.PointCloud`);
- ``.tvl``, our own container of image sets and stereo image sets with their components
  (calibrations included), stored bit for bit.

Failures raise :class:`tervalon.IOError` (a subclass of :class:`OSError`) naming the file.
"""

import importlib
import os

from . import _tervalon

__all__ = ["load", "save"]


def _path_argument(path, name):
    try:
        text = os.fspath(path)
    except TypeError:
        raise TypeError(
            f"{name} must be a str or os.PathLike, not {type(path).__name__}") from None
    if isinstance(text, bytes):
        text = os.fsdecode(text)
    if not text:
        raise ValueError(f"{name} must not be empty")
    return text


_TVL_SIGNATURE = b"\x89TVL\r\n\x1a\n"


def _register_stereo_classes(path):
    """A tvl file may hold stereo image sets, whose class lives in tervalon.vision: without
    it they would come back as bare Data objects, so that module is imported first."""
    try:
        with open(path, "rb") as stream:
            if stream.read(len(_TVL_SIGNATURE)) != _TVL_SIGNATURE:
                return
    except OSError:
        return
    try:
        importlib.import_module("tervalon.vision")
    except ImportError:
        pass  # image sets still load; stereo sets then come back as Data


def load(path):
    """Loads the data objects stored in a file.

    :param path: file to read (``str`` or :class:`os.PathLike`).
    :returns: a list of data objects (:class:`~tervalon.SharedImageSet`,
        :class:`~tervalon.Mesh`, :class:`~tervalon.PointCloud`, ...), in file order; the
        caller owns them.
    :raises tervalon.IOError: when the file does not exist, cannot be read or holds no
        data this package can read.

    A file of which a part goes unused (a component of unknown kind, a material or texture
    that cannot be read) or a text file without its last line break loads with a
    :class:`tervalon.InputWarning`; made an error by a warnings filter, it is raised and
    nothing is returned.
    """
    text = _path_argument(path, "path")
    if not os.path.isfile(text):
        if os.path.exists(text):
            # A FIFO or device would block the reader or never end; "not found" would mislead.
            raise _tervalon.IOError(f"Could not read '{text}': it is not a regular file")
        raise _tervalon.IOError(f"File not found: '{text}'")
    _register_stereo_classes(text)
    # As bytes, a name that is not UTF-8 reaches the file system unchanged.
    return _tervalon._load(os.fsencode(text))


def save(data, path):
    """Writes a data object to a file.

    The file is written under a temporary name in the target folder and then renamed, so
    a failed save leaves an existing file intact.

    Mesh and point-cloud files hold the coordinates in the object's own frame: its world
    matrix is not stored, so an alignment kept only in the matrix (as
    :func:`tervalon.vision.align` leaves it) is not in the file. PLY, OBJ, OFF and XYZ keep
    every digit of positions and normals; PCD (as PCL reads it) and STL store them in single
    precision, which moves points far from the origin (kilometres, in millimetres) by a
    fraction of a millimetre. PLY, PCD and OFF store colours as 8-bit values; ``.xyz`` holds
    positions only, STL no colours; PCD keeps the grid of a dense cloud.

    :param data: a :class:`~tervalon.Data` object (image set, mesh, point cloud, ...).
    :param path: file to write; its extension selects the format.
    :raises TypeError: when ``data`` is not a data object.
    :raises tervalon.IOError: when the format cannot hold the data or the file cannot be
        written.
    """
    if not isinstance(data, _tervalon.Data):
        raise TypeError(f"data must be a tervalon.Data object, not {type(data).__name__}")
    text = _path_argument(path, "path")
    _tervalon._save(data, os.fsencode(text))
