"""Stereo data: pairs, stereo image sets, their texts, the stereo calibration component,
the interlaced and side-by-side conversions and tvl files."""

import subprocess
import sys

import numpy as np
import pytest

import tervalon
from tervalon import vision
from tervalon.vision import stereo

DISPARITY = 7


@pytest.fixture(scope="module")
def views():
    """Three shifted pairs of one textured scene: the right view sees it DISPARITY pixels
    further left, as a rectified stereo camera would."""
    rng = np.random.default_rng(7)
    pairs = []
    for k in range(3):
        scene = rng.integers(0, 256, size=(48, 64 + DISPARITY, 3), dtype=np.uint8)
        pairs.append((scene[:, DISPARITY:].copy(), scene[:, :-DISPARITY].copy()))
    return pairs


def image_sets(views):
    left = tervalon.SharedImageSet(np.stack([left for left, _ in views]))
    right = tervalon.SharedImageSet(np.stack([right for _, right in views]))
    return left, right


def pairs_of(views):
    return [stereo.StereoImage(tervalon.SharedImage(left), tervalon.SharedImage(right)) for left, right in views]


def index_image(height, width):
    """uint16 (height, width, 2): each pixel holds its row and its column."""
    rows, columns = np.mgrid[0:height, 0:width]
    return np.stack([rows, columns], axis=-1).astype(np.uint16)


def test_submodule_frame():
    assert stereo is vision.stereo
    assert sys.modules["tervalon.vision.stereo"] is stereo
    assert stereo.__doc__ == (
        "Provides foundational tools for processing and analyzing stereo images, including stereo "
        "rectification, camera registration, stereo reconstruction, and more.")
    assert issubclass(stereo.StereoSharedImageSet, tervalon.Data)
    assert not issubclass(stereo.StereoSharedImageSet, tervalon.SharedImageSet)
    assert stereo.StereoImage.__bases__[0].__name__ == "pybind11_object"
    assert issubclass(stereo.StereoCalibrationDataComponent, tervalon.DataComponentBase)
    assert stereo.StereoImage.__doc__ == (
        "This class stores a pair of images, taken by a stereo camera at the same time point")
    assert stereo.StereoSharedImageSet.__doc__.startswith(
        "This class is the main high-level container for stereo image data set.")


# --- StereoImage -------------------------------------------------------------------------


def test_a_pair_shares_its_halves_and_replaces_them_in_place(views):
    left, right = (tervalon.SharedImage(view) for view in views[0])
    pair = stereo.StereoImage(left=left, right=right)
    assert pair.left is left and pair.right is right

    holder = [pair]  # another holder of the same pair
    other = tervalon.SharedImage(views[1][0])
    pair.left = other
    assert holder[0].left is other
    assert pair.right is right
    assert "Left image." in stereo.StereoImage.left.__doc__


@pytest.mark.parametrize("call, argument", [
    (lambda image: stereo.StereoImage(None, image), "left"),
    (lambda image: stereo.StereoImage(image, None), "right"),
    (lambda image: setattr(stereo.StereoImage(image, image), "left", None), "left"),
    (lambda image: setattr(stereo.StereoImage(image, image), "right", None), "right"),
])
def test_a_pair_refuses_a_missing_half(views, call, argument):
    with pytest.raises(TypeError, match=f"^{argument} must be a SharedImage, not None$"):
        call(tervalon.SharedImage(views[0][0]))


# --- StereoSharedImageSet ----------------------------------------------------------------


def test_two_image_sets_make_a_stereo_set_that_shares_their_images(views):
    left, right = image_sets(views)
    pairs = stereo.StereoSharedImageSet(left, right)
    assert len(pairs) == pairs.size == 3
    assert pairs.kind == tervalon.Data.Kind.STEREOIMAGESET
    assert pairs.left is pairs.left  # the set's own image set, the same object each time
    assert pairs.left is not left
    assert pairs.left[1] is left[1] and pairs.right[2] is right[2]
    np.testing.assert_array_equal(pairs[1].right.numpy(), views[1][1])


