"""calibrate_camera: a printed target photographed through a known camera, calibrated back."""

import re

import numpy as np
import pytest

import rendering
import tervalon
from tervalon import vision
from tervalon.vision import marker_configuration as mc

SIZE = (640, 480)
INTRINSIC = np.array([[820.0, 0.0, 331.5], [0.0, 815.0, 236.0], [0.0, 0.0, 1.0]])
DISTORTION = np.array([-0.12, 0.05, 0.0005, -0.0003, 0.0])
DPI = 25.4 * 8
PADDING = 10

# (tilt about x, tilt about y, roll, distance, shift of the looked-at point) per view.
VIEWS = [(0, 0, 0, 600, (0, 0)), (30, 0, 5, 620, (-30, 10)), (-30, 0, -5, 620, (30, -10)),
         (0, 30, 10, 600, (20, 25)), (0, -30, -10, 620, (-20, -25)), (22, 22, 0, 640, (40, 0)),
         (-22, -22, 15, 600, (-40, 0)), (22, -22, -15, 620, (0, 30)), (-22, 22, 3, 600, (0, -30)),
         (10, -35, 0, 640, (25, -20))]


def chessboard():
    info = mc.ChessboardInfo()
    # 10 x 7 squares: unlike a board of even sides, no half turn maps it onto itself.
    info.grid_size = (9, 6)
    info.cell_size = (30, 30)
    return info


def charuco_board():
    info = mc.CharucoBoardInfo()
    info.grid_size = (10, 8)
    info.cell_size = 30
    info.marker_size = 22
    info.dictionary = mc.ArucoDictionary.DICT_4X4_50
    return info


def aruco_board():
    info = mc.ArucoBoardInfo()
    info.grid_size = (7, 5)
    info.cell_size = 24
    info.marker_separation = 6
    info.dictionary = mc.ArucoDictionary.DICT_5X5_100
    return info


def april_tag_board():
    # Tag36h11: a family OpenCV decodes.
    info = mc.AprilTagBoardInfo()
    info.grid_size = (6, 4)
    info.marker_size = 28
    info.marker_separation = 8
    return info


def poses_around(centre):
    return [rendering.camera_from_target((centre[0] + dx, centre[1] + dy), distance, tilt_x, tilt_y, roll)
            for tilt_x, tilt_y, roll, distance, (dx, dy) in VIEWS]


def photograph(info, origin_mm, centre):
    """The print of ``info`` seen from every view, and the poses of the views."""
    printed = vision.generate_markers(info, PADDING, DPI)[0].numpy()[..., 0]
    poses = poses_around(centre)
    views = rendering.render_views(printed, rendering.print_from_target(origin_mm, DPI), INTRINSIC, DISTORTION,
                                   poses, SIZE)
    return views, poses


@pytest.fixture(scope="module")
def chessboard_views():
    # The chessboard's first inner corner lies one cell inside the padding.
    return photograph(chessboard(), (PADDING + 30, PADDING + 30), centre=(120, 75))


@pytest.fixture(scope="module")
def charuco_views():
    return photograph(charuco_board(), (PADDING, PADDING), centre=(150, 120))


def assert_camera_recovered(result):
    k = result.intrinsic_matrix
    for recovered, truth in [(k[0, 0], 820.0), (k[1, 1], 815.0), (k[0, 2], 331.5), (k[1, 2], 236.0)]:
        assert recovered == pytest.approx(truth, rel=0.005)
    assert result.mre < 0.3


