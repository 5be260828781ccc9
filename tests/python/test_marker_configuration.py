"""tervalon.vision.marker_configuration: the marker, board and detector-parameter
descriptions, their enumerations, and marker-configuration files."""
import gc
import os
import pathlib
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import tervalon
from tervalon.vision import marker_configuration as mc

F32_MAX = float(np.finfo(np.float32).max)


def f32(value):
    return float(np.float32(value))


def properties_of(cls):
    return [name for name, value in vars(cls).items() if isinstance(value, property)]


DETECTOR_DEFAULTS = {
    "adaptive_thresh_win_size_min": 3,
    "adaptive_thresh_win_size_max": 23,
    "adaptive_thresh_win_size_step": 10,
    "adaptive_thresh_constant": 7.0,
    "min_marker_perimeter_rate": 0.03,
    "max_marker_perimeter_rate": 4.0,
    "polygonal_approx_accuracy_rate": 0.03,
    "min_corner_distance_rate": 0.05,
    "min_distance_to_border": 3,
    "min_marker_distance_rate": 0.05,
    "corner_refinement_method": 1,
    "corner_refinement_win_size": 5,
    "corner_refinement_max_iterations": 30,
    "corner_refinement_min_accuracy": 0.1,
    "marker_border_bits": 1,
    "perspective_remove_pixel_per_cell": 4,
    "perspective_remove_ignored_margin_per_cell": 0.13,
    "max_erroneous_bits_in_border_rate": 0.35,
    "min_otsu_std_dev": 5.0,
    "error_correction_rate": 0.6,
}

BLOB_DEFAULTS = {
    "threshold_step": 10.0,
    "min_threshold": 50.0,
    "max_threshold": 220.0,
    "min_repeatability": 2,
    "min_dist_between_blobs": 10.0,
    "filter_by_color": True,
    "blob_color": 0,
    "filterByArea": True,
    "min_area": 25.0,
    "max_area": 5000.0,
    "filter_by_circularity": False,
    "min_circularity": 0.800000011920929,
    "max_circularity": F32_MAX,
    "filter_by_inertia": True,
    "min_inertia_ratio": 0.10000000149011612,
    "max_inertia_ratio": F32_MAX,
    "filter_by_convexity": True,
    "min_convexity": 0.949999988079071,
    "max_convexity": F32_MAX,
}

# Plain (non-nested) defaults of the marker and board descriptions, in property order.
DESCRIPTION_DEFAULTS = {
    mc.ArucoMarkerInfo: {"id": 0, "dictionary": mc.ArucoDictionary.DICT_4X4_50, "size": 30.0,
                         "transform": np.eye(4), "detectorParams": None},
    mc.ArucoBoardInfo: {"grid_size": [9, 7], "cell_size": 30.0, "marker_separation": 5.0,
                        "dictionary": mc.ArucoDictionary.DICT_4X4_1000, "starting_marker": 0,
                        "detector_params": None},
    mc.CharucoBoardInfo: {"grid_size": [9, 7], "cell_size": 30.0, "marker_size": 10.0,
                          "dictionary": mc.ArucoDictionary.DICT_4X4_50, "starting_marker": 0,
                          "min_adjacent_markers": 2, "detector_params": None},
    mc.ChessboardInfo: {"grid_size": [9, 7], "cell_size": [30.0, 30.0], "corner_refinement_win_size": 5},
    mc.CircleBoardInfo: {"grid_size": [9, 7], "circle_spacing": 20.0, "diameter": True, "detector_params": None},
    mc.AprilTagInfo: {"transformation": np.eye(4), "id": -1, "family": mc.AprilTagFamily.Tag36h11,
                      "marker_size": 30.0},
    mc.AprilTagBoardInfo: {"grid_size": [9, 7], "marker_size": 30.0, "marker_separation": 5.0,
                           "family": mc.AprilTagFamily.Tag36h11},
    mc.STagInfo: {"transformation": np.eye(4), "id": -1, "diameter": 30.0, "library_hd": mc.STagInfo.HD.HD15},
}


def test_submodule_docstring_and_undocumented_classes():
    assert mc.__doc__ == "Specifies parameters for different types of single markers or marker boards."
    for cls in [mc.DetectorParameters, mc.CircleBoardDetectorParameters, *DESCRIPTION_DEFAULTS]:
        assert cls.__doc__ is None, cls


@pytest.mark.parametrize("cls, defaults", [(mc.DetectorParameters, DETECTOR_DEFAULTS),
                                           (mc.CircleBoardDetectorParameters, BLOB_DEFAULTS)])
def test_detector_parameters_defaults_types_and_order(cls, defaults):
    params = cls()
    assert properties_of(cls) == list(defaults)
    for name, expected in defaults.items():
        value = getattr(params, name)
        assert value == expected, name
        assert type(value) is type(expected), name
    assert not hasattr(params, "filter_by_area")


