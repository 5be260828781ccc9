"""generate_markers: prints of every target kind, found again on the print itself."""

import math
import os
import re

import numpy as np
import pytest

import tervalon
from tervalon import vision
from tervalon.vision import marker_configuration as mc


def chessboard():
    info = mc.ChessboardInfo()
    info.grid_size = (5, 4)
    info.cell_size = (20, 25)
    return info


def charuco_board():
    info = mc.CharucoBoardInfo()
    info.grid_size = (5, 4)
    info.cell_size = 30
    info.marker_size = 20
    info.dictionary = mc.ArucoDictionary.DICT_4X4_50
    return info


def aruco_board():
    info = mc.ArucoBoardInfo()
    info.grid_size = (4, 3)
    info.cell_size = 30
    info.marker_separation = 10
    info.dictionary = mc.ArucoDictionary.DICT_4X4_1000
    info.starting_marker = 7
    return info


def april_tag_board():
    info = mc.AprilTagBoardInfo()
    info.grid_size = (3, 2)
    info.marker_size = 30
    info.marker_separation = 10
    return info


def circle_board():
    info = mc.CircleBoardInfo()
    info.grid_size = (7, 5)
    info.circle_spacing = 20
    return info


def moved(offset):
    transform = np.eye(4)
    transform[:3, 3] = offset
    return transform


def aruco_markers():
    markers = []
    for index, marker_id in enumerate([3, 17, 42]):
        marker = mc.ArucoMarkerInfo()
        marker.id = marker_id
        marker.dictionary = mc.ArucoDictionary.DICT_4X4_50
        marker.size = 40
        marker.transform = moved((100 * index, 0, 0))
        markers.append(marker)
    return markers


def april_tags():
    tags = []
    for index, (family, tag_id) in enumerate([(mc.AprilTagFamily.Tag36h11, 5), (mc.AprilTagFamily.Tag16h5, 2),
                                              (mc.AprilTagFamily.Tag25h9, 9)]):
        tag = mc.AprilTagInfo()
        tag.id = tag_id
        tag.family = family
        tag.marker_size = 40
        tag.transformation = moved((0, 100 * index, 0))
        tags.append(tag)
    return tags


def affine_fit(object_points, image_points):
    """Least-squares affine map from target millimetres to pixels and its largest residual."""
    source = np.hstack([np.array(object_points)[:, :2], np.ones((len(object_points), 1))])
    solution, *_ = np.linalg.lstsq(source, np.array(image_points), rcond=None)
    return solution.T, np.abs(source @ solution - np.array(image_points)).max()


@pytest.mark.parametrize("make, points_per_image, extra", [
    (chessboard, [20], {}),
    (charuco_board, [12], {}),
    (aruco_board, [48], {}),
    (april_tag_board, [24], {}),
    (circle_board, [35], {"circle_diameter": 1.0}),
    (aruco_markers, [4, 4, 4], {}),
    (april_tags, [4, 4, 4], {}),
], ids=lambda value: getattr(value, "__name__", None))
def test_every_print_is_found_again_where_it_was_drawn(make, points_per_image, extra):
    dpi = 25.4 * 4
    printed = vision.generate_markers(make(), 10, dpi, **extra)
    assert isinstance(printed, tervalon.SharedImageSet)
    assert len(printed) == len(points_per_image)
    assert printed.spacing == pytest.approx((25.4 / dpi, 25.4 / dpi, 1.0))

    result = vision.detect_markers(printed, make())
    assert [len(points) for points in result.image_points] == points_per_image
    for index, (object_points, image_points) in enumerate(zip(result.object_points, result.image_points)):
        # A flat print is the target scaled to pixels: 4 pixels per millimetre, no rotation.
        # Points matched to the wrong marker id would not fit such a map.
        transform, residual = affine_fit(object_points, image_points)
        np.testing.assert_allclose(transform[:, :2], 4 * np.eye(2), atol=0.02)
        assert residual < 0.2
        if len(points_per_image) > 1:
            # Single markers: image i shows marker i, centred, which sits 100 mm further on.
            centre = np.array(object_points).mean(axis=0)
            expected = moved(100 * index * (np.eye(3)[0] if make is aruco_markers else np.eye(3)[1]))[:3, 3]
            np.testing.assert_allclose(centre, expected, atol=1e-9)
            height, width = printed.numpy().shape[1:3]
            np.testing.assert_allclose(np.array(image_points).mean(axis=0), [(width - 1) / 2, (height - 1) / 2],
                                       atol=0.2)