def test_chessboard_calibration_recovers_the_camera(chessboard_views):
    views, poses = chessboard_views
    images = tervalon.SharedImageSet(views)
    result = vision.calibrate_camera(images, chessboard())

    assert isinstance(result, vision.CameraCalibrationResult)
    assert_camera_recovered(result)
    # k2 and k3 trade off against each other; the lens as a whole must match where the target was seen.
    seen = np.concatenate([np.array(points) for points in result.image_points])
    rays = rendering.undistort((seen - INTRINSIC[:2, 2]) / np.diag(INTRINSIC)[:2], DISTORTION)
    lens_error = rendering.distort(rays, result.distortion_vector) - rendering.distort(rays, DISTORTION)
    assert np.abs(lens_error).max() * INTRINSIC[0, 0] < 0.5
    assert result.selected_boards == list(range(len(VIEWS)))
    assert len(result.reprojection_errors) == len(VIEWS)
    assert max(result.reprojection_errors) < 0.3
    assert np.all(result.std_intrinsic > 0) and np.all(result.std_intrinsic < 2.0)

    # The target's points: 9 x 6 inner corners, 30 mm apart, row by row.
    grid = np.array([[30.0 * c, 30.0 * r, 0.0] for r in range(6) for c in range(9)])
    np.testing.assert_allclose(np.array(result.marker_points), grid, atol=1e-9)

    for index, pose in enumerate(result.camera_poses):
        truth = poses[index]
        angle = np.degrees(np.arccos(np.clip((np.trace(pose[:3, :3].T @ truth[:3, :3]) - 1) / 2, -1, 1)))
        assert angle < 0.2
        assert np.linalg.norm(pose[:3, 3] - truth[:3, 3]) < 0.005 * np.linalg.norm(truth[:3, 3])
        detected = np.array(result.image_points[index])
        expected = rendering.project(grid, INTRINSIC, DISTORTION, truth)
        distances = np.linalg.norm(detected - expected, axis=1)
        assert np.sqrt(np.mean(distances ** 2)) < 0.2 and distances.max() < 0.5
        reprojected = np.array(result.reprojected_image_points[index])
        assert np.sqrt(np.mean(np.sum((reprojected - detected) ** 2, axis=1))) < 0.3

    # The errors are mean distances between corners and their reprojections, per view and over
    # all corners, where cv2 returns RMS values.
    distances = [np.linalg.norm(np.array(reprojected) - np.array(detected), axis=1)
                 for reprojected, detected in zip(result.reprojected_image_points, result.image_points)]
    np.testing.assert_allclose(result.reprojection_errors, [d.mean() for d in distances], rtol=1e-6)
    assert result.mre == pytest.approx(np.concatenate(distances).mean(), rel=1e-6)

    # cv2 writes only into C-ordered arrays, as it does into the intrinsic matrix and the
    # distortion with CALIB_USE_INTRINSIC_GUESS: they came back Fortran-ordered and it refused them.
    for matrix in [result.intrinsic_matrix, result.distortion_vector, *result.camera_poses]:
        assert matrix.flags.c_contiguous and np.ascontiguousarray(matrix) is matrix

    # The calibration stays on the image set.
    component = images.components.camera_calibration
    assert isinstance(component, vision.CameraCalibrationDataComponent)
    np.testing.assert_array_equal(component.intrinsic_matrix, result.intrinsic_matrix)


def test_charuco_calibration_recovers_the_camera(charuco_views):
    views, _ = charuco_views
    result = vision.calibrate_camera(tervalon.SharedImageSet(views), charuco_board())
    assert_camera_recovered(result)
    assert len(result.marker_points) == 9 * 7


# The same photographs described in metres-long or kilometre-long cells: the corners were
# once all lost beyond cells of some metres, as OpenCV solves for them in the board's units.
@pytest.mark.parametrize("scale", [1e5, 3e10])
def test_a_charuco_board_calibrates_alike_at_any_scale_its_description_allows(charuco_views, scale):
    views, _ = charuco_views
    info = charuco_board()
    info.cell_size, info.marker_size = 30 * scale, 22 * scale
    result = vision.calibrate_camera(tervalon.SharedImageSet(views), info)
    assert_camera_recovered(result)
    np.testing.assert_allclose(np.array(result.marker_points)[:2, :2], [[30 * scale, 30 * scale],
                                                                        [60 * scale, 30 * scale]])