@pytest.mark.parametrize("cls, defaults", DESCRIPTION_DEFAULTS.items(), ids=[c.__name__ for c in DESCRIPTION_DEFAULTS])
def test_description_defaults_and_property_order(cls, defaults):
    description = cls()
    assert properties_of(cls) == list(defaults)
    for name, expected in defaults.items():
        value = getattr(description, name)
        if expected is None:
            continue
        if isinstance(expected, (list, np.ndarray)):
            np.testing.assert_array_equal(value, expected)
        else:
            assert value == expected and type(value) is type(expected), name
    for name in ("grid_size",):
        if name in defaults:
            assert getattr(description, name).dtype == np.int32
    if cls is mc.ChessboardInfo:
        assert description.cell_size.dtype == np.float64
    if hasattr(cls, "detector_params"):
        expected_cls = mc.CircleBoardDetectorParameters if cls is mc.CircleBoardInfo else mc.DetectorParameters
        assert type(description.detector_params) is expected_cls


@pytest.mark.parametrize("cls", [mc.DetectorParameters, mc.ArucoMarkerInfo, mc.ChessboardInfo, mc.STagInfo])
def test_constructors_take_no_arguments(cls):
    with pytest.raises(TypeError):
        cls(1)
    with pytest.raises(TypeError):
        cls(id=1)


@pytest.mark.parametrize(
    "cls, name, value, stored",
    [
        (mc.DetectorParameters, "adaptive_thresh_constant", 7, 7.0),
        (mc.DetectorParameters, "corner_refinement_method", mc.DetectorParameters.CornerRefineMethod.CONTOUR, 2),
        (mc.DetectorParameters, "marker_border_bits", -2147483648, -2147483648),
        (mc.CircleBoardDetectorParameters, "min_area", 0.1, 0.10000000149011612),
        (mc.CircleBoardDetectorParameters, "blob_color", 255, 255),
        (mc.CircleBoardDetectorParameters, "min_repeatability", 2**64 - 1, 2**64 - 1),
        (mc.CircleBoardDetectorParameters, "filter_by_color", 0, False),
        (mc.CircleBoardDetectorParameters, "filter_by_inertia", None, False),
        (mc.CircleBoardDetectorParameters, "filterByArea", np.bool_(False), False),
        (mc.CircleBoardInfo, "diameter", 0, False),
        (mc.ArucoMarkerInfo, "size", 3, 3.0),
        (mc.ChessboardInfo, "corner_refinement_win_size", 11, 11),
    ],
)
def test_values_are_converted_to_the_member_type(cls, name, value, stored):
    obj = cls()
    setattr(obj, name, value)
    result = getattr(obj, name)
    assert result == stored and type(result) is type(stored)


@pytest.mark.parametrize(
    "cls, name, value",
    [
        (mc.DetectorParameters, "marker_border_bits", 1.5),
        (mc.DetectorParameters, "min_distance_to_border", 2147483648),
        (mc.DetectorParameters, "adaptive_thresh_win_size_min", -2147483649),
        (mc.CircleBoardDetectorParameters, "blob_color", 256),
        (mc.CircleBoardDetectorParameters, "blob_color", -1),
        (mc.CircleBoardDetectorParameters, "min_repeatability", -1),
        (mc.CircleBoardDetectorParameters, "filter_by_color", "yes"),
        (mc.ArucoMarkerInfo, "id", 2.0),
        (mc.ArucoMarkerInfo, "dictionary", 3),
        (mc.ArucoMarkerInfo, "transform", np.eye(3)),
        (mc.ArucoBoardInfo, "dictionary", 3),
        (mc.ArucoBoardInfo, "grid_size", [1, 2, 3]),
        # Not numbers at all: once refused as "whole numbers ..., got nan".
        (mc.ChessboardInfo, "grid_size", None),
        (mc.CharucoBoardInfo, "grid_size", [9, None]),
        (mc.AprilTagInfo, "family", 3),
        (mc.AprilTagBoardInfo, "family", mc.ArucoDictionary.DICT_4X4_100),
        (mc.STagInfo, "library_hd", 15),
        (mc.CircleBoardInfo, "detector_params", mc.DetectorParameters()),
    ],
)
def test_values_that_do_not_convert_raise_type_error_and_change_nothing(cls, name, value):
    obj = cls()
    before = getattr(obj, name)
    before = before.copy() if isinstance(before, np.ndarray) else before
    with pytest.raises(TypeError):
        setattr(obj, name, value)
    after = getattr(obj, name)
    if isinstance(before, np.ndarray):
        np.testing.assert_array_equal(after, before)
    elif isinstance(before, (int, float)):
        assert after == before