@pytest.mark.parametrize("left_count, right", [(3, 2), (3, None), (0, 0)])
def test_image_sets_that_cannot_be_paired(views, left_count, right):
    left = tervalon.SharedImageSet(np.stack([v[0] for v in views])) if left_count else tervalon.SharedImageSet()
    if right is not None:
        right = tervalon.SharedImageSet(np.stack([v[1] for v in views[:right]])) if right else tervalon.SharedImageSet()
    with pytest.raises(ValueError, match="^Algorithm does not support input data$"):
        stereo.StereoSharedImageSet(left, right)


def test_pairs_are_added_and_listed_without_copying(views):
    pairs = pairs_of(views)
    from_list = stereo.StereoSharedImageSet(pairs)
    assert len(from_list) == 3
    assert from_list.left[0] is pairs[0].left and from_list.right[2] is pairs[2].right

    grown = stereo.StereoSharedImageSet()
    assert len(grown) == 0 and not grown
    grown.add(pairs[0])
    grown.add(pairs[1:])
    assert [p.left for p in grown] == [p.left for p in pairs]
    assert grown.left[2] is pairs[2].left
    assert stereo.StereoSharedImageSet([]).size == 0


@pytest.mark.parametrize("call, message", [
    (lambda s, p: s.add(None), "^pair must be a StereoImage, not None$"),
    (lambda s, p: s.add([p, None]), r"^pairs\[1\] must be a StereoImage, not None$"),
    (lambda s, p: stereo.StereoSharedImageSet([None]), r"^pairs\[0\] must be a StereoImage, not None$"),
])
def test_missing_pairs_are_refused_and_nothing_is_added(views, call, message):
    pairs = stereo.StereoSharedImageSet()
    with pytest.raises(TypeError, match=message):
        call(pairs, pairs_of(views)[0])
    assert len(pairs) == 0


@pytest.mark.parametrize("index, expected", [(0, 0), (2, 2), (-1, 2), (-3, 0)])
def test_indexing(views, index, expected):
    pairs = stereo.StereoSharedImageSet(pairs_of(views))
    for pair in (pairs[index], pairs.get(id=index)):
        np.testing.assert_array_equal(pair.left.numpy(), views[expected][0])
        assert pair.right is pairs.right[expected]


@pytest.mark.parametrize("size, index", [(0, 0), (0, -1), (3, 3), (3, -4), (3, 1000)])
def test_indices_outside_the_set(views, size, index):
    pairs = stereo.StereoSharedImageSet(pairs_of(views[:size]))
    for get in (pairs.get, pairs.__getitem__):
        with pytest.raises(IndexError, match=f"^Could not retrieve StereoImage of index {index}$"):
            get(index)


@pytest.mark.parametrize("index", [slice(0, 1), "0", 1.0, 2 ** 31])
def test_indices_of_other_types(views, index):
    with pytest.raises(TypeError):
        stereo.StereoSharedImageSet(pairs_of(views))[index]


def test_name_components_and_world_matrices(views):
    pairs = stereo.StereoSharedImageSet(pairs_of(views))
    pairs.name = "rig"
    assert pairs.name == "rig"
    pairs.name = b"bytes"
    assert pairs.name == "bytes"
    assert len(pairs.components) == 0

    to_world = np.eye(4)
    to_world[:3, 3] = [10, 20, 30]
    pairs.set_matrix_to_world(to_world.tolist())
    np.testing.assert_allclose(pairs.matrix_from_world()[:3, 3], [-10, -20, -30])
    returned = pairs.matrix_to_world()
    returned[0, 0] = 5
    np.testing.assert_array_equal(pairs.matrix_to_world(), to_world)
    pairs.set_matrix_from_world(to_world)
    np.testing.assert_allclose(pairs.matrix_to_world()[:3, 3], [-10, -20, -30])
    with pytest.raises(TypeError):
        pairs.set_matrix_to_world(np.eye(3))


@pytest.mark.parametrize("matrix", [np.zeros((4, 4)), np.diag([1.0, 1.0, 0.0, 1.0]),
                                    np.full((4, 4), np.nan), np.diag([1.0, np.inf, 1.0, 1.0]),
                                    np.diag([1e-300, 1e-300, 1e-300, 1.0]), np.diag([1e200, 1e200, 1e200, 1.0])])
