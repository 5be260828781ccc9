"""detect_markers: targets photographed through a known camera, found again."""

import re

import numpy as np
import pytest

import rendering
import tervalon
from tervalon import vision
from tervalon.vision import marker_configuration as mc

SIZE = (640, 480)
INTRINSIC = np.array([[760.0, 0.0, 318.0], [0.0, 760.0, 243.0], [0.0, 0.0, 1.0]])
DISTORTION = np.array([-0.08, 0.02, 0.0, 0.0, 0.0])
DPI = 25.4 * 8
PADDING = 10


def chessboard():
    info = mc.ChessboardInfo()
    info.grid_size = (7, 4)
    info.cell_size = (35, 35)
    return info


def chessboard_points():
    return np.array([[35.0 * c, 35.0 * r, 0.0] for r in range(4) for c in range(7)])


@pytest.fixture(scope="module")
def scene():
    """Three views of a chessboard print and their true poses (camera from target)."""
    printed = vision.generate_markers(chessboard(), PADDING, DPI)[0].numpy()[..., 0]
    poses = [rendering.camera_from_target((105, 52.5), 520, 0, 0, 0),
             rendering.camera_from_target((95, 60), 560, 25, -15, 10),
             rendering.camera_from_target((115, 45), 500, -20, 25, -20)]
    origin = (PADDING + 35, PADDING + 35)
    views = rendering.render_views(printed, rendering.print_from_target(origin, DPI), INTRINSIC, DISTORTION, poses,
                                   SIZE)
    return views, poses


def calibrated(views):
    images = tervalon.SharedImageSet(views)
    calibration = vision.CameraCalibrationDataComponent()
    calibration.intrinsic_matrix = INTRINSIC
    calibration.distortion = DISTORTION
    calibration.image_size = np.array(SIZE, np.int32)
    images.components.add(calibration)
    return images


def rotation_angle(a, b):
    return np.degrees(np.arccos(np.clip((np.trace(a[:3, :3].T @ b[:3, :3]) - 1) / 2, -1, 1)))


def test_points_and_poses_against_the_truth(scene):
    views, poses = scene
    result = vision.detect_markers(calibrated(views), chessboard())

    assert isinstance(result, vision.MarkerDetectionResult)
    assert len(result.poses) == len(result.image_points) == len(result.object_points) == len(poses)
    for index, truth in enumerate(poses):
        np.testing.assert_allclose(np.array(result.object_points[index]), chessboard_points(), atol=1e-9)
        detected = np.array(result.image_points[index])
        distances = np.linalg.norm(detected - rendering.project(chessboard_points(), INTRINSIC, DISTORTION, truth),
                                   axis=1)
        assert np.sqrt(np.mean(distances ** 2)) < 0.2 and distances.max() < 0.5

        pose = result.poses[index]
        assert pose.shape == (4, 4) and pose.flags.c_contiguous
        assert rotation_angle(pose, truth) < 0.3
        assert np.linalg.norm(pose[:3, 3] - truth[:3, 3]) < 0.005 * np.linalg.norm(truth[:3, 3])
        reprojected = np.array(result.reprojected_image_points[index])
        assert np.linalg.norm(reprojected - detected, axis=1).max() < 0.5


def test_without_a_calibration_there_are_no_poses(scene):
    views, _ = scene
    result = vision.detect_markers(tervalon.SharedImageSet(views), chessboard())
    assert result.poses == []
    assert [len(points) for points in result.image_points] == [28, 28, 28]
    assert all(points == [] for points in result.reprojected_image_points)


def test_only_images_that_show_the_target_have_points(scene):
    views, _ = scene
    with_blank = np.concatenate([views[:1], np.full((1,) + views.shape[1:], 230, np.uint8)])
    result = vision.detect_markers(calibrated(with_blank), chessboard())
    assert [len(points) for points in result.image_points] == [28, 0]
    # One pose: the image without the target has none.
    assert len(result.poses) == 1


def test_a_marker_file_detects_like_its_description(scene, tmp_path):
    views, _ = scene
    path = tmp_path / "board.xml"
    mc.save_marker(chessboard(), str(path))
    images = tervalon.SharedImageSet(views)
    from_file = vision.detect_markers(images, str(path))
    from_description = vision.detect_markers(images, chessboard())
    # Every view shows the whole board: equal runs that found nothing would prove nothing.
    assert [len(points) for points in from_description.image_points] == [28, 28, 28]
    assert len(from_file.image_points) == len(from_description.image_points)
    for a, b in zip(from_file.image_points, from_description.image_points):
        np.testing.assert_array_equal(np.array(a), np.array(b))