def test_a_fisheye_calibration_is_the_same_with_the_board_in_any_unit(chessboard_views):
    # The fisheye solver stopped short on a board given in micrometres (30000 per square):
    # a mean reprojection error 10 % above that of the same board in millimetres.
    views, _ = chessboard_views
    settings = vision.CameraCalibrationSettings(lens_model=vision.CameraCalibrationLensModel.FISHEYE)
    results = []
    for scale in (1.0, 1e3):
        info = chessboard()
        info.cell_size = (30 * scale, 30 * scale)
        results.append(vision.calibrate_camera(tervalon.SharedImageSet(views), info, settings))
    in_mm, in_um = results
    assert in_um.mre == pytest.approx(in_mm.mre, rel=1e-6)
    np.testing.assert_allclose(in_um.intrinsic_matrix, in_mm.intrinsic_matrix, rtol=1e-6)
    np.testing.assert_allclose(np.array(in_um.camera_poses)[:, :3, 3], 1e3 * np.array(in_mm.camera_poses)[:, :3, 3],
                               rtol=1e-6)


# Something in front of half the board: a marker it cuts can still decode, as another id,
# and the chessboard corners placed from it were once 10 to 40 pixels off; calibrated with
# them, the focal length came out 11 % short, with success.
@pytest.mark.parametrize("hidden", [np.s_[:, 240:, :], np.s_[:, :, :330]], ids=["lower half", "left half"])
def test_charuco_corners_of_a_partly_hidden_board_are_where_they_are_printed(charuco_views, hidden):
    views, poses = charuco_views
    views = views.copy()
    views[hidden] = 96
    images = tervalon.SharedImageSet(views)
    detected = vision.detect_markers(images, charuco_board())
    for points, objects, truth in zip(detected.image_points, detected.object_points, poses):
        expected = rendering.project(np.array(objects), INTRINSIC, DISTORTION, truth)
        # Corners beside the edge of what hides them may move by a pixel or two.
        assert np.linalg.norm(np.array(points) - expected, axis=1).max() < 3

    result = vision.calibrate_camera(images, charuco_board())
    k = result.intrinsic_matrix
    assert k[0, 0] == pytest.approx(820.0, rel=0.005) and k[1, 1] == pytest.approx(815.0, rel=0.005)
    assert result.mre < 0.3


@pytest.fixture(scope="module", params=[aruco_board, april_tag_board], ids=lambda make: make.__name__)
def marker_board_views(request):
    """(board, views, poses) of a board of square markers, its first marker at the print's padding."""
    info = request.param()
    return (info, *photograph(info, (PADDING, PADDING), centre=(102, 70)))


def assert_corners_where_printed(detected, poses, tolerance):
    for points, objects, truth in zip(detected.image_points, detected.object_points, poses):
        expected = rendering.project(np.array(objects), INTRINSIC, DISTORTION, truth)
        assert np.linalg.norm(np.array(points) - expected, axis=1).max() < tolerance


# OpenCV's own corner refinement pulled the L-shaped corners of markers some 40 pixels wide
# onto the corners of their data cells, a cell inwards: corners up to 4 pixels off, and a
# calibration 6 pixels short in focal length.
def test_every_marker_of_a_board_is_found_where_it_is_printed(marker_board_views):
    info, views, poses = marker_board_views
    detected = vision.detect_markers(tervalon.SharedImageSet(views), info)
    markers = info.grid_size[0] * info.grid_size[1]
    assert [len(points) for points in detected.image_points] == [4 * markers] * len(VIEWS)
    assert_corners_where_printed(detected, poses, 0.5)
    assert_camera_recovered(vision.calibrate_camera(tervalon.SharedImageSet(views), info))