@pytest.mark.parametrize("setter", ["set_matrix_to_world", "set_matrix_from_world"])
def test_world_matrices_that_cannot_place_data_are_refused_as_the_base_package_does(views, matrix, setter):
    pairs = stereo.StereoSharedImageSet(pairs_of(views))
    image_set = tervalon.SharedImageSet(views[0][0])
    with pytest.raises(ValueError, match="^matrix must ") as from_base:
        getattr(image_set, setter)(matrix)
    with pytest.raises(ValueError) as from_stereo:
        getattr(pairs, setter)(matrix)
    assert str(from_stereo.value) == str(from_base.value)
    np.testing.assert_array_equal(pairs.matrix_to_world(), np.eye(4))


# --- texts -------------------------------------------------------------------------------

UBYTE_640 = "tervalon.SharedImage(UBYTE width: 640 height: 480)"


def gray_pairs(count, width=640, height=480):
    image = np.zeros((height, width), np.uint8)
    return [stereo.StereoImage(tervalon.SharedImage(image), tervalon.SharedImage(image)) for _ in range(count)]


@pytest.mark.parametrize("count, expected", [
    (0, "tervalon.StereoSharedImageSet(size: 0, left:[], right:[])"),
    (1, f"tervalon.StereoSharedImageSet(size: 1, left:[{UBYTE_640}], right:[{UBYTE_640}])"),
    (2, f"tervalon.StereoSharedImageSet(size: 2, left:[\n    {UBYTE_640},\n    {UBYTE_640}\n], "
        f"right:[\n    {UBYTE_640},\n    {UBYTE_640}\n])"),
    (5, "tervalon.StereoSharedImageSet(size: 5, left:[\n" + f"    {UBYTE_640},\n" * 2 + "    ...\n"
        f"    {UBYTE_640}\n], right:[\n" + f"    {UBYTE_640},\n" * 2 + f"    ...\n    {UBYTE_640}\n])"),
])
def test_stereo_set_texts(count, expected):
    assert repr(stereo.StereoSharedImageSet(gray_pairs(count))) == expected


def test_pair_texts():
    pair = stereo.StereoImage(tervalon.SharedImage(np.zeros((480, 640, 3), np.uint8)),
                              tervalon.SharedImage(np.zeros((1, 128), np.float32)))
    pair.right.spacing = [0.5, 0.25, 1]
    assert repr(pair) == ("tervalon.StereoImage(\n"
                          "    left:  tervalon.SharedImage(UBYTE width: 640 height: 480 channels: 3)\n"
                          "    right: tervalon.SharedImage(FLOAT width: 128 spacing: 0.5x0.25x1 pix)\n"
                          ")")


# --- stereo calibration component --------------------------------------------------------


def registration():
    matrix = np.eye(4)
    matrix[:3, :3] = [[0.0, -1.0, 0.0], [1.0, 0.0, 0.0], [0.0, 0.0, 1.0]]
    matrix[:3, 3] = [-0.06, 0.001, 1.0 / 3.0]
    return matrix


def test_the_calibration_holds_a_copy_of_its_matrix():
    calibration = stereo.StereoCalibrationDataComponent()
    assert stereo.StereoCalibrationDataComponent.__doc__ == (
        "A data component storing the calibrated transformation between a pair of stereo pinhole cameras")
    value = calibration.left_to_right_registration
    assert value.dtype == np.float64 and value.shape == (4, 4)
    np.testing.assert_array_equal(value, np.eye(4))
    value[0, 3] = 9
    np.testing.assert_array_equal(calibration.left_to_right_registration, np.eye(4))

    calibration.left_to_right_registration = registration().tolist()
    np.testing.assert_array_equal(calibration.left_to_right_registration, registration())
    with pytest.raises(ValueError, match=r"not shape \(3, 3\)$"):
        calibration.left_to_right_registration = np.eye(3)