def test_enumerations():
    crm = mc.DetectorParameters.CornerRefineMethod
    assert list(crm.__members__) == ["APRIL_TAG", "CONTOUR", "NONE", "SUBPIXEL"]
    assert [m.value for m in crm.__members__.values()] == [3, 2, 0, 1]
    assert crm(0) is crm.NONE or crm(0) == crm.NONE
    assert crm.SUBPIXEL == 1  # a plain enumeration compares equal to its value
    assert not hasattr(mc.DetectorParameters, "SUBPIXEL")
    assert not hasattr(mc, "CornerRefineMethod")

    assert list(mc.ArucoDictionary.__members__) == [
        "DICT_4X4_50", "DICT_4X4_100", "DICT_4X4_250", "DICT_4X4_1000", "DICT_5X5_50", "DICT_5X5_100",
        "DICT_5X5_250", "DICT_5X5_1000", "DICT_6X6_50", "DICT_6X6_100", "DICT_6X6_250", "DICT_6X6_1000",
        "DICT_7X7_50", "DICT_7X7_100", "DICT_7X7_250", "DICT_7X7_1000", "DICT_ARUCO_ORIGINAL"]
    assert [int(m) for m in mc.ArucoDictionary.__members__.values()] == list(range(17))
    assert list(mc.AprilTagFamily.__members__) == [
        "Tag16h5", "Tag25h9", "Tag36h10", "Tag36h11", "TagCircle21h7", "TagCircle49h12", "TagCustom48h12",
        "TagStandard41h12", "TagStandard52h13"]
    assert [int(m) for m in mc.AprilTagFamily.__members__.values()] == list(range(9))
    assert {name: int(m) for name, m in mc.STagInfo.HD.__members__.items()} == {
        "HD11": 11, "HD13": 13, "HD15": 15, "HD17": 17, "HD19": 19, "HD21": 21, "HD23": 23}

    # Scoped enumerations compare equal only to their own members.
    assert mc.ArucoDictionary.DICT_4X4_50 != 0
    assert mc.AprilTagFamily.Tag36h11 != 3
    assert mc.STagInfo.HD(15) == mc.STagInfo.HD.HD15
    assert mc.ArucoDictionary(3).name == "DICT_4X4_1000"
    assert not hasattr(mc, "DICT_4X4_50") and not hasattr(mc, "Tag16h5") and not hasattr(mc.STagInfo, "HD11")


def test_aruco_marker_transform_is_a_read_only_view_and_detector_params_a_live_view():
    marker = mc.ArucoMarkerInfo()
    view = marker.transform
    assert not view.flags.writeable
    with pytest.raises(ValueError, match="read-only"):
        view[0, 3] = 5.0
    np.testing.assert_array_equal(marker.transform, np.eye(4))
    pose = np.arange(16.0).reshape(4, 4)
    marker.transform = pose
    np.testing.assert_array_equal(view, pose)  # the earlier view shows the new matrix

    params = marker.detectorParams
    params.marker_border_bits = 3
    assert marker.detectorParams.marker_border_bits == 3
    replacement = mc.DetectorParameters()
    marker.detectorParams = replacement
    replacement.marker_border_bits = 2
    assert marker.detectorParams.marker_border_bits == 1

    dictionary = marker.dictionary
    marker.dictionary = mc.ArucoDictionary(3)
    assert marker.dictionary == mc.ArucoDictionary.DICT_4X4_1000
    assert dictionary == mc.ArucoDictionary.DICT_4X4_50  # read before: a separate value


@pytest.mark.parametrize("cls", [mc.AprilTagInfo, mc.STagInfo])
def test_tag_transformation_is_a_writable_copy_and_the_enum_member_a_view(cls):
    tag = cls()
    copy = tag.transformation
    assert copy.flags.writeable
    copy[0, 3] = 9.0
    np.testing.assert_array_equal(tag.transformation, np.eye(4))
    tag.transformation = copy
    assert tag.transformation[0, 3] == 9.0

    if cls is mc.AprilTagInfo:
        member, value = "family", mc.AprilTagFamily.Tag16h5
    else:
        member, value = "library_hd", mc.STagInfo.HD.HD23
    earlier = getattr(tag, member)
    setattr(tag, member, value)
    assert earlier == value


BOARD_CLASSES = [mc.ArucoBoardInfo, mc.CharucoBoardInfo, mc.ChessboardInfo, mc.CircleBoardInfo, mc.AprilTagBoardInfo]