# Something in front of part of the board: a marker it cuts can still decode, with the
# corners of what is left of it, where the cover's edge crosses it. Calibrated with them,
# the principal point came out up to 30 pixels off, with success. A white cover's edge
# looks like the border's own.
@pytest.mark.parametrize("hidden, shade", [(np.s_[:, 240:, :], 96), (np.s_[:, :, :330], 96), (np.s_[:, :250, :], 255)],
                         ids=["lower half", "left half", "upper half in white"])
def test_markers_cut_by_what_hides_part_of_a_board_are_left_out(marker_board_views, hidden, shade):
    info, views, poses = marker_board_views
    views = views.copy()
    views[hidden] = shade
    images = tervalon.SharedImageSet(views)
    assert_corners_where_printed(vision.detect_markers(images, info), poses, 1.5)
    result = vision.calibrate_camera(images, info)
    k = result.intrinsic_matrix
    assert k[0, 0] == pytest.approx(820.0, rel=0.005) and k[1, 1] == pytest.approx(815.0, rel=0.005)
    assert k[0, 2] == pytest.approx(331.5, abs=3) and k[1, 2] == pytest.approx(236.0, abs=3)
    assert result.mre < 0.1


def blurred(image, kernel_x, kernel_y):
    """``image`` convolved with the separable kernel (odd lengths), its edges repeated."""
    result = image.astype(np.float64)
    for axis, kernel in [(1, kernel_x), (0, kernel_y)]:
        half = len(kernel) // 2
        padded = np.pad(result, [(half, half) if a == axis else (0, 0) for a in range(2)], mode="edge")
        result = sum(w * np.take(padded, range(i, i + result.shape[axis]), axis=axis) for i, w in enumerate(kernel))
    return np.round(result).astype(np.uint8)


GAUSSIAN_2PX = np.exp(-0.5 * (np.arange(-6, 7) / 2.0) ** 2) / np.exp(-0.5 * (np.arange(-6, 7) / 2.0) ** 2).sum()


# A view blurred by the camera's motion or its focus: OpenCV puts the outline of a marker
# up to 2 pixels off its blurred edges, and the cells' shades run into each other. Taken
# for markers cut by a cover, 19 of the 35 markers were left out under a motion blur of
# 5 pixels, 5 under a focus blur of 2 pixels (cells are 4.5 pixels wide).
@pytest.mark.parametrize("kernel_x, kernel_y", [(np.full(5, 0.2), [1.0]), ([1.0], np.full(5, 0.2)),
                                                (GAUSSIAN_2PX, GAUSSIAN_2PX)],
                         ids=["moving sideways", "moving up", "out of focus"])
def test_every_marker_of_a_blurred_view_is_found(kernel_x, kernel_y):
    info = aruco_board()
    printed = vision.generate_markers(info, PADDING, DPI)[0].numpy()[..., 0]
    pose = rendering.camera_from_target((102, 70), 600, 0, 0, 0)
    view = rendering.render_views(printed, rendering.print_from_target((PADDING, PADDING), DPI), INTRINSIC,
                                  DISTORTION, [pose], SIZE)
    detected = vision.detect_markers(tervalon.SharedImageSet(blurred(view[0], kernel_x, kernel_y)[None]), info)
    assert len(detected.image_points[0]) == 4 * 35
    assert_corners_where_printed(detected, [pose], 1.5)


# A light cover whose edge runs nearly along a marker's side, over cells printed dark: the
# border left under that side looks whole and its edge nearly as strong as the others; only
# the cells, seen through the outline, lie off their places. The corner at the cover's
# edge came out 6 pixels off.
def test_a_marker_cut_along_a_side_over_dark_cells_is_left_out():
    info = aruco_board()
    info.cell_size = 25
    info.marker_separation = 5
    printed = vision.generate_markers(info, PADDING, DPI)[0].numpy()[..., 0].copy()
    rows, columns = np.mgrid[0:printed.shape[0], 0:printed.shape[1]]
    at_x, at_y = (columns + 0.5) * 25.4 / DPI - PADDING, (rows + 0.5) * 25.4 / DPI - PADDING
    printed[(0.851 * at_x + 0.525 * at_y > 84.2) & (0.105 * at_x + 0.994 * at_y > 66.3)] = 168
    pose = rendering.camera_from_target((107.2, 66.2), 427.6, -3.16, -38.2, -18.6)
    view = rendering.render_views(printed, rendering.print_from_target((PADDING, PADDING), DPI), INTRINSIC,
                                  DISTORTION, [pose], SIZE)
    detected = vision.detect_markers(tervalon.SharedImageSet(view), info)
    assert len(detected.image_points[0]) == 4 * 13  # of the 14 that decode
    assert_corners_where_printed(detected, [pose], 1)