def test_component_list_access(views):
    pairs = stereo.StereoSharedImageSet(pairs_of(views))
    assert pairs.components.stereo_calibration is None
    pairs.components.add(vision.CameraCalibrationDataComponent())
    assert pairs.components.stereo_calibration is None

    mine = stereo.StereoCalibrationDataComponent()
    mine.left_to_right_registration = registration()
    held = pairs.components.add(mine)
    assert type(held) is stereo.StereoCalibrationDataComponent
    assert held is not mine and pairs.components.stereo_calibration is held

    mine.left_to_right_registration = np.eye(4)  # the list keeps its own copy
    np.testing.assert_array_equal(pairs.components.stereo_calibration.left_to_right_registration, registration())
    held.left_to_right_registration = 2 * np.eye(4)
    np.testing.assert_array_equal(pairs.components.stereo_calibration.left_to_right_registration, 2 * np.eye(4))

    again = pairs.components.add(mine)  # updates the component already there
    assert again is held and len(pairs.components) == 2
    np.testing.assert_array_equal(held.left_to_right_registration, np.eye(4))


def test_the_stereo_calibration_overload_comes_last():
    doc = tervalon.DataComponentList.add.__doc__
    assert doc.index("CameraCalibrationDataComponent") < doc.index("StereoCalibrationDataComponent")
    assert "Adds a copy of the component to the component list and returns a reference to the copy." in doc


# --- interlaced and side-by-side conversions ---------------------------------------------


@pytest.mark.parametrize("first_line_is_left", [False, True])
def test_interlaced_images_split_into_alternate_lines(first_line_is_left):
    interlaced = tervalon.SharedImageSet(np.stack([index_image(6, 5), index_image(6, 5) + 100]))
    pairs = stereo.convert_interlaced_to_stereo(interlaced, first_line_is_left=first_line_is_left)
    assert isinstance(pairs, stereo.StereoSharedImageSet) and len(pairs) == 2
    left_rows = [0, 2, 4] if first_line_is_left else [1, 3, 5]
    right_rows = [1, 3, 5] if first_line_is_left else [0, 2, 4]
    expected = index_image(6, 5)
    np.testing.assert_array_equal(pairs.left[0].numpy(), expected[left_rows])
    np.testing.assert_array_equal(pairs.right[0].numpy(), expected[right_rows])
    np.testing.assert_array_equal(pairs.right[1].numpy(), expected[right_rows] + 100)
    np.testing.assert_array_equal(pairs.left[0].spacing, [1, 2, 1])
    np.testing.assert_array_equal(interlaced[0].numpy(), expected)  # the input is left alone


def test_interlaced_images_resampled_to_their_size():
    left, right = stereo.convert_interlaced_to_stereo(
        tervalon.SharedImageSet(index_image(8, 4).astype(np.float32)), resample_to_original_size=True,
        first_line_is_left=True, create_stereo_image_set=False)
    rows = np.arange(8, dtype=np.float32)
    # Each view keeps its own lines and interpolates the other camera's, up to the border.
    np.testing.assert_allclose(left[0].numpy()[:, 1, 0], np.minimum(rows, 6))
    np.testing.assert_allclose(right[0].numpy()[:, 1, 0], np.maximum(rows, 1))
    np.testing.assert_array_equal(left[0].numpy()[:, :, 1], np.tile(np.arange(4), (8, 1)))


@pytest.mark.parametrize("swap", [False, True])
def test_side_by_side_images_split_into_halves(swap):
    left, right = stereo.convert_side_by_side_to_stereo(
        tervalon.SharedImageSet(index_image(3, 8)), swap_left_and_right=swap, create_stereo_image_set=False)
    assert isinstance(left, tervalon.SharedImageSet) and isinstance(right, tervalon.SharedImageSet)
    halves = (index_image(3, 8)[:, :4], index_image(3, 8)[:, 4:])
    np.testing.assert_array_equal(left[0].numpy(), halves[1] if swap else halves[0])
    np.testing.assert_array_equal(right[0].numpy(), halves[0] if swap else halves[1])


def test_a_side_by_side_recording_becomes_the_stereo_pairs(views):
    recording = tervalon.SharedImageSet(np.stack([np.concatenate(v, axis=1) for v in views]))
    pairs = stereo.convert_side_by_side_to_stereo(recording)
    assert len(pairs) == 3
    for k, (left, right) in enumerate(views):
        np.testing.assert_array_equal(pairs[k].left.numpy(), left)
        np.testing.assert_array_equal(pairs[k].right.numpy(), right)


def odd_sized(shape):
    images = tervalon.SharedImageSet(np.zeros((4, 4), np.uint8))
    images.add(np.zeros(shape, np.uint8))
    return images


