"""Stereo rectification, camera registration and reconstruction on rendered pairs.

Two truths are made here: a printed chessboard photographed by two calibrated cameras with
a known pose between them, and a rectified pair of a textured slanted plane behind a box
whose depth is known at every pixel.
"""

import math
import re

import numpy as np
import pytest

import rendering
import stereo_rendering
import tervalon
from tervalon import vision
from tervalon.vision import marker_configuration as mc
from tervalon.vision import stereo

SIZE = (640, 480)
LEFT_K = np.array([[800.0, 0.0, 320.5], [0.0, 800.0, 239.0], [0.0, 0.0, 1.0]])
LEFT_D = np.array([-0.1, 0.03, 0.0, 0.0, 0.0])
RIGHT_K = np.array([[790.0, 0.0, 317.0], [0.0, 795.0, 243.0], [0.0, 0.0, 1.0]])
RIGHT_D = np.array([-0.08, 0.02, 0.0003, -0.0002, 0.0])
BASELINE = 120.0
RIGHT_FROM_LEFT = stereo_rendering.rigid(rendering.rotation(math.radians(1.0), math.radians(-3.0), math.radians(0.5)),
                                         [-BASELINE, 2.0, 3.0])
DPI = 25.4 * 8
PADDING = 10
# (tilt about x, tilt about y, roll, distance, shift of the looked-at point) per pair.
VIEWS = [(0, 0, 0, 650, (0, 0)), (20, 0, 5, 650, (-20, 10)), (-20, 0, -5, 700, (20, -10)),
         (0, 20, 8, 650, (40, 10)), (0, -20, -8, 700, (-40, -10)), (15, 15, 0, 680, (0, 0))]

SCENE_K = np.array([[400.0, 0.0, 159.5], [0.0, 400.0, 119.5], [0.0, 0.0, 1.0]])
SCENE_SIZE = (320, 240)
SCENE_BASELINE = 60.0


def chessboard():
    info = mc.ChessboardInfo()
    info.grid_size = (9, 6)
    info.cell_size = (30, 30)
    return info


def calibrated(views, intrinsic, distortion, size, registration=None):
    images = tervalon.SharedImageSet(views)
    calibration = vision.CameraCalibrationDataComponent()
    calibration.intrinsic_matrix = intrinsic
    calibration.distortion = distortion
    calibration.image_size = np.array(size, np.int32)
    if registration is not None:
        calibration.registration = registration
    images.components.add(calibration)
    return images


def rotation_degrees(a, b):
    return math.degrees(math.acos(np.clip((np.trace(a[:3, :3].T @ b[:3, :3]) - 1) / 2, -1, 1)))


def image(images):
    return np.squeeze(images.numpy())


@pytest.fixture(scope="module")
def board_pairs():
    """Left and right views of the chessboard and the left camera's poses."""
    printed = vision.generate_markers(chessboard(), PADDING, DPI)[0].numpy()[..., 0]
    # The look-at point lies left of the board's centre, so both cameras see all of it.
    poses = [rendering.camera_from_target((60 + dx, 75 + dy), distance, tilt_x, tilt_y, roll)
             for tilt_x, tilt_y, roll, distance, (dx, dy) in VIEWS]
    left, right = stereo_rendering.chessboard_pairs(printed, rendering.print_from_target((PADDING + 30, PADDING + 30), DPI),
                                                    poses, (LEFT_K, LEFT_D), (RIGHT_K, RIGHT_D), RIGHT_FROM_LEFT, SIZE,
                                                    samples=3)
    return left, right, poses


def board_sets(board_pairs, registered=True):
    left, right, _ = board_pairs
    return (calibrated(left, LEFT_K, LEFT_D, SIZE, np.eye(4)),
            calibrated(right, RIGHT_K, RIGHT_D, SIZE, np.linalg.inv(RIGHT_FROM_LEFT) if registered else np.eye(4)))


@pytest.fixture(scope="module")
def scene():
    left, right, depth = stereo_rendering.textured_scene(SCENE_K, SCENE_SIZE, SCENE_BASELINE)
    return left, right, depth


def scene_sets(scene):
    left, right, _ = scene
    right_registration = np.eye(4)
    right_registration[0, 3] = SCENE_BASELINE
    return (calibrated(left, SCENE_K, np.zeros(5), SCENE_SIZE),
            calibrated(right, SCENE_K, np.zeros(5), SCENE_SIZE, right_registration))


# --- parameter classes -------------------------------------------------------------------

def test_parameter_classes_keywords_and_texts():
    bm = stereo.BlockMatchingParameters(9, num_disparities=64, pre_filter_cap=31)
    assert repr(bm) == "StereoBlockMatching: numDisparities [64], block size[9], preFilterCap[31]"
    bm.num_disparities = 32
    assert repr(bm) == "StereoBlockMatching: numDisparities [32], block size[9], preFilterCap[31]"
    sgbm = stereo.SemiGlobalBlockMatchingParameters(5, num_disparities=32, p1=8, p2=32)
    assert repr(sgbm) == "StereoSemiGlobalBlockMatching: numDisparities [32], block size[5], P1[8], P2[32]"

    assert stereo.BlockMatchingParameters(7).block_size == 7
    assert stereo.BlockMatchingParameters(block_size=4).block_size == 4  # stored, refused only by a run
    assert stereo.BlockMatchingParameters(smaller_bock_size=3).smaller_bock_size == 3
    assert stereo.SemiGlobalBlockMatchingParameters(mode=3).mode == 3
    raft = stereo.StereoRAFTParameters(True, 3, False, True)
    assert (raft.initialize_from_previous_computation, raft.num_refinements, raft.resize_to_default_resolution,
            raft.use_smaller_model) == (True, 3, False, True)

    names = {stereo.BlockMatchingParameters: "Stereo Block Matching",
             stereo.SemiGlobalBlockMatchingParameters: "Stereo Semi Global Block Matching",
             stereo.StereoCGIParameters: "Stereo CGI", stereo.StereoRAFTParameters: "Stereo RAFT"}
    for cls, name in names.items():
        instance = cls()
        assert isinstance(instance, stereo.StereoReconstructionParameters)
        assert instance.name == name
        with pytest.raises(AttributeError):
            instance.name = "other"