@pytest.mark.parametrize("cls", BOARD_CLASSES)
def test_grid_size_is_a_read_only_copy_and_accepts_two_element_vectors(cls):
    board = cls()
    grid = board.grid_size
    with pytest.raises(ValueError, match="read-only"):
        grid[0] = 5
    np.testing.assert_array_equal(board.grid_size, [9, 7])
    for value in ([5, 4], (5, 4), np.array([[5], [4]]), np.array([[5, 4]], dtype=np.int64)):
        board.grid_size = (1, 1)
        board.grid_size = value
        np.testing.assert_array_equal(board.grid_size, [5, 4])
    np.testing.assert_array_equal(grid, [9, 7])  # the array read before is a copy


@pytest.mark.parametrize("value, shown", [
    ([2**32 + 9, 2**32 + 6], "4294967305"),
    ([9.5, 7], "9.5"),
    (np.array([9, -(2**31) - 1], np.int64), "-2147483649"),
    ([9, float("nan")], "nan"),
])
def test_grid_sizes_that_do_not_fit_are_refused_not_wrapped(value, shown):
    board = mc.ChessboardInfo()
    with pytest.raises(ValueError, match=f"whole numbers from -2147483648 to 2147483647, got {shown}$"):
        board.grid_size = value
    np.testing.assert_array_equal(board.grid_size, [9, 7])
    board.grid_size = [9.0, np.int64(6)]
    np.testing.assert_array_equal(board.grid_size, [9, 6])


@pytest.mark.parametrize("member, dtype", [("grid_size", np.int64), ("cell_size", np.float64)])
def test_a_vector_of_the_wrong_size_is_refused_before_it_is_copied(member, dtype):
    # A broadcast array announces 2**22 values in 8 bytes; converting them all first took
    # 32 MB (and an announced 2**31 took 17 GB) before the size was found wrong.
    import tracemalloc

    board = mc.ChessboardInfo()
    before = getattr(board, member)
    huge = np.broadcast_to(np.array(3, dtype), (2**22,))
    tracemalloc.start()
    try:
        with pytest.raises(TypeError, match="incompatible function arguments"):
            setattr(board, member, huge)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 2**20
    np.testing.assert_array_equal(getattr(board, member), before)


def test_chessboard_cell_size_and_board_views():
    chess = mc.ChessboardInfo()
    chess.cell_size = (30, 30)
    assert chess.cell_size.dtype == np.float64 and not chess.cell_size.flags.writeable
    np.testing.assert_array_equal(chess.cell_size, [30.0, 30.0])
    assert not hasattr(chess, "requested_markers")

    board = mc.ArucoBoardInfo()
    board.dictionary = mc.ArucoDictionary.DICT_6X6_250
    assert board.dictionary.value == 10
    board.detector_params.min_otsu_std_dev = 1.0
    assert board.detector_params.min_otsu_std_dev == 1.0
    params = mc.DetectorParameters()
    board.detector_params = params
    params.marker_border_bits = 2
    assert board.detector_params.marker_border_bits == 1

    view = mc.CharucoBoardInfo().detector_params  # its board is referenced by the view only
    gc.collect()
    view.marker_border_bits = 2
    assert view.marker_border_bits == 2

    tags = mc.AprilTagBoardInfo()
    family = tags.family
    tags.family = mc.AprilTagFamily.Tag16h5
    assert family == mc.AprilTagFamily.Tag16h5


def test_requested_markers_is_a_method_counting_the_board_markers():
    assert mc.ArucoBoardInfo().requested_markers() == 63
    assert mc.CharucoBoardInfo().requested_markers() == 31
    board = mc.CharucoBoardInfo()
    board.grid_size = (4, 4)
    assert board.requested_markers() == 8
    assert callable(mc.ArucoBoardInfo().requested_markers)


# --- files ---------------------------------------------------------------------------

def changed_detector_parameters(params, offset=0):
    for index, name in enumerate(DETECTOR_DEFAULTS):
        value = getattr(params, name)
        if name == "corner_refinement_method":
            new = 2
        elif isinstance(value, int):
            new = value + 1 + index + offset
        else:
            new = value * 0.75 + 0.001 * (index + offset)
        setattr(params, name, new)


def changed_blob_parameters(params):
    for index, name in enumerate(BLOB_DEFAULTS):
        value = getattr(params, name)
        if isinstance(value, bool):
            setattr(params, name, not value)
        elif name == "blob_color":
            setattr(params, name, 255)
        elif isinstance(value, int):
            setattr(params, name, value + 3)
        elif value == F32_MAX:
            setattr(params, name, 2.5 + index)
        else:
            setattr(params, name, value * 0.5 + 0.1)


def pose(seed):
    rng = np.random.default_rng(seed)
    matrix = np.eye(4)
    matrix[:3, :3] = np.linalg.qr(rng.normal(size=(3, 3)))[0]
    matrix[:3, 3] = rng.normal(size=3) * 100
    return matrix