@pytest.mark.parametrize("convert, odd_shape", [
    (stereo.convert_interlaced_to_stereo, (5, 4)),  # odd height: the lines do not pair up
    (stereo.convert_side_by_side_to_stereo, (4, 5)),  # odd width: no middle column to cut at
])
@pytest.mark.parametrize("images", [None, "empty", "odd"])
def test_conversions_refuse_images_they_cannot_split(convert, odd_shape, images):
    images = {"empty": tervalon.SharedImageSet(), "odd": odd_sized(odd_shape)}.get(images)
    with pytest.raises(ValueError, match="^Algorithm does not support input data$"):
        convert(images)


def scripted_sets(count):
    return [tervalon.SharedImageSet(np.zeros((2, 2), np.uint8)) for _ in range(count)]


@pytest.mark.parametrize("convert", [stereo.convert_interlaced_to_stereo, stereo.convert_side_by_side_to_stereo])
@pytest.mark.parametrize("status, outputs, create, error, message", [
    (5, [], True, tervalon.AlgorithmExecutionError, "Algorithm returned with error status: 5"),
    (0, scripted_sets(2), True, tervalon.AlgorithmExecutionError, "Could not extract stereo shared image set"),
    (0, scripted_sets(3), False, tervalon.AlgorithmExecutionError, "Could not extract shared image sets pair"),
    (0, scripted_sets(1), False, tervalon.AlgorithmExecutionError, "Could not extract shared image sets pair"),
])
def test_conversion_outcomes_the_run_reports(facility, convert, status, outputs, create, error, message):
    facility.script_next_run(status, outputs)
    with pytest.raises(error, match=f"^{message}$"):
        convert(tervalon.SharedImageSet(np.zeros((4, 4), np.uint8)), create_stereo_image_set=create)


def test_conversion_parameters_reach_the_run(facility):
    images = tervalon.SharedImageSet(np.zeros((4, 4), np.uint8))
    stereo.convert_interlaced_to_stereo(images)
    stereo.convert_side_by_side_to_stereo(images, swap_left_and_right=True, create_stereo_image_set=False)
    interlaced, side_by_side = facility.runs()
    assert interlaced["configuration"] == {
        "resampleToOriginalSize": False, "firstLineIsLeft": False, "createStereoImageSet": True}
    assert side_by_side["configuration"] == {"swapLeftAndRight": True, "createStereoImageSet": False}


def test_conversion_docstrings():
    doc = stereo.convert_interlaced_to_stereo.__doc__
    assert doc.index("Converts line-interlaced images into stereo image pairs.") < doc.index(
        "Converts interlaced images into stereo image pairs.")
    assert "Converts side-by-side images into stereo image pairs." in stereo.convert_side_by_side_to_stereo.__doc__
    assert "Save a :class:`~tervalon.vision.stereo.StereoSharedImageSet` to the specified file path." in \
        stereo.save.__doc__


# --- tvl files ---------------------------------------------------------------------------


@pytest.fixture
def calibrated_pairs(views):
    pairs = stereo.StereoSharedImageSet(*image_sets(views))
    pairs.name = "rig"
    pairs.left.components.add(vision.CameraCalibrationDataComponent()).intrinsic_matrix = [
        [500.25, 0, 31.5], [0, 501.125, 23.5], [0, 0, 1]]
    pairs.components.add(stereo.StereoCalibrationDataComponent()).left_to_right_registration = registration()
    to_world = np.eye(4)
    to_world[:3, 3] = [0.1, 0.2, 1.0 / 3.0]
    pairs.set_matrix_to_world(to_world)
    return pairs


def assert_same_stereo_sets(loaded, saved):
    assert type(loaded) is stereo.StereoSharedImageSet
    assert loaded.name == saved.name and len(loaded) == len(saved)
    for k in range(len(saved)):
        for side in ("left", "right"):
            a, b = getattr(loaded[k], side).numpy(), getattr(saved[k], side).numpy()
            assert a.dtype == b.dtype and a.tobytes() == b.tobytes()
    np.testing.assert_array_equal(loaded.matrix_to_world(), saved.matrix_to_world())
    np.testing.assert_array_equal(loaded.components.stereo_calibration.left_to_right_registration,
                                  saved.components.stereo_calibration.left_to_right_registration)
    np.testing.assert_array_equal(loaded.left.components.camera_calibration.intrinsic_matrix,
                                  saved.left.components.camera_calibration.intrinsic_matrix)