def test_the_run_draws_nothing_and_receives_the_target(facility, rgb_image):
    facility.script_next_run(0)
    result = vision.detect_markers(tervalon.SharedImageSet(rgb_image), [])
    (run,) = facility.runs()
    assert run["name"] == "MarkerDetectionAlgorithm"
    assert run["configuration"]["outputVisualization"] in (False, 0)
    # An empty list is taken as a list of ArUco markers, the first list form.
    assert run["configuration"]["MarkerConfiguration"]["markerType"] == 0
    assert (result.poses, result.image_points, result.object_points) == ([], [], [])


@pytest.mark.parametrize("status", [1, 3, -2])
def test_error_status_of_the_run(facility, rgb_image, status):
    facility.script_next_run(status)
    with pytest.raises(tervalon.AlgorithmExecutionError, match=f"^Algorithm returned with error status: {status}$"):
        vision.detect_markers(tervalon.SharedImageSet(rgb_image), chessboard())


def test_a_target_that_is_nowhere_fails(rgb_image):
    with pytest.raises(tervalon.AlgorithmExecutionError, match=r"^Algorithm returned with error status: \d+$"):
        vision.detect_markers(tervalon.SharedImageSet(rgb_image), chessboard())


def chessboard_with_window(size):
    info = chessboard()
    info.corner_refinement_win_size = size
    return info


def aruco_board_with_window(size):
    info = mc.ArucoBoardInfo()
    params = info.detector_params
    params.corner_refinement_method = mc.DetectorParameters.CornerRefineMethod.SUBPIXEL
    params.corner_refinement_win_size = size
    info.detector_params = params
    return info


@pytest.mark.parametrize("target", [chessboard_with_window(300), aruco_board_with_window(1000)])
def test_a_refinement_window_larger_than_the_image_is_the_reason(scene, target):
    # OpenCV's corner refinement asserted, and its assertion text was the reason.
    window = 300 if isinstance(target, mc.ChessboardInfo) else 1000
    with pytest.raises(tervalon.AlgorithmExecutionError) as caught:
        vision.detect_markers(calibrated(scene[0][:1]), target)
    assert caught.value.__notes__ == [f"the target was found in none of the 1 images (corner_refinement_win_size "
                                      f"{window} is too large for a 640 x 480 image (at most 237))"]


def test_input_is_checked_before_the_marker_file(tmp_path, rgb_image):
    missing = str(tmp_path / "missing.xml")
    unsupported = tervalon.SharedImageSet(rgb_image.astype(np.float32))
    for images in (None, unsupported, tervalon.SharedImageSet()):
        with pytest.raises(ValueError, match="^Algorithm does not support input data$"):
            vision.detect_markers(images, missing)
    with pytest.raises(tervalon.IOError, match=f"^Could not load configuration from: {re.escape(missing)}$"):
        vision.detect_markers(tervalon.SharedImageSet(rgb_image), missing)


def test_arguments_that_fit_no_form(rgb_image):
    images = tervalon.SharedImageSet(rgb_image)
    for target in ([mc.ArucoMarkerInfo(), mc.AprilTagInfo()], None, 3):
        with pytest.raises(TypeError):
            vision.detect_markers(images, target)


def test_docstring_follows_the_nine_signatures():
    doc = vision.detect_markers.__doc__
    positions = [doc.index(f"{i}. detect_markers(") for i in range(1, 10)]
    assert "marker_configuration: str" in doc[positions[-1]:].split("\n")[0]
    text = "The algorithm performs detection of calibration markers."
    assert doc.count(text) == 1 and doc.index(text) > positions[-1]


FAR_GRID = (9, 6)
FAR_CELL = 25.0