def nested_values(obj):
    """Every property value of a description, nested parameters included, as plain data."""
    result = {}
    for name in properties_of(type(obj)):
        value = getattr(obj, name)
        if isinstance(value, (mc.DetectorParameters, mc.CircleBoardDetectorParameters)):
            value = nested_values(value)
        elif isinstance(value, np.ndarray):
            value = value.tolist()
        result[name] = value
    return result


def all_descriptions():
    chess = mc.ChessboardInfo()
    chess.grid_size, chess.cell_size, chess.corner_refinement_win_size = (11, 8), (25.5, 24.25), 9

    aruco_markers = []
    for i in range(3):
        marker = mc.ArucoMarkerInfo()
        marker.id, marker.dictionary, marker.size, marker.transform = 20 - i, mc.ArucoDictionary(12 + i), 10.5 + i, pose(i)
        changed_detector_parameters(marker.detectorParams, offset=i)
        aruco_markers.append(marker)

    charuco = mc.CharucoBoardInfo()
    charuco.grid_size, charuco.cell_size, charuco.marker_size = (6, 5), 40.0, 31.5
    charuco.dictionary, charuco.starting_marker, charuco.min_adjacent_markers = mc.ArucoDictionary.DICT_6X6_250, 12, 1
    changed_detector_parameters(charuco.detector_params)

    aruco_board = mc.ArucoBoardInfo()
    aruco_board.grid_size, aruco_board.cell_size, aruco_board.marker_separation = (4, 3), 42.0, 8.5
    aruco_board.dictionary, aruco_board.starting_marker = mc.ArucoDictionary.DICT_5X5_250, 20
    changed_detector_parameters(aruco_board.detector_params, offset=5)

    circles = mc.CircleBoardInfo()
    circles.grid_size, circles.circle_spacing, circles.diameter = (4, 11), 15.5, False
    changed_blob_parameters(circles.detector_params)

    april_tags = []
    for i, family in enumerate([mc.AprilTagFamily.Tag16h5, mc.AprilTagFamily.TagCircle49h12,
                                mc.AprilTagFamily.TagStandard52h13]):
        tag = mc.AprilTagInfo()
        tag.id, tag.family, tag.marker_size, tag.transformation = 7 + i, family, 20.0 + i / 3, pose(10 + i)
        april_tags.append(tag)

    april_board = mc.AprilTagBoardInfo()
    april_board.grid_size, april_board.marker_size, april_board.marker_separation = (5, 4), 22.5, 6.5
    april_board.family = mc.AprilTagFamily.TagStandard41h12

    stags = []
    for i, hd in enumerate([mc.STagInfo.HD.HD21, mc.STagInfo.HD.HD11]):
        tag = mc.STagInfo()
        tag.id, tag.library_hd, tag.diameter, tag.transformation = 5 - i, hd, 44.0 / (i + 1), pose(20 + i)
        stags.append(tag)

    return {
        "chessboard": chess,
        "aruco markers": aruco_markers,
        "charuco board": charuco,
        "aruco board": aruco_board,
        "circle board": circles,
        "apriltags": april_tags,
        "apriltag board": april_board,
        "stags": stags,
    }


DESCRIPTIONS = all_descriptions()


def test_file_function_docstrings():
    doc = mc.save_marker.__doc__
    numbered = [line.split("(")[0] for line in doc.splitlines() if re.match(r"\d\. save_marker\(", line)]
    assert numbered == [f"{i}. save_marker" for i in range(1, 9)]
    text = ("Save a marker configuration to the specified file path as a xml file.\n\n"
            "Parameters:\n"
            "\tmarker_configuration: specifies parameters for different types of single markers or marker boards.\n"
            "\tfile_path: Path to output file. File path must end with `.xml`.")
    assert doc.count(text) == 1
    assert doc.index("8. save_marker(") < doc.index(text)
    assert doc.rstrip().endswith(text)

    assert mc.load_marker.__doc__.rstrip().endswith(
        "Loads a marker configuration from the specified xml file.\n\n"
        "Raises:\n"
        "\tIOError: if the file cannot be opened\n"
        "\tValueError: if the loaded configuration does not represent any supported marker type.\n\n"
        "Parameters:\n"
        "\tfile_path: Path to input file. File path must end with `.xml`.")


@pytest.mark.parametrize("name", list(DESCRIPTIONS))
def test_every_form_saves_and_loads_back_equal(tmp_path, name):
    description = DESCRIPTIONS[name]
    path = str(tmp_path / "target.xml")
    assert mc.save_marker(description, path) is None
    loaded = mc.load_marker(path)
    if isinstance(description, list):
        assert isinstance(loaded, list) and len(loaded) == len(description)
        assert all(type(a) is type(b) for a, b in zip(loaded, description))
        assert [nested_values(x) for x in loaded] == [nested_values(x) for x in description]
        assert all(a is not b for a, b in zip(loaded, description))
    else:
        assert type(loaded) is type(description)
        assert nested_values(loaded) == nested_values(description)
    # Saving the loaded description again writes the same configuration.
    again = str(tmp_path / "again.xml")
    mc.save_marker(loaded, again)
    strip = lambda text: re.sub(r"<!--.*?-->", "", text, flags=re.S)
    assert strip(pathlib.Path(again).read_text()) == strip(pathlib.Path(path).read_text())