@pytest.mark.parametrize("call", [
    lambda: stereo.BlockMatchingParameters(9, 64),
    lambda: stereo.BlockMatchingParameters(smaller_block_size=3),
    lambda: stereo.SemiGlobalBlockMatchingParameters(block_size=2.5),
    lambda: stereo.StereoReconstructionParameters(),
])
def test_parameter_classes_refuse_what_they_do_not_take(call):
    with pytest.raises(TypeError):
        call()


def test_defaults_shown_in_the_signature_are_those_of_a_new_object():
    signature = stereo.BlockMatchingParameters.__init__.__doc__.splitlines()[0]
    defaults = dict(re.findall(r"(\w+): int = (-?\d+)", signature))
    bm = stereo.BlockMatchingParameters()
    assert len(defaults) == 12
    assert all(getattr(bm, name) == int(value) for name, value in defaults.items())
    with pytest.raises(AttributeError):
        bm.smaller_block_size = 3


# --- reconstruction ----------------------------------------------------------------------

def disparity_errors(result, depth):
    disparity = image(result.disparity)
    truth = SCENE_K[0, 0] * SCENE_BASELINE / depth
    valid = np.isfinite(disparity)
    return disparity, valid, np.abs(disparity - truth)[valid]


@pytest.mark.parametrize("parameters, max_bad", [
    (stereo.SemiGlobalBlockMatchingParameters(), 0.02),
    (stereo.SemiGlobalBlockMatchingParameters(mode=2), 0.02),
    (stereo.BlockMatchingParameters(15), 0.02),
])
def test_disparity_and_depth_of_a_rendered_scene(scene, parameters, max_bad):
    left, right = scene_sets(scene)
    depth_truth = scene[2]
    result = stereo.stereo_reconstruction(left, right, reconstruction_parameters=parameters)

    disparity, valid, errors = disparity_errors(result, depth_truth)
    # The first num_disparities columns have no partner in the right image.
    assert valid.mean() > 0.65
    assert (errors > 2.0).mean() < max_bad
    assert errors.mean() < 0.3

    depth = image(result.depth)
    assert np.array_equal(np.isfinite(depth), valid)
    # Depth through Q: f * baseline / disparity, in the calibration's millimetres.
    np.testing.assert_allclose(depth[valid], SCENE_K[0, 0] * SCENE_BASELINE / disparity[valid], rtol=1e-5)
    relative = np.abs(depth[valid] - depth_truth[valid]) / depth_truth[valid]
    assert np.median(relative) < 0.01 and (relative < 0.01).mean() > 0.85

    (cloud,) = result.point_clouds
    points = np.asarray(cloud.points)
    assert points.shape == (valid.sum(), 3) and np.isfinite(points).all()
    np.testing.assert_allclose(np.sort(points[:, 2]), np.sort(depth[valid]), rtol=1e-5)
    colours = np.asarray(cloud.colors)
    assert colours.shape == points.shape and colours.min() >= 0 and colours.max() <= 1
    assert result.left_rectified is None and result.mask_rectified is None


# Settings of our semi-global matcher, which must give OpenCV's disparity bit for bit, and
# ones beyond its 16-bit costs, which OpenCV's own matcher runs.
@pytest.mark.parametrize("settings", [
    dict(),
    dict(min_disparity=-8, num_disparities=48, block_size=3, p1=8, p2=32, disp12_max_diff=0, pre_filter_cap=15,
         uniqueness_ratio=0, speckle_window_size=0),
    dict(min_disparity=4, num_disparities=32, block_size=1, p1=0, p2=0, disp12_max_diff=-1, pre_filter_cap=0,
         uniqueness_ratio=25, speckle_window_size=20, speckle_range=1),
    dict(num_disparities=64, block_size=7, p1=24, p2=96, disp12_max_diff=3, pre_filter_cap=100, uniqueness_ratio=5,
         speckle_window_size=50, speckle_range=4),
    dict(num_disparities=32, block_size=9, p1=200, p2=30000),
])
@pytest.mark.parametrize("colour", [False, True])
def test_semi_global_matching_gives_opencvs_disparity(scene, settings, colour):
    cv2 = pytest.importorskip("cv2")
    left, right, _ = scene
    if colour:
        # Colour with a texture of its own in each channel.
        left, right = (np.stack([a, np.roll(a, 3, axis=0), 255 - a], axis=-1) for a in (left, right))
    right_registration = np.eye(4)
    right_registration[0, 3] = SCENE_BASELINE
    left_set = calibrated(left[None], SCENE_K, np.zeros(5), SCENE_SIZE)
    right_set = calibrated(right[None], SCENE_K, np.zeros(5), SCENE_SIZE, right_registration)
    parameters = stereo.SemiGlobalBlockMatchingParameters(**settings)
    result = stereo.stereo_reconstruction(left_set, right_set, reconstruction_parameters=parameters)

    matcher = cv2.StereoSGBM_create(
        minDisparity=parameters.min_disparity, numDisparities=parameters.num_disparities,
        blockSize=parameters.block_size, P1=parameters.p1, P2=parameters.p2, disp12MaxDiff=parameters.disp12_max_diff,
        preFilterCap=parameters.pre_filter_cap, uniquenessRatio=parameters.uniqueness_ratio,
        speckleWindowSize=parameters.speckle_window_size, speckleRange=parameters.speckle_range,
        mode=cv2.STEREO_SGBM_MODE_SGBM)
    expected = matcher.compute(left, right).astype(np.float32) / 16.0
    expected[expected < parameters.min_disparity] = np.nan
    np.testing.assert_array_equal(image(result.disparity), expected)


def test_a_stereo_set_reconstructs_like_its_two_image_sets(scene):
    left, right = scene_sets(scene)
    pair = stereo.StereoSharedImageSet(left, right)
    parameters = stereo.SemiGlobalBlockMatchingParameters()
    from_sets = stereo.stereo_reconstruction(left, right, reconstruction_parameters=parameters)
    from_pair = stereo.stereo_reconstruction(pair, reconstruction_parameters=parameters, compute_rectified_images=True)
    np.testing.assert_array_equal(image(from_pair.disparity), image(from_sets.disparity))
    np.testing.assert_array_equal(image(from_pair.left_rectified), scene[0])