# A small board seen close and steeply: no marker is misplaced, and none may be taken for
# one. An affine map of the neighbours' centres once missed the far markers by more than
# half a cell here, and the corners beside them were lost.
@pytest.mark.parametrize("tilt_x, tilt_y, roll", [(60, 0, 0), (0, 60, 0), (-60, 60, 30), (60, 60, 0)])
def test_every_corner_of_a_small_board_seen_steeply_is_found(tilt_x, tilt_y, roll):
    info = charuco_board()
    info.grid_size = (4, 3)
    printed = vision.generate_markers(info, PADDING, DPI)[0].numpy()[..., 0]
    pose = rendering.camera_from_target((60, 45), 250, tilt_x, tilt_y, roll)
    view = rendering.render_views(printed, rendering.print_from_target((PADDING, PADDING), DPI), INTRINSIC,
                                  DISTORTION, [pose], SIZE, samples=2)
    detected = vision.detect_markers(tervalon.SharedImageSet(view), info)
    objects = np.array(detected.object_points[0])
    np.testing.assert_array_equal(objects[:, :2], [[x, y] for y in (30, 60) for x in (30, 60, 90)])
    expected = rendering.project(objects, INTRINSIC, DISTORTION, pose)
    assert np.linalg.norm(np.array(detected.image_points[0]) - expected, axis=1).max() < 1


def test_a_marker_file_calibrates_like_its_description(chessboard_views, tmp_path):
    views, _ = chessboard_views
    path = tmp_path / "board.target"
    mc.save_marker(chessboard(), str(tmp_path / "board.xml"))
    (tmp_path / "board.xml").rename(path)

    from_description = vision.calibrate_camera(tervalon.SharedImageSet(views), chessboard())
    from_file = vision.calibrate_camera(tervalon.SharedImageSet(views), str(path))
    np.testing.assert_array_equal(from_file.intrinsic_matrix, from_description.intrinsic_matrix)


def test_settings_replace_those_of_the_algorithm(chessboard_views):
    views, _ = chessboard_views
    settings = vision.CameraCalibrationSettings(fix_principal_point=True, zero_tangential_distortion=True)
    result = vision.calibrate_camera(tervalon.SharedImageSet(views), chessboard(), settings)
    # Held at the image centre, away from the true principal point.
    assert result.intrinsic_matrix[0, 2] != pytest.approx(331.5, abs=2)
    assert result.intrinsic_matrix[0, 2] == pytest.approx((SIZE[0] - 1) / 2, abs=0.5)
    assert result.distortion_vector[2] == 0 and result.distortion_vector[3] == 0


def _outcome(result):
    return [result.intrinsic_matrix, result.distortion_vector, result.mre, result.std_intrinsic,
            result.std_distortion, np.array(result.camera_poses), result.reprojection_errors]