@pytest.mark.parametrize("name", ["rig.tvl", "rig_tvl", "rig.TVL.tvl"])
def test_saved_stereo_sets_load_back_whole(calibrated_pairs, tmp_path, name):
    stereo.save(calibrated_pairs, str(tmp_path / name))
    (loaded,) = tervalon.io.load(tmp_path / name)
    assert_same_stereo_sets(loaded, calibrated_pairs)


def test_image_sets_round_trip_through_tervalon_io(tmp_path, float_image, gray16_image):
    for array in (float_image, gray16_image, np.stack([gray16_image] * 3)):
        images = tervalon.SharedImageSet(array)
        images.name = "sequence"
        tervalon.io.save(images, tmp_path / "images.tvl")
        (loaded,) = tervalon.io.load(tmp_path / "images.tvl")
        assert type(loaded) is tervalon.SharedImageSet and loaded.name == "sequence"
        assert loaded.numpy().tobytes() == images.numpy().tobytes()


def test_a_stereo_set_loads_whole_with_only_the_base_package_imported(calibrated_pairs, tmp_path):
    path = tmp_path / "rig.tvl"
    tervalon.io.save(calibrated_pairs, path)
    script = (
        "import sys, tervalon\n"
        "assert 'tervalon.vision' not in sys.modules\n"
        f"(loaded,) = tervalon.io.load({str(path)!r})\n"
        "print(type(loaded).__name__, len(loaded), loaded.components.stereo_calibration.left_to_right_registration[0, 3])\n"
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["StereoSharedImageSet", "3", "-0.06"]


@pytest.mark.parametrize("name, extension", [("rig.tvl.gz", "tvl.gz"), ("rig.png", "png"), ("rig", "")])
def test_save_refuses_other_extensions(calibrated_pairs, tmp_path, name, extension):
    with pytest.raises(tervalon.IOError) as error:
        stereo.save(calibrated_pairs, str(tmp_path / name))
    assert str(error.value) == (f"Saving failed due to unknown file extension {extension}. "
                                "Only 'tvl' extension is supported for now.")
    assert not list(tmp_path.iterdir())


@pytest.mark.parametrize("status", [1, -1])
def test_a_failed_save_keeps_the_old_file(facility, calibrated_pairs, tmp_path, status):
    path = tmp_path / "rig.tvl"
    stereo.save(calibrated_pairs, str(path))
    before = path.read_bytes()
    facility.script_next_run(status)
    with pytest.raises(tervalon.IOError, match=f"^Could not save stereo image set to {path}$"):
        stereo.save(stereo.StereoSharedImageSet(), str(path))
    assert path.read_bytes() == before


def test_an_unwritable_path_raises_and_writes_nothing(calibrated_pairs, tmp_path):
    path = tmp_path / "missing" / "rig.tvl"
    with pytest.raises(tervalon.IOError, match="^Could not save stereo image set to ") as error:
        stereo.save(calibrated_pairs, str(path))
    assert not list(tmp_path.iterdir())
    # The reason came only through the log.
    assert any(f"the folder {path.parent} does not exist" in note for note in error.value.__notes__)


def test_saving_no_stereo_set_fails_and_writes_nothing(facility, tmp_path):
    facility.capture_log(True)
    path = tmp_path / "rig.tvl"
    with pytest.raises(tervalon.IOError, match=f"^Could not save stereo image set to {path}$"):
        stereo.save(None, str(path))
    assert not list(tmp_path.iterdir())
    assert any("absent" in text for level, text in facility.captured_log() if level == 4)


def test_damaged_or_foreign_tvl_files_raise_ioerror(calibrated_pairs, tmp_path):
    path = tmp_path / "rig.tvl"
    stereo.save(calibrated_pairs, str(path))
    good = path.read_bytes()
    for damaged in (good[: len(good) // 2], good[:20], b"", b"\x89PNG\r\n\x1a\n" + good[8:], good + b"\0"):
        path.write_bytes(damaged)
        with pytest.raises(tervalon.IOError, match="rig.tvl"):
            tervalon.io.load(path)