def test_the_non_default_values_differ_from_the_defaults():
    # Guards the round-trip test: a value left at its default would hide a dropped field.
    for name, description in DESCRIPTIONS.items():
        items = description if isinstance(description, list) else [description]
        for item in items:
            fresh = nested_values(type(item)())
            for key, value in nested_values(item).items():
                if isinstance(value, dict):
                    for inner_key, inner_value in value.items():
                        assert inner_value != fresh[key][inner_key], (name, key, inner_key)
                else:
                    assert value != fresh[key], (name, key)


def test_list_overloads_are_chosen_by_element_type(tmp_path):
    path = str(tmp_path / "markers.xml")
    mc.save_marker([], path)
    assert mc.load_marker(path) == []
    assert 'name="ArucoMarkers"' in pathlib.Path(path).read_text()

    mc.save_marker([mc.AprilTagInfo(), mc.AprilTagInfo()], path)
    loaded = mc.load_marker(path)
    assert [type(x) for x in loaded] == [mc.AprilTagInfo, mc.AprilTagInfo]

    with pytest.raises(TypeError):
        mc.save_marker([mc.AprilTagInfo(), mc.STagInfo()], path)
    with pytest.raises(TypeError):
        mc.save_marker(marker_configuration=3, file_path=str(tmp_path / "int.xml"))
    assert not (tmp_path / "int.xml").exists()


def test_file_carries_the_writer_comment(tmp_path):
    path = tmp_path / "board.xml"
    mc.save_marker(marker_configuration=mc.ChessboardInfo(), file_path=str(path))
    assert re.search(r"<!--\s*Written by TervalonLib Python binding, \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\s*-->",
                     path.read_text())


def test_a_name_that_ends_in_xml_without_a_dot_is_accepted(tmp_path):
    path = str(tmp_path / "boardxml")
    mc.save_marker(mc.CircleBoardInfo(), path)
    assert isinstance(mc.load_marker(path), mc.CircleBoardInfo)


def test_a_hand_written_file_loads(tmp_path):
    # Any order, blanks and comments; every parameter the writer writes is there.
    path = tmp_path / "hand.xml"
    path.write_text(textwrap.dedent("""\
        <?xml version="1.0"?>
        <propertyfile version="1.1">
          <!-- the A3 board -->
          <property name="Chessboard">
            <param name="cornerRefinementWinSize"> 7 </param>
            <param name="cellSize">25 24.5</param>
            <param name="gridSize">9 6</param>
          </property>
          <param name="markerType">2</param>
        </propertyfile>
        """))
    board = mc.load_marker(str(path))
    assert isinstance(board, mc.ChessboardInfo)
    assert nested_values(board) == {"grid_size": [9, 6], "cell_size": [25.0, 24.5], "corner_refinement_win_size": 7}


def test_a_file_that_leaves_parameters_out_is_refused_naming_each(tmp_path):
    # Absent parameters used to take their defaults: this board loaded with 30 mm cells.
    path = tmp_path / "partial.xml"
    path.write_text(textwrap.dedent("""\
        <?xml version="1.0"?>
        <propertyfile version="1.1">
          <param name="markerType">3</param>
          <property name="ArucoBoard">
            <param name="gridSize">5 4</param>
            <param name="dictionary">7</param>
            <property name="DetectorParameters">
              <param name="markerBorderBits">2</param>
            </property>
          </property>
        </propertyfile>
        """))
    with pytest.raises(ValueError) as raised:
        mc.load_marker(str(path))
    assert str(raised.value) == f"Could not properly parse marker configuration from file: {path}"
    notes = raised.value.__notes__
    board = [f"missing parameter ArucoBoard/{key}" for key in
             ["minMarkers", "ignoredIds", "cellSize", "markerSeparation", "startingMarker", "refineDetected"]]
    assert notes[:6] == board
    detector = [note for note in notes if note.startswith("missing parameter ArucoBoard/DetectorParameters/")]
    assert len(detector) == 19 and not any(note.endswith("/markerBorderBits") for note in detector)
    assert notes[-1] == "missing block ArucoBoard/CustomLayout"
    assert len(notes) == 6 + 19 + 1


TARGET_BLOCKS = "ArucoMarkers, CharucoBoard, Chessboard, ArucoBoard, CircleBoard, AprilTags, AprilTagBoard, STags"
LIST_BLOCKS = {"ArucoMarkers", "AprilTags", "STags", "CustomLayout"}