def _assert_same_outcome(actual, expected):
    for got, want in zip(_outcome(actual), _outcome(expected)):
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("settings", [
    vision.CameraCalibrationSettings(),
    vision.CameraCalibrationSettings(fix_principal_point=True, fix_radial_distortion=[False, False, True]),
    vision.CameraCalibrationSettings(lens_model=vision.CameraCalibrationLensModel.FISHEYE),
], ids=["default", "fixed principal point and k3", "fisheye"])
def test_a_calibration_the_images_carry_pulls_nothing(chessboard_views, settings):
    # Another camera's calibration on the set (fx 5000) was the start of the fit: a focal length
    # several times off, and each repeated call started from the last answer.
    views, _ = chessboard_views
    bare = vision.calibrate_camera(tervalon.SharedImageSet(views), chessboard(), settings)

    images = tervalon.SharedImageSet(views)
    foreign = vision.CameraCalibrationDataComponent()
    foreign.image_size = list(SIZE)
    foreign.intrinsic_matrix = np.array([[5000.0, 0.0, 400.0], [0.0, 5050.0, 200.0], [0.0, 0.0, 1.0]])
    foreign.distortion = np.array([0.3, -0.2, 0.01, 0.01, 0.1])
    foreign.registration = np.diag([1.0, 1.0, 1.0, 1.0]) + np.eye(4, k=3) * 25.0
    images.components.add(foreign)
    for _ in range(3):
        _assert_same_outcome(vision.calibrate_camera(images, chessboard(), settings), bare)
    # Where the camera stands in the world is not what the calibration estimates: it is kept.
    assert images.components.camera_calibration.registration[0, 3] == 25.0


def test_a_failed_run_leaves_the_image_set_alone(chessboard_views):
    views, _ = chessboard_views
    images = tervalon.SharedImageSet(views)
    first = vision.calibrate_camera(images, chessboard())

    blank = tervalon.SharedImageSet(np.full((4, 480, 640), 200, np.uint8))
    with pytest.raises(tervalon.AlgorithmExecutionError, match=r"^Algorithm returned with error status: \d+$"):
        vision.calibrate_camera(blank, chessboard())
    assert blank.components.camera_calibration is None

    # A target the images do not show: the run fails and the earlier calibration stays as it was.
    with pytest.raises(tervalon.AlgorithmExecutionError, match=r"^Algorithm returned with error status: 3$"):
        vision.calibrate_camera(images, charuco_board())
    np.testing.assert_array_equal(images.components.camera_calibration.intrinsic_matrix, first.intrinsic_matrix)


def test_ctrl_c_leaves_the_image_set_without_a_calibration(chessboard_views, stopped_at_every_check):
    views, _ = chessboard_views
    images = tervalon.SharedImageSet(views)

    def unchanged():
        assert images.components.camera_calibration is None

    result = stopped_at_every_check(lambda: vision.calibrate_camera(images, chessboard()), unchanged)
    assert_camera_recovered(result)


@pytest.mark.parametrize("status", [0, -1])
def test_a_passing_run_without_a_calibration_of_its_own_is_refused(facility, chessboard_views, status):
    views, _ = chessboard_views
    fresh = tervalon.SharedImageSet(views[:3])
    calibrated = tervalon.SharedImageSet(views)
    vision.calibrate_camera(calibrated, chessboard())
    before = calibrated.components.camera_calibration.intrinsic_matrix

    message = "^Could not extract camera calibration component after successful calibration$"
    for images in (fresh, calibrated):
        facility.script_next_run(status)
        with pytest.raises(tervalon.AlgorithmExecutionError, match=message):
            vision.calibrate_camera(images, chessboard())
    assert fresh.components.camera_calibration is None
    np.testing.assert_array_equal(calibrated.components.camera_calibration.intrinsic_matrix, before)


def test_error_status_of_the_run(facility, rgb_image):
    facility.script_next_run(4)
    with pytest.raises(tervalon.AlgorithmExecutionError, match="^Algorithm returned with error status: 4$"):
        vision.calibrate_camera(tervalon.SharedImageSet(rgb_image), chessboard())