def test_chessboard_print_in_detail():
    # 6 x 5 squares of 20 x 25 mm, 10 mm of white around, 2 pixels per millimetre.
    pixels = vision.generate_markers(chessboard(), 10, 50.8).numpy()[0, ..., 0]
    assert pixels.shape == (2 * (20 + 5 * 25), 2 * (20 + 6 * 20))
    assert pixels.dtype == np.uint8
    assert set(np.unique(pixels)) == {0, 255}
    assert np.all(pixels[:20, :] == 255) and np.all(pixels[:, -20:] == 255)
    for row in range(5):
        for column in range(6):
            cell = pixels[20 + 50 * row: 20 + 50 * (row + 1), 20 + 40 * column: 20 + 40 * (column + 1)]
            assert np.all(cell == (0 if (row + column) % 2 == 0 else 255))


def test_keywords_reach_the_run_by_position_and_by_name(facility):
    calls = [
        (lambda: vision.generate_markers(chessboard()), (10, 300.0, 1.0, "")),
        (lambda: vision.generate_markers(chessboard(), 5, 72.0, "out.svg"), (5, 72.0, 1.0, "out.svg")),
        (lambda: vision.generate_markers(config=chessboard(), output_svg_path="a.svg", dpi=96.0, padding=0),
         (0, 96.0, 1.0, "a.svg")),
        (lambda: vision.generate_markers(circle_board(), 3, 100.0, 0.5, "c.svg"), (3, 100.0, 0.5, "c.svg")),
        (lambda: vision.generate_markers(circle_board(), circle_diameter=2.0), (10, 300.0, 2.0, "")),
    ]
    for call, (padding, dpi, diameter, svg) in calls:
        facility.script_next_run(0, [tervalon.SharedImageSet(np.zeros((2, 2), np.uint8))])
        call()
        configuration = facility.runs()[-1]["configuration"]
        assert (configuration["padding"], configuration["dpi"], configuration["circleDiameter"],
                configuration["outputSvgPath"]) == (padding, dpi, diameter, svg)


def test_forms_chosen_by_the_target():
    with pytest.raises(TypeError):
        vision.generate_markers(chessboard(), circle_diameter=1.0)
    with pytest.raises(TypeError):
        # With a circle board the fourth argument is the diameter.
        vision.generate_markers(circle_board(), 10, 100.0, "board.svg")
    with pytest.raises(TypeError):
        vision.generate_markers(chessboard(), 2 ** 31)
    with pytest.raises(TypeError):
        vision.generate_markers([mc.ArucoMarkerInfo(), mc.AprilTagInfo()])


def test_empty_list_is_a_list_of_aruco_markers(facility):
    facility.script_next_run(0, [tervalon.SharedImageSet(np.zeros((2, 2), np.uint8))])
    vision.generate_markers([])
    assert facility.runs()[-1]["configuration"]["MarkerConfiguration"]["markerType"] == 0