def named_elements(root):
    """Every named element of a saved file with its place as the load errors name it
    ("AprilTags/AprilTag[1]/id") and the place of its parent block ("" at the top)."""
    found = []

    def walk(element, place):
        counts = {}
        for child in element:
            name = child.get("name")
            if name is None:
                continue
            child_place = f"{place}/{name}" if place else name
            if place.split("/")[-1] in LIST_BLOCKS:
                child_place += f"[{counts.get(name, 0)}]"
                counts[name] = counts.get(name, 0) + 1
            found.append((child, child_place, place))
            walk(child, child_place)

    walk(root, "")
    return found


def damaged_copies(path, damage):
    """The saved file once per named element, that element damaged in place, with the note
    that must name the damage."""
    import xml.etree.ElementTree as ElementTree

    tree = ElementTree.parse(path)
    for element, place, parent in named_elements(tree.getroot()):
        name = element.get("name")
        if damage == "value":
            if element.tag != "param":
                continue
            original, element.text = element.text, "9x6"
            yield tree, f"unreadable parameter {place}: cannot read '9x6'"
            element.text = original
            continue
        renamed = name[:-1] + "_"
        element.set("name", renamed)
        if element.tag == "param":
            yield tree, "the file gives no markerType" if not parent else f"missing parameter {place}"
        elif not parent:
            yield tree, f"block {renamed} is no kind of target ({TARGET_BLOCKS})"
            yield tree, f"missing block {name}"
        elif parent.split("/")[-1] in LIST_BLOCKS:
            yield tree, f"block {parent}/{renamed} is no {name}"
        else:
            yield tree, f"missing block {place}"
        element.set("name", name)


# A damaged name used to load the default: a 9x6 board of 25 mm came back as 9x7 of 30 mm,
# a list of tags under a damaged name as an empty list.
@pytest.mark.parametrize("damage", ["name", "value"])
@pytest.mark.parametrize("kind", list(DESCRIPTIONS))
def test_every_damaged_name_or_value_of_a_saved_file_is_refused_naming_it(tmp_path, kind, damage):
    saved = str(tmp_path / "saved.xml")
    mc.save_marker(DESCRIPTIONS[kind], saved)
    damaged = tmp_path / "damaged.xml"
    checked = 0
    for tree, note in damaged_copies(saved, damage):
        tree.write(damaged)
        with pytest.raises(ValueError) as raised:
            mc.load_marker(str(damaged))
        assert str(raised.value) == f"Could not properly parse marker configuration from file: {damaged}"
        assert note in raised.value.__notes__, (note, raised.value.__notes__)
        checked += 1
    assert checked, "the saved file has no named element"


@pytest.mark.parametrize("function", ["save", "load"])
def test_a_path_not_ending_in_xml_is_refused_before_any_file_is_touched(tmp_path, function):
    path = tmp_path / "board.xml.bak"
    verb = "Saving" if function == "save" else "Loading"
    message = f"{verb} failed due to unknown file extension xml.bak. Only 'xml' extension is supported for now."
    with pytest.raises(tervalon.IOError) as error:
        if function == "save":
            mc.save_marker(mc.ChessboardInfo(), str(path))
        else:
            path.write_text("<propertyfile/>")
            mc.load_marker(str(path))
    assert str(error.value) == message
    assert path.exists() == (function == "load")


def test_file_errors(tmp_path):
    missing_folder = str(tmp_path / "no such folder" / "board.xml")
    with pytest.raises(tervalon.IOError, match="^Could not save properties to file " + re.escape(missing_folder) + "$"):
        mc.save_marker(mc.ChessboardInfo(), missing_folder)

    missing = str(tmp_path / "missing.xml")
    with pytest.raises(tervalon.IOError, match="^Failed to load data from xml file. Path: " + re.escape(missing) + "$"):
        mc.load_marker(missing)

    garbage = tmp_path / "garbage.xml"
    garbage.write_text("not a properties document <")
    with pytest.raises(tervalon.IOError, match="^Failed to load data from xml file. Path: "):
        mc.load_marker(str(garbage))

    for text in ('<param name="markerType">8</param>', ""):
        unknown = tmp_path / "unknown.xml"
        unknown.write_text(f'<propertyfile version="1.1">{text}</propertyfile>')
        with pytest.raises(ValueError) as error:
            mc.load_marker(str(unknown))
        assert str(error.value) == f"Could not properly parse marker configuration from file: {unknown}"