def test_the_run_receives_target_and_settings(facility, rgb_image):
    settings = vision.CameraCalibrationSettings(use_auto_selection=True, max_selection=12)
    facility.script_next_run(1)
    with pytest.raises(tervalon.AlgorithmExecutionError, match=r"^Algorithm returned with error status: 1$"):
        vision.calibrate_camera(tervalon.SharedImageSet(rgb_image), [], settings)
    (run,) = facility.runs()
    assert run["name"] == "CameraCalibrationAlgorithm"
    # An empty list is taken as a list of AprilTags, the first list form.
    assert run["configuration"]["MarkerConfiguration"]["markerType"] == 5
    configured = run["configuration"]["CameraCalibrationSettings"]
    assert configured["useAutoSelection"] in (True, 1)
    assert configured["maxSelection"] == 12


@pytest.mark.parametrize("target, content, error, message, note", [
    ("missing.xml", None, tervalon.IOError, "^Could not load configuration from: {path}$", "no such file"),
    ("not-a-target.xml", "", tervalon.IOError, "^Invalid marker configuration, loaded from: {path}$",
     "the file gives no markerType"),
    ("tiny-board.xml", '<param name="markerType">2</param><property name="Chessboard">'
     '<param name="gridSize">1 6</param><param name="cellSize">30 30</param>'
     '<param name="cornerRefinementWinSize">5</param></property>', tervalon.IOError,
     "^Invalid marker configuration, loaded from: {path}$",
     "chessboard grid_size must have at least 2 cells per side (is 1 x 6)"),
    # Calibrated with 30 mm cells, the default, before damaged names were refused.
    ("damaged-name.xml", '<param name="markerType">2</param><property name="Chessboard">'
     '<param name="gridSize">9 6</param><param name="cellSise">25 25</param>'
     '<param name="cornerRefinementWinSize">5</param></property>', tervalon.IOError,
     "^Invalid marker configuration, loaded from: {path}$", "missing parameter Chessboard/cellSize"),
])
def test_unusable_marker_files(tmp_path, rgb_image, target, content, error, message, note):
    path = tmp_path / target
    if content is not None:
        path.write_text(f'<?xml version="1.0"?>\n<propertyfile version="1.1">\n{content}</propertyfile>\n')
    with pytest.raises(error, match=message.format(path=re.escape(str(path)))) as raised:
        vision.calibrate_camera(tervalon.SharedImageSet(rgb_image), str(path))
    # The message is the one callers know; the note says what is wrong with the file.
    assert raised.value.__notes__ == [note]


def test_stags_cannot_be_calibrated_from(rgb_image):
    tag = mc.STagInfo()
    tag.id = 1
    with pytest.raises(tervalon.AlgorithmExecutionError, match="^Algorithm returned with error status: "):
        vision.calibrate_camera(tervalon.SharedImageSet(rgb_image), [tag])


def test_arguments_that_fit_no_form(rgb_image):
    images = tervalon.SharedImageSet(rgb_image)
    marker = mc.ArucoMarkerInfo()
    tag = mc.AprilTagInfo()
    for target in ([marker], [tag, mc.STagInfo()], None):
        with pytest.raises(TypeError):
            vision.calibrate_camera(images, target)
    with pytest.raises(ValueError, match="^Algorithm does not support input data$"):
        vision.calibrate_camera(None, chessboard())


def test_docstring_follows_the_eight_signatures():
    doc = vision.calibrate_camera.__doc__
    forms = ["ChessboardInfo", "CharucoBoardInfo", "ArucoBoardInfo", "CircleBoardInfo", "AprilTagInfo]",
             "AprilTagBoardInfo", "STagInfo]", "marker_configuration: str"]
    positions = [doc.index(f"{i}. calibrate_camera(") for i in range(1, 9)]
    for position, end, form in zip(positions, positions[1:] + [len(doc)], forms):
        assert form in doc[position:end].split("\n")[0]
    text = "Performs camera calibration and generates intrinsic matrix"
    assert doc.count(text) == 1 and doc.index(text) > positions[-1]
    assert "calibration_settings: tervalon.vision.CameraCalibrationSettings = None" in doc
