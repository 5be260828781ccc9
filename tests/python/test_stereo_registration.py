"""Camera registration from every kind of target the detection knows, on rendered pairs.

The rig, the cameras and the tolerances are those of the chessboard registration in
test_stereo_reconstruction.py; here each target is printed with ``generate_markers``,
photographed by both cameras from four poses, and registered through each input form.
"""

import numpy as np
import pytest

import rendering
import stereo_rendering
import tervalon
from tervalon import vision
from tervalon.vision import marker_configuration as mc
from tervalon.vision import stereo
from test_stereo_reconstruction import (DPI, LEFT_D, LEFT_K, PADDING, RIGHT_D, RIGHT_FROM_LEFT, RIGHT_K, SIZE, VIEWS,
                                        assert_registration, calibrated)

PIXELS_PER_MM = DPI / 25.4


def translated(x, y):
    pose = np.eye(4)
    pose[:2, 3] = x, y
    return pose


def aruco_board():
    info = mc.ArucoBoardInfo()
    info.grid_size = (5, 4)
    info.cell_size = 35
    info.marker_separation = 10
    info.dictionary = mc.ArucoDictionary.DICT_4X4_50
    return info


def circle_board():
    info = mc.CircleBoardInfo()
    info.grid_size = (9, 6)
    info.circle_spacing = 30
    return info


def april_tag_board():
    # A family libapriltag decodes (OpenCV knows only the classic ones), whose data reach
    # beyond the tag's square: hence the wide separation.
    info = mc.AprilTagBoardInfo()
    info.grid_size = (4, 3)
    info.marker_size = 24
    info.marker_separation = 24
    info.family = mc.AprilTagFamily.TagStandard41h12
    return info