UNLOADABLE = [
    ("missing.xml", None, tervalon.IOError, "Failed to load data from xml file", "no such file"),
    ("folder.xml", "folder", tervalon.IOError, "Failed to load data from xml file", "it is a folder"),
    ("garbage.xml", "not a properties document <", tervalon.IOError, "Failed to load data from xml file",
     "it is not an XML document (Could not determine tag type at byte 26)"),
    ("other.xml", "<other/>", tervalon.IOError, "Failed to load data from xml file",
     "it has no <propertyfile> element"),
    ("untyped.xml", '<propertyfile version="1.1"></propertyfile>', ValueError,
     "Could not properly parse marker configuration", "the file gives no markerType"),
    ("unknown.xml", '<propertyfile version="1.1"><param name="markerType">8</param></propertyfile>', ValueError,
     "Could not properly parse marker configuration", "markerType 8 is no kind of target (0 to 7)"),
    ("unreadable_type.xml", '<propertyfile version="1.1"><param name="markerType">two</param></propertyfile>',
     ValueError, "Could not properly parse marker configuration", "unreadable parameter markerType: cannot read 'two'"),
    ("unreadable.xml", '<propertyfile version="1.1"><param name="markerType">2</param><property name="Chessboard">'
     '<param name="gridSize">11 x</param></property></propertyfile>', ValueError,
     "Could not properly parse marker configuration", "unreadable parameter Chessboard/gridSize: cannot read '11 x'"),
]


# Each message stays as callers know it; the note says what is wrong with the file.
@pytest.mark.parametrize("name, content, error, message, note", UNLOADABLE, ids=[case[0] for case in UNLOADABLE])
def test_a_file_that_cannot_be_loaded_says_why(tmp_path, name, content, error, message, note):
    path = tmp_path / name
    if content == "folder":
        path.mkdir()
    elif content is not None:
        path.write_text(content)
    with pytest.raises(error, match="^" + re.escape(message)) as raised:
        mc.load_marker(str(path))
    assert raised.value.__notes__ == [note]


def test_load_marker_returns_descriptions_that_valid_would_refuse(tmp_path):
    board = mc.ChessboardInfo()
    board.grid_size = (1, -4)
    path = str(tmp_path / "tiny.xml")
    mc.save_marker(board, path)
    np.testing.assert_array_equal(mc.load_marker(path).grid_size, [1, -4])


@pytest.mark.parametrize(
    "block, param",
    [
        ('<property name="Chessboard"><param name="gridSize">11 x</param></property>', "2"),
        ('<property name="Chessboard"><param name="cellSize">25</param></property>', "2"),
        ('<property name="AprilTagBoard"><param name="family">Tag16h5</param></property>', "6"),
        ('<property name="AprilTags"><property name="AprilTag"><param name="id">7.5</param></property></property>',
         "5"),
    ],
    ids=["grid size", "one cell size", "family by name", "fractional id"],
)
def test_a_value_that_cannot_be_read_is_refused_not_replaced_by_its_default(tmp_path, block, param):
    path = tmp_path / "unreadable.xml"
    path.write_text(f'<propertyfile version="1.1"><param name="markerType">{param}</param>{block}</propertyfile>')
    with pytest.raises(ValueError) as error:
        mc.load_marker(str(path))
    assert str(error.value) == f"Could not properly parse marker configuration from file: {path}"


def test_a_path_with_a_nul_byte_is_neither_written_nor_read(tmp_path):
    # The system would stop at the NUL and act on "victim", a file the caller did not name.
    victim = tmp_path / "victim"
    mc.save_marker(mc.CircleBoardInfo(), str(victim) + ".xml")
    (tmp_path / "victim.xml").rename(victim)
    before = victim.read_bytes()
    path = str(victim) + "\0.xml"
    shown = str(victim) + "\\x00.xml"
    with pytest.raises(tervalon.IOError) as error:
        mc.save_marker(mc.ChessboardInfo(), path)
    assert str(error.value) == f"Could not save properties to file {shown}"
    with pytest.raises(tervalon.IOError) as error:
        mc.load_marker(path)
    assert str(error.value) == f"Failed to load data from xml file. Path: {shown}"
    assert victim.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["victim"]


def test_a_failed_save_leaves_the_old_file_intact(tmp_path):
    # The size limit makes every write beyond 2 kB fail, as a full disk would.
    path = tmp_path / "markers.xml"
    mc.save_marker([mc.STagInfo()], str(path))
    before = path.read_bytes()
    script = textwrap.dedent(f"""
        import resource, signal, sys
        import tervalon
        from tervalon.vision import marker_configuration as mc
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (2048, 2048))
        try:
            mc.save_marker([mc.STagInfo() for _ in range(200)], {str(path)!r})
        except tervalon.IOError as error:
            print(error)
            sys.exit(0)
        sys.exit(1)
        """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=dict(os.environ),
                            timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.strip() == f"Could not save properties to file {path}"
    assert path.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["markers.xml"]