def test_mask_and_selected_label(scene):
    left, right = scene_sets(scene)
    labels = np.ones(SCENE_SIZE[::-1], np.uint8)
    labels[:, SCENE_SIZE[0] // 2:] = 2
    mask = tervalon.SharedImageSet(labels)
    parameters = stereo.SemiGlobalBlockMatchingParameters()

    everything = image(stereo.stereo_reconstruction(left, right, mask, parameters).disparity)
    result = stereo.stereo_reconstruction(left, right, mask, parameters, selected_label=2, export_rectified_images=True)
    only_two = image(result.disparity)
    half = SCENE_SIZE[0] // 2
    assert np.isnan(only_two[:, :half]).all()
    np.testing.assert_array_equal(only_two[:, half:], everything[:, half:])
    np.testing.assert_array_equal(image(result.mask_rectified), labels)
    assert len(result.point_clouds[0].points) == np.isfinite(only_two).sum()


# On one thread a pair looks for a Ctrl-C before it starts, before the matching, before each row
# of work of the semi-global matcher (about two per image row of 240) and after the matching:
# the checks chosen land before the pair, before the matching and early and late in it.
@pytest.mark.parametrize("check", [1, 2, 50, 400])
def test_ctrl_c_stops_semi_global_matching_and_the_next_run_works(scene, facility, check):
    # A 4K pair took 2.7 s to answer a Ctrl-C: the whole run.
    left, right = scene_sets(scene)
    parameters = stereo.SemiGlobalBlockMatchingParameters()
    expected = image(stereo.stereo_reconstruction(left, right, reconstruction_parameters=parameters).disparity)
    previous = facility.set_opencv_threads(1)
    try:
        facility.interrupt_at_check(check)
        with pytest.raises(KeyboardInterrupt):
            stereo.stereo_reconstruction(left, right, reconstruction_parameters=parameters)
    finally:
        facility.set_opencv_threads(previous)
    # With all threads only the first check is surely the calling thread's; it stops the others.
    facility.interrupt_at_check(1)
    with pytest.raises(KeyboardInterrupt):
        stereo.stereo_reconstruction(left, right, reconstruction_parameters=parameters)
    np.testing.assert_array_equal(image(left), scene[0])
    np.testing.assert_array_equal(image(right), scene[1])
    result = stereo.stereo_reconstruction(left, right, reconstruction_parameters=parameters)
    np.testing.assert_array_equal(image(result.disparity), expected)


def test_unrectified_pairs_are_rectified_and_clouds_are_in_the_left_camera(board_pairs):
    left, right = board_sets(board_pairs)
    result = stereo.stereo_reconstruction(left, right, reconstruction_parameters=stereo.BlockMatchingParameters(
        11, num_disparities=256, texture_threshold=20, uniqueness_ratio=20), export_rectified_images=True)
    rectified = result.left_rectified.components.camera_calibration
    np.testing.assert_array_equal(rectified.distortion, np.zeros(5))

    # Every point of the first pair lies on the board, whose pose in the left camera is known.
    camera_from_target = board_pairs[2][0]
    normal, origin = camera_from_target[:3, 2], camera_from_target[:3, 3]
    points = np.asarray(result.point_clouds[0].points)
    assert len(points) > 1000
    distances = np.abs((points - origin) @ normal)
    # Points left in the rectified camera's frame would lie about 15 mm off the board.
    assert np.median(distances) < 0.01 * np.linalg.norm(origin)


def test_a_scene_through_the_unrectified_rig_lies_where_it_is():
    """The scene photographed by the distorted, turned rig: only pixels both cameras saw are
    matched, so rectification's black borders give no points."""
    world = stereo_rendering.Scene()
    left = calibrated(world.photograph((LEFT_K, LEFT_D), np.eye(4), SIZE), LEFT_K, LEFT_D, SIZE, np.eye(4))
    right = calibrated(world.photograph((RIGHT_K, RIGHT_D), RIGHT_FROM_LEFT, SIZE), RIGHT_K, RIGHT_D, SIZE,
                       np.linalg.inv(RIGHT_FROM_LEFT))
    result = stereo.stereo_reconstruction(left, right, reconstruction_parameters=stereo.SemiGlobalBlockMatchingParameters(
        num_disparities=176))

    white = np.full(SIZE[::-1], 255, np.uint8)
    seen_left, seen_right = (image(view) > 0 for view in stereo.rectify(
        calibrated(white, LEFT_K, LEFT_D, SIZE, np.eye(4)),
        calibrated(white, RIGHT_K, RIGHT_D, SIZE, np.linalg.inv(RIGHT_FROM_LEFT))))
    disparity = image(result.disparity)
    rows, columns = np.nonzero(np.isfinite(disparity))
    partners = np.rint(columns - disparity[rows, columns]).astype(int)
    assert len(rows) > 0.5 * disparity.size
    assert seen_left[rows, columns].all()
    assert ((partners >= 0) & (partners < SIZE[0])).all() and seen_right[rows, partners].all()

    distances = world.distance(result.point_clouds[0].points)
    relative = distances / np.linalg.norm(result.point_clouds[0].points, axis=1)
    assert np.median(relative) < 0.002 and (relative < 0.01).mean() > 0.99


@pytest.mark.parametrize("parameters, reason", [
    (stereo.BlockMatchingParameters(4), "block_size must be odd"),
    (stereo.BlockMatchingParameters(num_disparities=40), "num_disparities must be a positive multiple of 16"),
    (stereo.SemiGlobalBlockMatchingParameters(mode=3), "mode must be 0"),
    # Beyond the 16-bit range of OpenCV's disparities: every pixel passed for matched with a
    # wrong disparity, or the semi-global matcher crashed the interpreter.
    (stereo.BlockMatchingParameters(min_disparity=-2 ** 27), "min_disparity (-134217728) and min_disparity + "
                                                              "num_disparities (-134217664) must lie between -2047 and 2047"),
    (stereo.SemiGlobalBlockMatchingParameters(min_disparity=2 ** 31 - 1), "must lie between -2047 and 2047"),
    # Beyond OpenCV's integer arithmetic: the uniqueness test let pixels through again, and the
    # semi-global matcher's clipped values wrapped around in 8 bits.
    (stereo.BlockMatchingParameters(uniqueness_ratio=10 ** 6),
     "uniqueness_ratio must be at most 78541 with block_size 21 and pre_filter_cap 31"),
    (stereo.SemiGlobalBlockMatchingParameters(pre_filter_cap=128), "pre_filter_cap must be between 0 and 127, not 128"),
    (stereo.SemiGlobalBlockMatchingParameters(p1=2 ** 20, p2=2 ** 21), "p1 and p2 must be at most 32767"),
    (stereo.SemiGlobalBlockMatchingParameters(p1=32768, p2=65536, mode=1), "p1 and p2 must be at most 32767"),
    # So few columns to match that OpenCV's block sums read past them: the disparity changed
    # from one call to the next on the same pair.
    (stereo.SemiGlobalBlockMatchingParameters(num_disparities=304, block_size=33),
     "only 16 columns have a partner in the right image over disparities 0 to 303; block_size 33 needs more than 16"),
    (stereo.SemiGlobalBlockMatchingParameters(min_disparity=28, num_disparities=288, block_size=11, mode=1),
     "only 4 columns have a partner"),
    (stereo.StereoCGIParameters(), "model weights"),
    (stereo.StereoRAFTParameters(), "model weights"),
])
def test_settings_that_cannot_run_fail_with_their_reason(scene, facility, parameters, reason):
    facility.capture_log(True)
    left, right = scene_sets(scene)
    with pytest.raises(tervalon.AlgorithmExecutionError, match="Algorithm returned with error status"):
        stereo.stereo_reconstruction(left, right, reconstruction_parameters=parameters)
    messages = [text for level, text in facility.captured_log() if level == 4]
    assert any(reason in text and parameters.name in text for text in messages), messages


@pytest.mark.parametrize("swap, parameters, keywords, reason", [
    # The image sets given the wrong way round: the matchers search the right image leftwards
    # and every point would lie behind the cameras. The run passed with an empty cloud.
    (True, stereo.SemiGlobalBlockMatchingParameters(num_disparities=64), {},
     "the right camera lies to the left of the left camera; exchange the left and right image sets"),
    (True, stereo.BlockMatchingParameters(num_disparities=64), {}, "exchange the left and right image sets"),
    # Zero disparity at 900 mm: disparities below -17 lie beyond the horizon.
    (False, stereo.SemiGlobalBlockMatchingParameters(min_disparity=-64, num_disparities=32),
     {"zero_disparity_depth": 900.0}, "no disparity from -64 to -33 gives a point in front of the cameras"),
])
def test_a_disparity_range_that_can_give_no_point_fails_the_run(scene, facility, swap, parameters, keywords, reason):
    facility.capture_log(True)
    left, right = scene_sets(scene)
    if swap:
        left, right = right, left
    with pytest.raises(tervalon.AlgorithmExecutionError, match="^Algorithm returned with error status: 2$") as caught:
        stereo.stereo_reconstruction(left, right, reconstruction_parameters=parameters, **keywords)
    assert reason in caught.value.__notes__[0]


# cv2.stereoCalibrate's R, T map the left camera's points into the right camera's: set as the
# right camera's registration (camera to world) they place it on the left, and the message named
# only the exchange of the image sets.
@pytest.mark.parametrize("source, cause", [
    ("camera", "where the right camera's registration came the other way round (as cv2.stereoCalibrate's R, T do)"),
    ("stereo", "where the left-to-right registration came the other way round"),
])
def test_a_registration_given_the_other_way_round_names_its_inverse(scene, source, cause):
    left, right = scene_sets(scene)
    right_registration = right.components.camera_calibration.registration
    parameters = stereo.SemiGlobalBlockMatchingParameters(num_disparities=64)
    if source == "camera":
        right.components.camera_calibration.registration = np.linalg.inv(right_registration)
        call = lambda: stereo.stereo_reconstruction(left, right, reconstruction_parameters=parameters)
    else:
        pair = stereo.StereoSharedImageSet(left, right)
        calibration = stereo.StereoCalibrationDataComponent()
        calibration.left_to_right_registration = right_registration  # its inverse is the left-to-right one
        pair.components.add(calibration)
        call = lambda: stereo.stereo_reconstruction(pair, reconstruction_parameters=parameters)
    with pytest.raises(tervalon.AlgorithmExecutionError, match="^Algorithm returned with error status: 2$") as caught:
        call()
    assert caught.value.__notes__[0].endswith(
        "the right camera lies to the left of the left camera; exchange the left and right image sets, or, "
        f"{cause}, pass its inverse")


def test_searching_negative_disparities_reconstructs_a_swapped_pair(scene):
    """Who exchanges the cameras on purpose and searches leftwards still gets the scene."""
    left, right = scene_sets(scene)
    result = stereo.stereo_reconstruction(right, left, reconstruction_parameters=stereo.SemiGlobalBlockMatchingParameters(
        min_disparity=-64, num_disparities=64))
    depth = image(result.depth)
    world = stereo_rendering.Scene()
    points = np.asarray(result.point_clouds[0].points) + [SCENE_BASELINE, 0, 0]  # from the right camera's frame
    assert np.isfinite(depth).mean() > 0.5
    assert np.median(world.distance(points) / np.linalg.norm(points, axis=1)) < 0.01


@pytest.mark.parametrize("method, limit, unlimited", [
    (stereo.BlockMatchingParameters, {"disp12_max_diff": 2 ** 27}, {"disp12_max_diff": -1}),
    (stereo.BlockMatchingParameters, {"disp12_max_diff": 2 ** 31 - 1}, {"disp12_max_diff": -1}),
    (stereo.SemiGlobalBlockMatchingParameters, {"speckle_range": 2 ** 27}, {"speckle_range": 64}),
    (stereo.SemiGlobalBlockMatchingParameters, {"speckle_range": 2 ** 31 - 1}, {"speckle_range": 64}),
])
def test_limits_beyond_the_disparity_range_limit_nothing(scene, method, limit, unlimited):
    # No two disparities of a run differ by num_disparities (64) or more; OpenCV overflowed
    # on such limits near the int range and dropped nearly every pixel.
    left, right = scene_sets(scene)

    def disparity(settings):
        parameters = method(speckle_window_size=50, **settings)
        return stereo.stereo_reconstruction(left, right, reconstruction_parameters=parameters).disparity.numpy()

    reference = disparity(unlimited)
    assert np.isfinite(reference).mean() > 0.6
    np.testing.assert_array_equal(disparity(limit), reference)


@pytest.mark.parametrize("speckle_range, patches_kept", [(128, True), (64, False)])
def test_block_matching_speckle_range_counts_sixteenths_of_a_pixel(speckle_range, patches_kept):
    # Four small patches 5 pixels nearer than a flat background, each smaller than the speckle
    # window: a range of 128 sixteenths (8 px) joins them to the background and keeps them,
    # 64 (4 px) cuts them off as speckles. Capped at num_disparities (64) as if it counted
    # whole pixels, a range of 128 once dropped them.
    rng = np.random.default_rng(0)
    height, width = 240, 320
    texture = rng.random((height, width + 80)) * 255
    texture = (texture + np.roll(texture, 1, 1) + np.roll(texture, 1, 0) + np.roll(texture, (1, 1), (0, 1))) / 4
    disparity = np.full((height, width), 10.0)  # of each right pixel
    patches = [(40, 60), (100, 140), (160, 220), (60, 250)]
    for y, x in patches:
        disparity[y:y + 25, x:x + 25] = 15.0
    columns = np.arange(width + 80) - 40
    left = np.stack([np.interp(np.arange(width), columns, row) for row in texture]).astype(np.uint8)
    right = np.stack([np.interp(np.arange(width) + d, columns, row) for d, row in zip(disparity, texture)])
    left_set, right_set = scene_sets((left, right.astype(np.uint8), None))
    parameters = stereo.BlockMatchingParameters(block_size=9, speckle_window_size=1000, speckle_range=speckle_range)
    found = stereo.stereo_reconstruction(left_set, right_set, reconstruction_parameters=parameters).disparity.numpy()
    found = found.reshape(height, width)
    for y, x in patches:
        inner = found[y + 6:y + 19, x + 15 + 6:x + 15 + 19]  # the patch lies 15 px further right in the left image
        if patches_kept:
            np.testing.assert_allclose(inner, 15.0, atol=0.5)
        else:
            assert not np.isfinite(inner).any()


def test_the_run_receives_the_parameter_object_settings(scene, facility):
    facility.script_next_run(1)
    left, right = scene_sets(scene)
    with pytest.raises(tervalon.AlgorithmExecutionError, match=r"^Algorithm returned with error status: 1$"):
        stereo.stereo_reconstruction(left, right, reconstruction_parameters=stereo.SemiGlobalBlockMatchingParameters(
            7, mode=4, p1=11, p2=99), alpha=0.1)
    (run,) = facility.runs()
    configuration = run["configuration"]
    assert configuration["reconstructionMethod"] == "Stereo Semi Global Block Matching"
    assert float(configuration["alpha"]) == float(np.float32(0.1))
    block = configuration["Stereo Reconstruction Parameters"]
    assert (int(block["blockSize"]), int(block["mode"]), int(block["P1"]), int(block["P2"])) == (7, 4, 11, 99)


def test_reconstruction_refuses_bad_arguments(scene):
    left, right = scene_sets(scene)
    with pytest.raises(ValueError, match="Invalid parameters for stereo reconstruction"):
        stereo.stereo_reconstruction(left, right, reconstruction_parameters=None)
    with pytest.raises(ValueError, match="Algorithm does not support input data"):
        stereo.stereo_reconstruction(left, tervalon.SharedImageSet(np.zeros((8, 8), np.float32)))
    with pytest.raises(TypeError):
        stereo.stereo_reconstruction(left, right, None, stereo.BlockMatchingParameters(), False, 3)
    uncalibrated = tervalon.SharedImageSet(scene[0])
    with pytest.raises(tervalon.AlgorithmExecutionError, match=r"^Algorithm returned with error status: 3$"):
        stereo.stereo_reconstruction(uncalibrated, right)


# --- rectification -----------------------------------------------------------------------

def test_rectified_corners_share_their_rows(board_pairs):
    left, right = board_sets(board_pairs)
    rectified_left, rectified_right = stereo.rectify(left, right)
    found_left = vision.detect_markers(rectified_left, chessboard()).image_points
    found_right = vision.detect_markers(rectified_right, chessboard()).image_points
    row_errors = np.concatenate([np.array(a)[:, 1] - np.array(b)[:, 1] for a, b in zip(found_left, found_right)])
    assert len(row_errors) == 54 * len(VIEWS)
    assert np.abs(row_errors).mean() < 0.1

    # The outputs carry their rectified cameras: rectifying them again changes nothing.
    left_camera = rectified_left.components.camera_calibration
    right_camera = rectified_right.components.camera_calibration
    np.testing.assert_array_equal(left_camera.distortion, np.zeros(5))
    assert left_camera.intrinsic_matrix[1, 2] == right_camera.intrinsic_matrix[1, 2]
    again_left, again_right = stereo.rectify(rectified_left, rectified_right)
    np.testing.assert_array_equal(again_left.numpy(), rectified_left.numpy())
    np.testing.assert_array_equal(again_right.numpy(), rectified_right.numpy())
    np.testing.assert_allclose(again_right.components.camera_calibration.intrinsic_matrix,
                               right_camera.intrinsic_matrix)


@pytest.mark.parametrize("decimals", [6, 5])
def test_a_registration_written_with_a_few_decimals_rectifies_the_pair(board_pairs, decimals):
    # A rig's registration as a calibration file with a few decimals holds it: its rotation is
    # orthonormal to about 1e-5 only.
    left, right = board_pairs[:2]
    rectified = stereo.rectify(calibrated(left, LEFT_K, LEFT_D, SIZE, np.eye(4)),
                               calibrated(right, RIGHT_K, RIGHT_D, SIZE,
                                          np.round(np.linalg.inv(RIGHT_FROM_LEFT), decimals)))
    found_left, found_right = (vision.detect_markers(images, chessboard()).image_points for images in rectified)
    row_errors = np.concatenate([np.array(a)[:, 1] - np.array(b)[:, 1] for a, b in zip(found_left, found_right)])
    assert len(row_errors) == 54 * len(VIEWS)
    assert np.abs(row_errors).mean() < 0.1


def test_rectifying_a_stereo_set_records_the_rectified_registration(board_pairs):
    left, right = board_sets(board_pairs, registered=False)
    pair = stereo.StereoSharedImageSet(left, right)
    calibration = stereo.StereoCalibrationDataComponent()
    calibration.left_to_right_registration = RIGHT_FROM_LEFT
    pair.components.add(calibration)

    rectified = stereo.rectify(pair, alpha=0, zero_disparity_depth=650)
    assert isinstance(rectified, stereo.StereoSharedImageSet) and len(rectified) == len(VIEWS)
    registration = rectified.components.stereo_calibration.left_to_right_registration
    np.testing.assert_allclose(registration[:3, :3], np.eye(3), atol=1e-12)
    assert registration[0, 3] == pytest.approx(-np.linalg.norm(RIGHT_FROM_LEFT[:3, 3]))
    k_left = rectified.left.components.camera_calibration.intrinsic_matrix
    k_right = rectified.right.components.camera_calibration.intrinsic_matrix
    # Zero disparity at 650 mm: the right principal point moves by f * baseline / depth.
    assert k_right[0, 2] - k_left[0, 2] == pytest.approx(k_left[0, 0] * -registration[0, 3] / 650)
    assert len(pair) == len(VIEWS)  # the input is untouched


@pytest.mark.parametrize("keywords, argument", [
    ({"alpha": 1.5}, "alpha"), ({"alpha": -0.5}, "alpha"), ({"alpha": math.nan}, "alpha"),
    ({"zero_disparity_depth": -1.0}, "zero_disparity_depth"),
    ({"zero_disparity_depth": math.nan}, "zero_disparity_depth"),
])
@pytest.mark.parametrize("run", [
    lambda left, right, keywords: stereo.rectify(left, right, **keywords),
    lambda left, right, keywords: stereo.rectify(stereo.StereoSharedImageSet(left, right), **keywords),
    lambda left, right, keywords: stereo.stereo_reconstruction(left, right, **keywords),
])
def test_values_the_rectification_cannot_use_fail_the_run_with_their_reason(board_pairs, facility, run, keywords,
                                                                             argument):
    # The values reach the algorithm unchanged (NaN included); it refuses them when it runs.
    facility.capture_log(True)
    left, right = board_sets(board_pairs)
    with pytest.raises(tervalon.AlgorithmExecutionError, match="^Algorithm returned with error status: "):
        run(left, right, keywords)
    assert any(argument in text for level, text in facility.captured_log() if level == 4)


def fisheye_calibrated(views, intrinsic, distortion, registration):
    images = calibrated(views, intrinsic, np.zeros(5), SIZE, registration)
    camera = images.components.camera_calibration
    configuration = camera.configuration()
    configuration["distortion"] = list(distortion) + [0.0]
    configuration["lensModel"] = 1
    camera.configure(configuration)
    return images


# A fisheye model fitted to views near the image's centre may bend back before the image's
# edges: this one's image radius peaks 41 degrees off the axis, short of the left and right
# edges, so no ray reaches them. OpenCV's fisheye rectification made cameras of focal
# length 0.0006 px from it, and the images they gave passed for rectified.
@pytest.mark.parametrize("run", [
    lambda left, right: stereo.rectify(left, right)[0],
    lambda left, right: stereo.stereo_reconstruction(left, right, export_rectified_images=True).left_rectified,
])
def test_a_fisheye_lens_that_does_not_reach_the_image_edges_is_not_rectified(run):
    white = np.full(SIZE[::-1], 255, np.uint8)
    right = fisheye_calibrated(white, [[415.0, 0.0, 318.0], [0.0, 417.0, 243.0], [0.0, 0.0, 1.0]],
                               [0.04, -0.01, 0.005, -0.001], np.linalg.inv(RIGHT_FROM_LEFT))
    fitted_near_the_centre = [0.062, -0.306, 2.056, -4.233]
    for focal, distortion, sound in [(420.0, [0.05, -0.02, 0.01, -0.002], True),
                                     # The edges 96 degrees off the axis: a lens that sees more than half the sphere.
                                     (190.0, [0.0, 0.0, 0.0, 0.0], True),
                                     (420.0, fitted_near_the_centre, False)]:
        left = fisheye_calibrated(white, [[focal, 0.0, 322.0], [0.0, focal, 238.0], [0.0, 0.0, 1.0]], distortion,
                                  np.eye(4))
        if sound:
            rectified = run(left, right).components.camera_calibration.intrinsic_matrix
            assert rectified[0, 0] > 0.1 * focal
            continue
        with pytest.raises(tervalon.AlgorithmExecutionError, match="^Algorithm returned with error status: ") as raised:
            run(left, right)
        assert raised.value.__notes__ == [
            "the left camera's fisheye lens model maps no ray to the middle of the image's left and right edges "
            "(its image radius peaks at 0.670, 41.0 degrees off the axis): it was calibrated from views that do "
            "not reach them"]


def test_rectify_refuses_sets_of_different_lengths(board_pairs):
    left, right = board_sets(board_pairs)
    shorter = calibrated(board_pairs[1][:2], RIGHT_K, RIGHT_D, SIZE)
    with pytest.raises(ValueError, match="Algorithm does not support input data"):
        stereo.rectify(left, shorter)


# --- registration ------------------------------------------------------------------------

def assert_registration(transform):
    assert rotation_degrees(transform, RIGHT_FROM_LEFT) < 0.05
    assert np.linalg.norm(transform[:3, 3] - RIGHT_FROM_LEFT[:3, 3]) < 0.005 * BASELINE


def test_registration_recovers_the_rig_and_writes_the_components(board_pairs):
    left, right = board_sets(board_pairs, registered=False)
    rmse = stereo.register_camera(left, right, chessboard())
    assert 0 < rmse < 0.3
    np.testing.assert_array_equal(left.components.camera_calibration.registration, np.eye(4))
    assert_registration(np.linalg.inv(right.components.camera_calibration.registration))


def test_registration_of_a_stereo_set_from_a_marker_file(board_pairs, tmp_path):
    left, right = board_sets(board_pairs, registered=False)
    pair = stereo.StereoSharedImageSet(left, right)
    path = tmp_path / "board.xml"
    mc.save_marker(chessboard(), str(path))
    stereo.register_camera(pair, marker_config=str(path))
    assert_registration(pair.components.stereo_calibration.left_to_right_registration)


def test_a_failed_registration_changes_nothing(board_pairs):
    left, right = board_sets(board_pairs, registered=False)
    before = stereo_rendering.rigid(np.eye(3), [5.0, 6.0, 7.0])
    blank = calibrated(np.full((len(VIEWS),) + SIZE[::-1], 200, np.uint8), RIGHT_K, RIGHT_D, SIZE, before)
    with pytest.raises(tervalon.AlgorithmExecutionError, match=r"^Algorithm returned with error status: 3$"):
        stereo.register_camera(left, blank, chessboard())
    np.testing.assert_array_equal(blank.components.camera_calibration.registration, before)


def test_register_camera_documents_only_its_last_two_overloads():
    doc = stereo.register_camera.__doc__
    signatures = re.findall(r"^\d+\. register_camera\(", doc, re.MULTILINE)
    assert len(signatures) == 16
    sections = re.split(r"^\d+\. register_camera\(.*$", doc, flags=re.MULTILINE)[1:]
    assert [bool(text.strip()) for text in sections] == [False] * 14 + [True, True]


def projected_views(board_pairs, offset=(0.0, 0.0, 0.0)):
    """The board's corners, given ``offset`` from the board's own frame, and their projections."""
    points = np.array([[30.0 * c, 30.0 * r, 0.0] for r in range(6) for c in range(9)])
    poses = board_pairs[2]
    first = [rendering.project(points, LEFT_K, LEFT_D, pose) for pose in poses]
    second = [rendering.project(points, RIGHT_K, RIGHT_D, RIGHT_FROM_LEFT @ pose) for pose in poses]
    return [list(points + offset)] * len(poses), [list(p) for p in first], [list(p) for p in second]


# Also a target surveyed in site coordinates, thousands of kilometres from their origin,
# where single precision keeps positions to a millimetre.
@pytest.mark.parametrize("offset", [(0.0, 0.0, 0.0), (5e8, 5e9, 1e5)])
def test_transform_from_points(board_pairs, offset):
    objects, first, second = projected_views(board_pairs, offset)
    cameras = [LEFT_K.copy(), RIGHT_K.copy()]
    distortions = [LEFT_D.copy(), RIGHT_D.copy()]
    sizes = [np.array(SIZE, np.int32)] * 2
    transform = stereo.compute_camera_registration_transform(objects, first, second, cameras, distortions, sizes)
    # OpenCV takes the points in single precision.
    np.testing.assert_allclose(transform, RIGHT_FROM_LEFT, atol=1e-4)
    assert transform.flags.c_contiguous
    refined = stereo.compute_camera_registration_transform(objects, first, second, cameras, distortions, sizes,
                                                           optimize_intrinsics=True)
    np.testing.assert_allclose(refined, RIGHT_FROM_LEFT, atol=1e-4)
    np.testing.assert_array_equal(cameras[0], LEFT_K)
    np.testing.assert_array_equal(distortions[1], RIGHT_D)
    # The same views as (N, D) arrays of other layouts and dtypes, the distortion as cv2 returns it.
    objects = [np.asfortranarray(np.array(view, ">f8")) for view in objects]
    first = [np.repeat(np.array(view), 2, axis=0)[::2] for view in first]
    second = [np.ascontiguousarray(np.array(view).T).T for view in second]
    distortions = [distortion.reshape(1, 5) for distortion in distortions]
    from_arrays = stereo.compute_camera_registration_transform(objects, first, second, cameras, distortions, sizes)
    np.testing.assert_array_equal(from_arrays, transform)


def test_transform_from_points_refuses_arrays_beyond_memory_by_name():
    # A broadcast array announces 2**40 points in 24 bytes; converted point by point, they
    # ended in a bare MemoryError (std::bad_alloc), or on a larger machine in hours of work.
    import subprocess
    import sys
    import textwrap

    script = textwrap.dedent("""
        import resource
        import numpy as np
        from tervalon.vision import stereo
        resource.setrlimit(resource.RLIMIT_AS, (8 << 30, 8 << 30))
        objects, image = np.broadcast_to(np.ones(3), (2**40, 3)), np.broadcast_to(np.ones(2), (2**40, 2))
        for arguments in ([objects], [np.ones((4, 3))], [np.ones((4, 2))]), ([np.ones((4, 3))], [image], [image]):
            try:
                stereo.compute_camera_registration_transform(*arguments, [np.eye(3)] * 2, [np.zeros(5)] * 2,
                                                             [[640, 480]] * 2)
            except ValueError as error:
                print(error)
        """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == 2
    assert lines[0].startswith("object_points: 1099511627776 points need 5.28e+04 GB, more than this machine's")
    assert lines[1].startswith("image_points1: 1099511627776 points need 3.52e+04 GB, more than this machine's")


@pytest.mark.parametrize("optimize", [False, True])
def test_a_fisheye_rig_registers_alike_with_the_target_in_any_unit(board_pairs, optimize):
    # The target in millimetres, micrometres and nanometres: OpenCV's fisheye solver refused
    # the micrometres as ill-conditioned, and with the intrinsics refined put the rig 8 degrees
    # off for the nanometres.
    objects, first, second = projected_views(board_pairs)
    settings = vision.CameraCalibrationSettings(lens_model=vision.CameraCalibrationLensModel.FISHEYE)

    def rig(scale):
        return stereo.compute_camera_registration_transform(
            [list(np.array(points) * scale) for points in objects], first, second, [LEFT_K.copy(), RIGHT_K.copy()],
            [np.zeros(5), np.zeros(5)], [np.array(SIZE, np.int32)] * 2, optimize_intrinsics=optimize,
            calibration_settings=settings)

    in_mm = rig(1.0)
    for scale in (1e3, 1e6):
        found = rig(scale)
        np.testing.assert_allclose(found[:3, :3], in_mm[:3, :3], rtol=0, atol=1e-9)
        np.testing.assert_allclose(found[:3, 3] / scale, in_mm[:3, 3], rtol=0, atol=1e-6)


def test_fisheye_coefficients_are_taken_as_cv2_fisheye_gives_them(board_pairs):
    # cv2.fisheye's four coefficients, (4, 1), were refused with a request for a pinhole's five.
    objects, first, second = projected_views(board_pairs)
    fisheye = vision.CameraCalibrationSettings(lens_model=vision.CameraCalibrationLensModel.FISHEYE)
    coefficients = np.array([0.01, -0.002, 0.0005, 0.0])

    def rig(distortions, settings):
        return stereo.compute_camera_registration_transform(objects, first, second, [LEFT_K, RIGHT_K], distortions,
                                                            [np.array(SIZE, np.int32)] * 2,
                                                            calibration_settings=settings)

    np.testing.assert_array_equal(rig([coefficients.reshape(4, 1)] * 2, fisheye),
                                  rig([np.append(coefficients, 0.0)] * 2, fisheye))
    with pytest.raises(ValueError, match=r"^distortion_coeffs must hold the four coefficients k1, k2, k3, k4 of each "
                                         r"fisheye camera as shape \(4,\), \(1, 4\) or \(4, 1\), not shape \(8,\)$"):
        rig([np.zeros(8)] * 2, fisheye)
    with pytest.raises(ValueError, match=r"^distortion_coeffs must hold the five coefficients k1, k2, p1, p2, k3 of "
                                         r"each camera as shape \(5,\), \(1, 5\) or \(5, 1\), not shape \(4, 1\); "
                                         r"fisheye cameras' four k1, k2, k3, k4 are taken with calibration_settings "
                                         r"of the fisheye lens_model$"):
        rig([coefficients.reshape(4, 1)] * 2, None)


@pytest.mark.parametrize("change, argument", [
    (lambda a: a[1].pop(), "image_points1"),
    (lambda a: a[2][0].pop(), "image_points2"),
    (lambda a: a[0].clear(), "object_points"),
    (lambda a: a[0].__setitem__(0, a[0][0][:3]), "object_points"),
    (lambda a: a[1][2].__setitem__(0, np.array([math.nan, 1.0])), "image_points1"),
    (lambda a: a[3].__setitem__(1, np.diag([0.0, 800.0, 1.0])), "camera_matrix"),
    (lambda a: a[4].__setitem__(0, np.full(5, math.inf)), "distortion_coeffs"),
    # Beyond 32 bits or fractional, a size was cut to one the points may well fit.
    (lambda a: a[5].__setitem__(0, np.array([2**32 + SIZE[0], SIZE[1]])), "image_size"),
    (lambda a: a[5].__setitem__(1, [SIZE[0] + 0.5, SIZE[1]]), "image_size"),
])
def test_transform_from_points_refuses_inconsistent_input(board_pairs, change, argument):
    objects, first, second = projected_views(board_pairs)
    arguments = [list(objects), list(first), list(second), [LEFT_K, RIGHT_K], [LEFT_D, RIGHT_D],
                 [np.array(SIZE, np.int32)] * 2]
    change(arguments)
    with pytest.raises(ValueError, match=argument):
        stereo.compute_camera_registration_transform(*arguments)


def at_origin(a):
    a[0] = [[np.zeros(3)] * len(view) for view in a[0]]


def on_a_line(a):
    a[0][2] = [np.array([5.0 * i, 0.0, 0.0]) for i in range(len(a[0][2]))]


def at_one_pixel(a):
    a[2][1] = [np.array([300.0, 200.0])] * len(a[2][1])


@pytest.mark.parametrize("change, reason", [
    (at_origin, "object_points[0] lie all at one place: they must span a plane"),
    (on_a_line, "object_points[2] lie on one line: they must span a plane"),
    (at_one_pixel, "image_points2[1] lie all at one place: the view does not determine the camera's pose"),
])
def test_transform_from_points_refuses_views_that_leave_the_rig_undetermined(board_pairs, facility, change, reason):
    objects, first, second = projected_views(board_pairs)
    arguments = [list(objects), list(first), list(second), [LEFT_K, RIGHT_K], [LEFT_D, RIGHT_D],
                 [np.array(SIZE, np.int32)] * 2]
    change(arguments)
    facility.capture_log(True)
    with pytest.raises(tervalon.AlgorithmExecutionError, match="^Algorithm returned with error status: 1$") as caught:
        stereo.compute_camera_registration_transform(*arguments)
    assert (4, "Camera registration failed: " + reason) in facility.captured_log()
    assert caught.value.__notes__ == [reason]


def test_transform_from_points_takes_exactly_two_cameras(board_pairs):
    objects, first, second = projected_views(board_pairs)
    with pytest.raises(TypeError):
        stereo.compute_camera_registration_transform(objects, first, second, [LEFT_K] * 3, [LEFT_D] * 2,
                                                     [np.array(SIZE, np.int32)] * 2)


@pytest.mark.parametrize("level, dumps", [(1, 1), (2, 0)])
def test_the_configuration_is_dumped_only_at_debug_level(scene, facility, restore_log_level, level, dumps):
    facility.capture_log(True)
    tervalon.set_log_level(level)
    left, right = scene_sets(scene)
    stereo.stereo_reconstruction(left, right, reconstruction_parameters=stereo.BlockMatchingParameters(15))
    written = [text for _, text in facility.captured_log() if text.startswith("Stereo reconstruction configuration:\n")]
    assert len(written) == dumps
    assert all('"Stereo Block Matching"' in text or "Stereo Block Matching" in text for text in written)


def named(name):
    images = tervalon.SharedImageSet(np.zeros((4, 4), np.float32))
    images.name = name
    return images


@pytest.mark.parametrize("outputs, message", [
    ([], "Algorithm output could not be extracted"),
    (["one"], "Stereo rectification failed"),
    (["one", "two", "three"], "Stereo rectification failed"),
])
def test_rectify_needs_exactly_two_rectified_sets(board_pairs, facility, outputs, message):
    facility.script_next_run(0, [named(name) for name in outputs])
    left, right = board_sets(board_pairs)
    with pytest.raises(tervalon.AlgorithmExecutionError, match=message):
        stereo.rectify(left, right)


def test_reconstruction_outputs_are_sorted_by_their_exact_names(scene, facility):
    cloud = tervalon.PointCloud(np.zeros((3, 3)))
    facility.script_next_run(0, [named("Depth"), named("left rectified"), named("Disparity"), cloud,
                                 named("Right rectified")])
    left, right = scene_sets(scene)
    result = stereo.stereo_reconstruction(left, right)
    assert result.disparity.name == "Disparity" and result.depth.name == "Depth"
    assert result.left_rectified is None and result.right_rectified.name == "Right rectified"
    assert result.disparity is result.disparity
    assert len(result.point_clouds) == 1 and len(result.point_clouds[0].points) == 3

    facility.script_next_run(0, [named("Depth"), cloud])
    with pytest.raises(tervalon.AlgorithmExecutionError, match="algorithm failed to generate disparity/depth map"):
        stereo.stereo_reconstruction(left, right)


def test_registration_refuses_sets_of_different_lengths(board_pairs):
    left, _ = board_sets(board_pairs)
    shorter = calibrated(board_pairs[1][:2], RIGHT_K, RIGHT_D, SIZE)
    for target in (chessboard(), "/nonexistent/board.xml"):  # refused before the file is opened
        with pytest.raises(ValueError, match="^Algorithm does not support input data$"):
            stereo.register_camera(left, shorter, target)
    with pytest.raises(ValueError, match="Algorithm does not support input data"):
        stereo.stereo_reconstruction(left, shorter)