def april_tags():
    """Six tags of two families (one found by OpenCV, one by libapriltag) on a 3 x 2 grid."""
    tags = []
    for index, (family, tag_id) in enumerate([(mc.AprilTagFamily.Tag36h11, 3), (mc.AprilTagFamily.Tag36h11, 8),
                                              (mc.AprilTagFamily.TagStandard41h12, 5),
                                              (mc.AprilTagFamily.TagStandard41h12, 9),
                                              (mc.AprilTagFamily.Tag36h11, 12),
                                              (mc.AprilTagFamily.TagStandard41h12, 1)]):
        tag = mc.AprilTagInfo()
        tag.id = tag_id
        tag.family = family
        tag.marker_size = 40
        tag.transformation = translated(90 * (index % 3), 90 * (index // 3))
        tags.append(tag)
    return tags


def printed_board(info):
    """(print, print from target, centre of the target's points) of a board: where the
    target lies on its print is read off the print itself (its scale is known)."""
    circles = isinstance(info, mc.CircleBoardInfo)
    images = vision.generate_markers(info, PADDING, DPI, **({"circle_diameter": 1.2} if circles else {}))
    if circles:
        info.detector_params.max_area = 1e6  # the print's circles are far larger than in a photograph
    found = vision.detect_markers(images, info)
    object_points, image_points = np.array(found.object_points[0]), np.array(found.image_points[0])
    offset = (image_points - PIXELS_PER_MM * object_points[:, :2]).mean(axis=0)
    return (images.numpy()[0, ..., 0], np.array([[PIXELS_PER_MM, 0, offset[0]], [0, PIXELS_PER_MM, offset[1]],
                                                 [0, 0, 1]]), object_points.mean(axis=0)[:2])


def printed_tags(tags):
    """The single-tag prints (each centred on its tag) pasted where each tag lies. Every
    print is a whole number of millimetres, at 8 pixels each, so all are centred alike."""
    prints = [np.squeeze(image.numpy()) for image in
              (vision.generate_markers([tag], PADDING, DPI)[0] for tag in tags)]
    places = np.array([np.asarray(tag.transformation)[:2, 3] for tag in tags])
    height, width = max(p.shape for p in prints)
    low = places.min(axis=0)
    span = np.rint(PIXELS_PER_MM * (places.max(axis=0) - low)).astype(int)
    canvas = np.full((span[1] + height, span[0] + width), 255, np.uint8)
    for place, image in zip(places, prints):
        x, y = np.rint(PIXELS_PER_MM * (place - low) + [(width - image.shape[1]) / 2,
                                                        (height - image.shape[0]) / 2]).astype(int)
        canvas[y:y + image.shape[0], x:x + image.shape[1]] = image
    offset = np.array([(width - 1) / 2, (height - 1) / 2]) - PIXELS_PER_MM * low
    return (canvas, np.array([[PIXELS_PER_MM, 0, offset[0]], [0, PIXELS_PER_MM, offset[1]], [0, 0, 1]]),
            (places.min(axis=0) + places.max(axis=0)) / 2)


@pytest.fixture(scope="module", params=[aruco_board, circle_board, april_tags, april_tag_board],
                ids=lambda make: make.__name__)
def target_pairs(request):
    """(target maker, left views, right views) of one target."""
    make = request.param
    image, print_from_target, centre = (printed_tags if make is april_tags else printed_board)(make())
    # As with the chessboard: look beside the target's centre, so both cameras see all of it.
    poses = [rendering.camera_from_target((centre[0] - 60 + dx, centre[1] + dy), distance, tilt_x, tilt_y, roll)
             for tilt_x, tilt_y, roll, distance, (dx, dy) in VIEWS[1:5]]
    left, right = stereo_rendering.chessboard_pairs(image, print_from_target, poses, (LEFT_K, LEFT_D),
                                                    (RIGHT_K, RIGHT_D), RIGHT_FROM_LEFT, SIZE, samples=2)
    return make, left, right


def by_two_sets(left, right, target, _):
    rmse = stereo.register_camera(left, right, target)
    np.testing.assert_array_equal(left.components.camera_calibration.registration, np.eye(4))
    return rmse, np.linalg.inv(right.components.camera_calibration.registration)


def by_stereo_set(left, right, target, _):
    pair = stereo.StereoSharedImageSet(left, right)
    rmse = stereo.register_camera(pair, marker_config=target)
    return rmse, pair.components.stereo_calibration.left_to_right_registration


def by_marker_file(left, right, target, folder):
    path = folder / "target.xml"
    mc.save_marker(target, str(path))
    rmse = stereo.register_camera(left, right, str(path))
    return rmse, np.linalg.inv(right.components.camera_calibration.registration)


@pytest.mark.parametrize("form", [by_two_sets, by_stereo_set, by_marker_file], ids=lambda form: form.__name__)
def test_every_target_registers_the_rig(target_pairs, form, tmp_path):
    make, left_views, right_views = target_pairs
    left = calibrated(left_views, LEFT_K, LEFT_D, SIZE)
    right = calibrated(right_views, RIGHT_K, RIGHT_D, SIZE)
    rmse, transform = form(left, right, make(), tmp_path)
    assert 0 < rmse < 0.3
    assert_registration(transform)


def stag():
    tag = mc.STagInfo()
    tag.id = 1
    return tag


@pytest.mark.parametrize("target, reason", [
    ([stag()], "no STag library"),
    ([], "invalid marker configuration"),
], ids=["stags", "no_april_tags"])
def test_targets_that_cannot_be_searched_fail_with_their_reason(facility, target, reason):
    views = np.full((2, 48, 64), 128, np.uint8)
    left = calibrated(views, LEFT_K, LEFT_D, (64, 48))
    right = calibrated(views, RIGHT_K, RIGHT_D, (64, 48), RIGHT_FROM_LEFT)
    facility.capture_log(True)
    with pytest.raises(tervalon.AlgorithmExecutionError, match="^Algorithm returned with error status: "):
        stereo.register_camera(left, right, target)
    messages = [text for level, text in facility.captured_log() if level == 4]
    assert any(reason in text for text in messages), messages
    np.testing.assert_array_equal(right.components.camera_calibration.registration, RIGHT_FROM_LEFT)