@pytest.fixture(scope="module")
def far_board():
    """A 2400x1800 photo of a far chessboard of 9 x 6 inner corners, 90 pixels across (its
    squares shrink to under 5 pixels at the size a large image is first searched at), tilted,
    on a background of strong noise, with its true corners; and an image of noise alone."""
    info = mc.ChessboardInfo()
    info.grid_size = FAR_GRID
    info.cell_size = (FAR_CELL, FAR_CELL)
    printed = vision.generate_markers(info, PADDING, DPI)[0].numpy()[..., 0].astype(np.float64)
    print_from_target = rendering.print_from_target((PADDING + FAR_CELL, PADDING + FAR_CELL), DPI)
    # A camera 8 m away: target millimetres to pixels through the plane's homography.
    intrinsic = np.array([[2900.0, 0.0, 1400.0], [0.0, 2900.0, 1050.0], [0.0, 0.0, 1.0]])
    pose = rendering.camera_from_target((112.5, 62.5), 8000.0, 25, -20, 12)
    pixel_from_target = intrinsic @ pose[:3][:, [0, 1, 3]]
    target_from_pixel = np.linalg.inv(pixel_from_target)

    rng = np.random.default_rng(5)
    height, width = 1800, 2400
    photo = np.clip(rng.normal(110, 45, (height, width)), 0, 255)
    # The print covers a few hundred pixels: render those alone, 3 x 3 samples a pixel.
    outline = np.array([[-PADDING - FAR_CELL, -PADDING - FAR_CELL], [PADDING + 9 * FAR_CELL, PADDING + 6 * FAR_CELL]])
    corners = rendering.project(np.array([[x, y, 0.0] for x in outline[:, 0] for y in outline[:, 1]]), intrinsic,
                                np.zeros(5), pose)
    left, top = np.floor(corners.min(axis=0)).astype(int) - 1
    right, bottom = np.ceil(corners.max(axis=0)).astype(int) + 2
    rows, columns = np.mgrid[top:bottom, left:right].astype(np.float64)
    total = np.zeros(rows.shape)
    offsets = (np.arange(3) + 0.5) / 3 - 0.5
    for dy in offsets:
        for dx in offsets:
            on_target = np.stack([columns + dx, rows + dy, np.ones_like(rows)], axis=-1) @ target_from_pixel.T
            on_print = (on_target / on_target[..., 2:]) @ print_from_target.T
            total += rendering.sample_bilinear(np.pad(printed, 1, mode="edge"), on_print[..., 0], on_print[..., 1],
                                               np.nan)
    patch = photo[top:bottom, left:right]
    photo[top:bottom, left:right] = np.where(np.isnan(total), patch, total / 9)
    photo = np.clip(np.rint(photo + rng.normal(0, 6, photo.shape)), 0, 255).astype(np.uint8)

    points = np.array([[FAR_CELL * c, FAR_CELL * r, 0.0] for r in range(FAR_GRID[1]) for c in range(FAR_GRID[0])])
    truth = rendering.project(points, intrinsic, np.zeros(5), pose)
    noise = rng.integers(0, 256, (height, width), dtype=np.uint8)
    return info, photo, noise, truth


def test_a_far_chessboard_in_a_large_image_is_found_at_full_size(far_board):
    info, photo, noise, truth = far_board
    result = vision.detect_markers(tervalon.SharedImageSet(np.stack([photo, noise])), info)
    found, nothing = result.image_points
    assert nothing == []
    assert len(found) == FAR_GRID[0] * FAR_GRID[1]
    errors = np.linalg.norm(np.array(found) - truth, axis=1)
    assert np.sqrt(np.mean(errors ** 2)) < 0.12 and errors.max() < 0.25


# The image above the board black to within a few pixels of its first corners, as the black
# border of a rectified or undistorted image may leave it: OpenCV's quick chessboard search
# took the black region for part of the first row's dark squares and placed that row's corners
# up to 8 pixels off, inside the squares, and the detection passed.
def test_a_board_cut_by_a_black_border_is_found_where_it_lies():
    info = mc.ChessboardInfo()
    info.grid_size = (9, 6)
    info.cell_size = (30, 30)
    printed = vision.generate_markers(info, PADDING, DPI)[0].numpy()[..., 0]
    intrinsic = np.array([[730.0, 0.0, 320.0], [0.0, 730.0, 275.0], [0.0, 0.0, 1.0]])
    pose = rendering.camera_from_target((120, 75), 650, -15, 0, 3)
    view = rendering.render_views(printed, rendering.print_from_target((PADDING + 30, PADDING + 30), DPI), intrinsic,
                                  np.zeros(5), [pose], SIZE)[0]
    border = rendering.project(np.array([[120.0, -0.95 * 30, 0.0]]), intrinsic, np.zeros(5), pose)[0, 1]
    view[:int(np.ceil(border))] = 0

    (found,) = vision.detect_markers(tervalon.SharedImageSet(view), info).image_points
    points = np.array([[30.0 * c, 30.0 * r, 0.0] for r in range(6) for c in range(9)])
    errors = np.linalg.norm(np.array(found) - rendering.project(points, intrinsic, np.zeros(5), pose), axis=1)
    assert errors.max() < 0.5


# A blob detector that lets through large blobs (as one set to find the circles of a print):
# the grey around the print passed for a circle, and OpenCV's grid search put one corner of
# the grid on it, 23 pixels from the circle there, and the detection passed.
def test_a_circle_grid_with_a_point_off_its_rows_is_not_taken():
    from test_stereo_registration import circle_board, printed_board

    info = circle_board()
    printed, print_from_target, centre = printed_board(info)
    assert info.detector_params.max_area == 1e6
    poses = [rendering.camera_from_target((centre[0] + dx, centre[1] + dy), 620, tilt, 0, roll)
             for tilt, roll, (dx, dy) in [(0, 0, (0, 0)), (-30, -5, (-30, 10))]]
    views = rendering.render_views(printed, print_from_target, INTRINSIC, DISTORTION, poses, SIZE, samples=2)

    result = vision.detect_markers(tervalon.SharedImageSet(views), info)
    assert len(result.image_points[0]) == 54
    for points, objects, pose in zip(result.image_points, result.object_points, poses):
        if len(points):
            expected = rendering.project(np.array(objects), INTRINSIC, DISTORTION, pose)
            assert np.linalg.norm(np.array(points) - expected, axis=1).max() < 0.5