@pytest.mark.parametrize("padding, dpi, message", [
    (10, 25.4 - 1e-9, "DPI value must be between 25.4 and 10000."),
    (10, 10000 + 1e-9, "DPI value must be between 25.4 and 10000."),
    (10, math.nan, "DPI value must be between 25.4 and 10000."),
    (10, math.inf, "DPI value must be between 25.4 and 10000."),
    (-1, 100.0, "padding value must be between 0 and 1000."),
    (1001, 100.0, "padding value must be between 0 and 1000."),
    (-2 ** 31, 100.0, "padding value must be between 0 and 1000."),
    (2000, 10.0, "DPI value must be between 25.4 and 10000."),
])
def test_resolution_and_border_are_checked(facility, padding, dpi, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        vision.generate_markers(chessboard(), padding, dpi)
    assert facility.runs() == []


@pytest.mark.parametrize("padding, dpi", [(0, 25.4), (1000, 25.4), (0, 10000.0)])
def test_bounds_are_allowed(padding, dpi):
    # Six cells of a millimetre: a pixel each at the lowest DPI.
    printed = vision.generate_markers(small_marker(6.0), padding, dpi)
    side = math.ceil((2 * padding + 6) * dpi / 25.4 - 1e-9)
    assert printed.numpy().shape[1:3] == (side, side)


def test_oversize_prints_are_refused_before_anything_is_allocated(facility):
    facility.capture_log(True)
    with pytest.raises(tervalon.AlgorithmExecutionError, match=r"^Algorithm returned with error status: \d+$"):
        vision.generate_markers(chessboard(), 1000, 10000.0)
    assert any("pixels" in message for level, message in facility.captured_log() if level == 4)


def small_marker(size):
    marker = aruco_markers()[:1]
    marker[0].size = size
    return marker


@pytest.mark.parametrize("target, dpi", [
    (chessboard(), 300.0),
    (small_marker(5.0), 25.4),  # cells of 5/6 mm at a pixel per mm
])
def test_targets_finer_than_a_pixel_are_refused(facility, target, dpi):
    # A board described in metres (30 mm squares given as 0.03) printed at 300 DPI came out as
    # a few grey pixels, and a marker whose cells are narrower than a pixel lost some of them.
    if isinstance(target, mc.ChessboardInfo):
        target.cell_size = (0.03, 0.03)
    facility.capture_log(True)
    with pytest.raises(tervalon.AlgorithmExecutionError, match=r"^Algorithm returned with error status: \d+$"):
        vision.generate_markers(target, 10, dpi)
    assert any("narrower than a pixel" in message for level, message in facility.captured_log() if level == 4)


def test_a_missing_marker_file_fails_before_the_resolution_check(tmp_path):
    missing = str(tmp_path / "missing.xml")
    with pytest.raises(tervalon.IOError, match=f"^Could not load configuration from: {re.escape(missing)}$"):
        vision.generate_markers(missing, 10, 10.0)


def test_svg_written_beside_the_images(tmp_path):
    path = tmp_path / "board.svg"
    mc.save_marker(chessboard(), str(tmp_path / "board.xml"))
    printed = vision.generate_markers(str(tmp_path / "board.xml"), 10, 50.8, output_svg_path=str(path))
    assert printed.numpy().shape[1:3] == (290, 280)
    svg = path.read_text()
    assert svg.startswith("<?xml") and 'width="140mm" height="145mm"' in svg
    assert svg.count("<rect") == 1 + 15
    assert sorted(p.name for p in tmp_path.iterdir()) == ["board.svg", "board.xml"]


def test_a_failed_svg_write_fails_the_run(tmp_path):
    path = tmp_path / "missing-folder" / "board.svg"
    with pytest.raises(tervalon.AlgorithmExecutionError, match=r"^Algorithm returned with error status: \d+$"):
        vision.generate_markers(chessboard(), output_svg_path=str(path))
    assert not path.parent.exists()


def test_svg_names_that_would_reach_another_file_are_refused(tmp_path):
    with pytest.raises(tervalon.IOError, match=r"NUL byte.*x\\x00y\.svg"):
        vision.generate_markers(chessboard(), output_svg_path=str(tmp_path / "x\0y.svg"))
    pipe = tmp_path / "pipe.svg"
    os.mkfifo(pipe)
    with pytest.raises(tervalon.AlgorithmExecutionError, match=r"^Algorithm returned with error status: 1$"):
        vision.generate_markers(chessboard(), output_svg_path=str(pipe))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["pipe.svg"]
    # The longest name the file system takes is written.
    longest = tmp_path / ("b" * 251 + ".svg")
    vision.generate_markers(chessboard(), output_svg_path=str(longest))
    assert longest.read_text().startswith("<?xml")


def test_stags_cannot_be_generated(facility):
    facility.capture_log(True)
    tag = mc.STagInfo()
    tag.id = 0
    with pytest.raises(tervalon.AlgorithmExecutionError, match=r"^Algorithm returned with error status: \d+$"):
        vision.generate_markers([tag])
    assert any("STag" in message for _, message in facility.captured_log())


def test_docstring_of_both_forms():
    doc = vision.generate_markers.__doc__
    positions = [doc.index(f"{i}. generate_markers(") for i in range(1, 10)]
    four = doc.index("The algorithm generates images and SVGs of calibration markers/boards.")
    five = doc.index("The algorithm generates images and SVGs of calibration markers/boards.", four + 1)
    assert positions[6] < four < positions[7] and positions[8] < five
    assert doc.count("circle_diameter: circle diameter in centimeters") == 1
    assert doc.count("output_svg_path: if specified, save the generated marker/board as an SVG.") == 2
    assert "padding: int = 10, dpi: float = 300.0, circle_diameter: float = 1.0, output_svg_path: str = ''" in doc


def test_registration_order_of_the_functions():
    names = [name for name in vars(vision) if name in ("calibrate_camera", "detect_markers", "generate_markers")]
    assert names == ["calibrate_camera", "detect_markers", "generate_markers"]
