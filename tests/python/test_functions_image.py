"""undistort_images, estimate_image_sharpness and extract_thresholding_fiducials on images
the tests make: a print seen through a known lens, a blur series, spots at known positions."""

import numpy as np
import pytest

import rendering
import tervalon
from tervalon import vision
from tervalon.vision import marker_configuration as mc

SIZE = (320, 240)
INTRINSIC = np.array([[300.0, 0.0, 161.5], [0.0, 298.0, 118.0], [0.0, 0.0, 1.0]])
DISTORTION = np.array([-0.3, 0.12, 0.001, -0.002, 0.0])
DPI = 25.4 * 4


def calibration(size=SIZE, distortion=DISTORTION, intrinsic=INTRINSIC):
    component = vision.CameraCalibrationDataComponent()
    component.image_size = list(size)
    component.intrinsic_matrix = intrinsic
    component.distortion = distortion
    return component


@pytest.fixture(scope="module")
def lens_views():
    """The same chessboard print through the lens with and without distortion."""
    info = mc.ChessboardInfo()
    info.grid_size = (9, 6)
    info.cell_size = (20, 20)
    printed = vision.generate_markers(info, 10, DPI)[0].numpy()[..., 0]
    poses = [rendering.camera_from_target((90, 60), 300, 10, -8, 4)]
    print_from_target = rendering.print_from_target((30, 30), DPI)
    distorted = rendering.render_views(printed, print_from_target, INTRINSIC, DISTORTION, poses, SIZE)
    ideal = rendering.render_views(printed, print_from_target, INTRINSIC, np.zeros(5), poses, SIZE)
    return distorted, ideal


def distorted_set(lens_views):
    images = tervalon.SharedImageSet(lens_views[0])
    images.components.add(calibration())
    return images


def inner(image):
    """The image without a border where undistortion has nothing to sample from."""
    return image[30:-30, 40:-40].astype(np.float64)


@pytest.mark.parametrize("mode", [tervalon.InterpolationMode.LINEAR, tervalon.InterpolationMode.CUBIC,
                                  tervalon.InterpolationMode.LANCZOS])
def test_undistortion_matches_the_lens_without_distortion(lens_views, mode):
    distorted, ideal = lens_views
    undistorted = vision.undistort_images(distorted_set(lens_views), mode).numpy()[0, ..., 0]

    before = np.abs(inner(distorted[0]) - inner(ideal[0])).mean()
    after = np.abs(inner(undistorted) - inner(ideal[0])).mean()
    # What is left is the resampling's own smoothing of the print's sharp edges.
    assert before > 15
    assert after < 3.2


def test_nearest_interpolation_only_moves_pixels(lens_views):
    distorted, _ = lens_views
    undistorted = vision.undistort_images(distorted_set(lens_views), tervalon.InterpolationMode.NEAREST).numpy()
    assert set(np.unique(undistorted)) <= set(np.unique(distorted)) | {0}


def test_nearest_interpolation_takes_the_nearest_pixel():
    # Each pixel holds its own column and row: the result shows where each pixel was taken from.
    rows, columns = np.mgrid[0:SIZE[1], 0:SIZE[0]].astype(np.float64)
    images = tervalon.SharedImageSet(np.stack([columns, rows, np.zeros_like(rows)], axis=2).astype(np.float32))
    images.components.add(calibration())
    taken = vision.undistort_images(images, tervalon.InterpolationMode.NEAREST).numpy()[0]

    fx, fy, cx, cy = INTRINSIC[0, 0], INTRINSIC[1, 1], INTRINSIC[0, 2], INTRINSIC[1, 2]
    seen = rendering.distort(np.stack([(columns - cx) / fx, (rows - cy) / fy], axis=-1), DISTORTION)
    source = seen * [fx, fy] + [cx, cy]
    inside = np.all((source > 0) & (source < np.array(SIZE) - 1), axis=-1)
    clear = inside & np.all(np.abs(source % 1 - 0.5) > 0.01, axis=-1)  # no tie between two pixels
    assert clear.mean() > 0.8
    np.testing.assert_array_equal(taken[..., :2][clear], np.rint(source)[clear])


def test_in_place_returns_the_same_set_and_changes_it_once(lens_views):
    images = distorted_set(lens_views)
    copy = vision.undistort_images(images)
    assert copy is not images
    np.testing.assert_array_equal(images.numpy()[0, ..., 0], lens_views[0][0])

    same = vision.undistort_images(images, in_place=True)
    assert same is images
    np.testing.assert_array_equal(images.numpy(), copy.numpy())
    # The result is seen through the same camera without distortion: undistorting it again
    # changes nothing.
    for result in (images, copy):
        np.testing.assert_array_equal(result.components.camera_calibration.distortion, np.zeros(5))
        np.testing.assert_array_equal(result.components.camera_calibration.intrinsic_matrix, INTRINSIC)
    again = vision.undistort_images(copy)
    np.testing.assert_array_equal(again.numpy(), copy.numpy())


def test_ctrl_c_leaves_images_undistorted_in_place_as_they_were(lens_views, stopped_at_every_check):
    images = distorted_set(lens_views)
    expected = vision.undistort_images(images)
    calibration = images.components.camera_calibration
    before = [images.numpy().tobytes(), calibration.distortion.tobytes()]

    def unchanged():
        assert [images.numpy().tobytes(), calibration.distortion.tobytes()] == before

    assert stopped_at_every_check(lambda: vision.undistort_images(images, in_place=True), unchanged) is images
    np.testing.assert_array_equal(images.numpy(), expected.numpy())


def test_colour_and_sixteen_bit_images_undistort_like_the_grey_image(lens_views):
    distorted = lens_views[0][0]
    grey = vision.undistort_images(distorted_set(lens_views)).numpy()[0, ..., 0].astype(np.int64)

    def undistorted(array):
        images = tervalon.SharedImageSet(array)
        images.components.add(calibration())
        result = vision.undistort_images(images).numpy()[0]
        assert result.dtype == array.dtype
        return result

    colour = undistorted(np.stack([distorted, 255 - distorted, distorted // 2], axis=2))
    assert colour.shape == distorted.shape + (3,)
    np.testing.assert_array_equal(colour[..., 0], grey)
    # Each channel on its own: the inverted one inverts the grey result where the lens sees the print.
    np.testing.assert_allclose(inner(colour[..., 1]), 255 - inner(grey), atol=1)
    # Sixteen bits are resampled in their own range, not through eight: at most the grey
    # image's rounding apart.
    deep = undistorted(distorted.astype(np.uint16) * 200)[..., 0].astype(np.int64)
    assert np.abs(deep - 200 * grey).max() <= 200
    assert np.count_nonzero(deep % 200) > 1000


@pytest.mark.parametrize("make, error, message", [
    (lambda v: tervalon.SharedImageSet(v[0]), ValueError, "Algorithm does not support input data"),
    (lambda v: None, ValueError, "Algorithm does not support input data"),
])
def test_undistortion_refuses_images_without_a_camera(lens_views, make, error, message):
    with pytest.raises(error, match=message):
        vision.undistort_images(make(lens_views))


def with_entry(matrix, index, value):
    changed = matrix.copy()
    changed[index] = value
    return changed


@pytest.mark.parametrize("setup", [
    {"size": (640, 480)},
    {"mode": tervalon.InterpolationMode.AREA},
    {"mode": tervalon.InterpolationMode(42)},
    # Not camera matrices (the first, a matrix filled in without its 1, once gave a black image).
    {"intrinsic": with_entry(INTRINSIC, (2, 2), 0.0)},
    {"intrinsic": with_entry(INTRINSIC, (2, 2), 2.0)},
    {"intrinsic": with_entry(INTRINSIC, (2, 0), 0.001)},
    {"intrinsic": with_entry(INTRINSIC, (1, 0), 5.0)},
], ids=["calibrated-size", "area", "unknown-mode", "no-one", "scaled", "projective", "lower-triangle"])
def test_undistortion_run_fails_and_leaves_the_images(lens_views, setup):
    images = tervalon.SharedImageSet(lens_views[0])
    images.components.add(calibration(size=setup.get("size", SIZE), intrinsic=setup.get("intrinsic", INTRINSIC)))
    with pytest.raises(tervalon.AlgorithmExecutionError, match="Algorithm returned with error status: 2"):
        vision.undistort_images(images, setup.get("mode", tervalon.InterpolationMode.LINEAR), in_place=True)
    np.testing.assert_array_equal(images.numpy()[0, ..., 0], lens_views[0][0])
    np.testing.assert_array_equal(images.components.camera_calibration.distortion, DISTORTION)


def test_undistortion_refuses_none_as_interpolation_mode(lens_views):
    with pytest.raises(TypeError):
        vision.undistort_images(distorted_set(lens_views), None)


# --- sharpness -----------------------------------------------------------------------------


def gaussian_blur(image, sigma):
    if sigma == 0:
        return image.astype(np.float64)
    radius = int(np.ceil(3 * sigma))
    x = np.arange(-radius, radius + 1)
    kernel = np.exp(-x * x / (2 * sigma * sigma))
    kernel /= kernel.sum()
    padded = np.pad(image.astype(np.float64), radius, mode="reflect")
    rows = np.apply_along_axis(lambda r: np.convolve(r, kernel, mode="valid"), 1, padded)
    return np.apply_along_axis(lambda c: np.convolve(c, kernel, mode="valid"), 0, rows)


@pytest.fixture(scope="module")
def texture():
    rng = np.random.default_rng(3)
    coarse = rng.integers(0, 256, (30, 40)).astype(np.float64)
    return np.kron(coarse, np.ones((4, 4)))


def test_blur_coefficient_rises_with_blur(texture):
    series = np.stack([np.clip(np.rint(gaussian_blur(texture, s)), 0, 255).astype(np.uint8)
                       for s in (0, 0.7, 1.5, 3, 6)])
    coefficients = vision.estimate_image_sharpness(tervalon.SharedImageSet(series))
    assert len(coefficients) == 5
    assert all(0 <= c <= 1 for c in coefficients)
    assert coefficients == sorted(coefficients)
    assert coefficients[0] < 0.2 and coefficients[-1] > 0.6


def test_flat_image_rates_as_fully_blurred(texture):
    flat = np.full((40, 50), 77, np.uint8)
    assert vision.estimate_image_sharpness(tervalon.SharedImageSet(flat)) == [1.0]


@pytest.fixture(scope="module")
def sharp_and_blurred(texture):
    """Two 8-bit images of one texture, one sharp and one blurred, so that each channel that
    holds one of them alone rates differently from their mean."""
    return texture.astype(np.uint8), np.clip(np.rint(gaussian_blur(texture, 3)), 0, 255).astype(np.uint8)


def as_colour(sharp, blurred, alpha=None):
    planes = [sharp, blurred, np.full_like(sharp, 40)] + ([] if alpha is None else [alpha])
    return np.stack(planes, axis=2)


@pytest.mark.parametrize("make, grey", [
    # The colour channels count by their mean; a constant channel only scales the differences.
    (lambda s, b: as_colour(s, b), lambda s, b: (s.astype(np.float32) + b) / 2),
    # Alpha is no intensity: a noisy alpha changes nothing.
    (lambda s, b: as_colour(s, b, np.random.default_rng(5).integers(0, 256, s.shape, np.uint8)),
     lambda s, b: (s.astype(np.float32) + b) / 2),
    # 16 bits rate like the same picture in 8 bits.
    (lambda s, b: s.astype(np.uint16) * 257, lambda s, b: s),
    (lambda s, b: b.astype(np.uint16) * 257, lambda s, b: b),
], ids=["colour", "colour-with-alpha", "16-bit-sharp", "16-bit-blurred"])
def test_colour_and_sixteen_bit_images_rate_like_their_grey_picture(sharp_and_blurred, make, grey):
    sharp, blurred = sharp_and_blurred
    expected = vision.estimate_image_sharpness(tervalon.SharedImageSet(grey(sharp, blurred)))[0]
    rated = vision.estimate_image_sharpness(tervalon.SharedImageSet(make(sharp, blurred)))[0]
    # The sharp and the blurred picture rate far apart (and their mean between them), so a
    # coefficient taken from one channel, from alpha, or from a picture clipped to 8 bits shows.
    singles = vision.estimate_image_sharpness(tervalon.SharedImageSet(np.stack([sharp, blurred])))
    assert abs(singles[0] - singles[1]) > 0.2
    assert rated == pytest.approx(expected, abs=1e-4)


@pytest.mark.parametrize("half_size", [0, -3, 60])
def test_sharpness_refuses_kernels_that_do_not_fit(texture, half_size):
    with pytest.raises(tervalon.AlgorithmExecutionError, match="error status"):
        vision.estimate_image_sharpness(tervalon.SharedImageSet(texture.astype(np.uint8)), half_size)


@pytest.mark.parametrize("value, dtype", [(np.nan, np.float32), (np.inf, np.float32), (-np.inf, np.float64)])
def test_sharpness_refuses_non_finite_pixels_naming_the_image(texture, value, dtype, facility):
    series = np.stack([texture] * 3).astype(dtype)
    series[2, 5, 7] = value
    with pytest.raises(ValueError, match=r"^image 2 holds non-finite pixels \(NaN or infinity\)$"):
        vision.estimate_image_sharpness(tervalon.SharedImageSet(series))
    assert facility.runs() == []


@pytest.mark.parametrize("scale", [1e300, 1e308, 1e-300])
def test_double_pixels_beyond_float_range_rate_like_the_picture(texture, scale):
    # Rated through float, such pixels turned infinite or zero and the image rated as flat.
    expected = vision.estimate_image_sharpness(tervalon.SharedImageSet(texture))[0]
    rated = vision.estimate_image_sharpness(tervalon.SharedImageSet(texture / 255 * scale))[0]
    assert rated == pytest.approx(expected, abs=1e-9)


# --- fiducials -----------------------------------------------------------------------------

SPOTS = [(20.3, 15.7), (61.25, 40.5), (33.8, 70.1), (90.55, 12.4)]


def spot_image(dtype=np.uint8, peak=220.0, sigma=1.6, background=10.0):
    rows, columns = np.mgrid[0:90, 0:120].astype(np.float64)
    image = np.full(rows.shape, background)
    for x, y in SPOTS:
        image += peak * np.exp(-((columns - x) ** 2 + (rows - y) ** 2) / (2 * sigma * sigma))
    return (image if np.issubdtype(dtype, np.floating) else np.rint(image)).astype(dtype)


def sorted_points(points):
    return sorted((float(p[0]), float(p[1])) for p in points)


@pytest.mark.parametrize("dtype, peak, auto", [(np.uint8, 220.0, True), (np.uint8, 220.0, False),
                                               (np.uint16, 50000.0, True), (np.float32, 0.8, False)])
def test_threshold_fiducials_land_on_the_spots(dtype, peak, auto):
    image = spot_image(dtype, peak, background=peak / 20)
    fiducials, labels = vision.extract_thresholding_fiducials(tervalon.SharedImageSet(image),
                                                              use_auto_threshold=auto, threshold=0.3)
    assert labels is None
    assert len(fiducials) == 1
    found = sorted_points(fiducials[0])
    assert len(found) == len(SPOTS)
    np.testing.assert_allclose(found, sorted(SPOTS), atol=0.1)
    assert fiducials[0][0].shape == (2,)


def test_blob_detector_and_exported_labels():
    images = tervalon.SharedImageSet(np.stack([spot_image(), np.zeros((90, 120), np.uint8)]))
    fiducials, labels = vision.extract_thresholding_fiducials(images, use_blob_detector=True, min_blob_size=3)
    np.testing.assert_allclose(sorted_points(fiducials[0]), sorted(SPOTS), atol=0.5)
    assert fiducials[1] == []
    assert labels is None

    fiducials, labels = vision.extract_thresholding_fiducials(images, threshold=0.3, export_cc_images=True)
    label_images = labels.numpy()[..., 0]
    assert label_images.shape == (2, 90, 120)
    assert sorted(np.unique(label_images[0])) == [0, 1, 2, 3, 4]
    assert not label_images[1].any()
    for k, (x, y) in enumerate(fiducials[0], start=1):
        assert label_images[0, int(round(y)), int(round(x))] == k


def test_labels_tell_apart_more_fiducials_than_sixteen_bits_hold():
    # 67600 single bright pixels: a speckled frame with the smallest blob size.
    image = np.zeros((520, 520), np.uint8)
    image[::2, ::2] = 255
    (fiducials,), labels = vision.extract_thresholding_fiducials(tervalon.SharedImageSet(image), min_blob_size=1,
                                                                 export_cc_images=True)
    assert len(fiducials) == 67600
    label_image = labels.numpy()[0, ..., 0]
    at = np.rint(np.array(fiducials).reshape(-1, 2)).astype(int)
    np.testing.assert_array_equal(label_image[at[:, 1], at[:, 0]], np.arange(1, len(fiducials) + 1))
    assert np.count_nonzero(label_image) == len(fiducials)


def test_small_blobs_are_dropped():
    image = spot_image(sigma=0.4)
    fiducials, _ = vision.extract_thresholding_fiducials(tervalon.SharedImageSet(image), threshold=0.3,
                                                         min_blob_size=6)
    assert fiducials == [[]]


@pytest.mark.parametrize("value, dtype, auto", [(np.inf, np.float32, True), (np.inf, np.float64, False),
                                                (np.nan, np.float32, True), (-np.inf, np.float32, False)])
def test_fiducials_refuse_non_finite_pixels_naming_the_image(value, dtype, auto, facility):
    # An infinite pixel raised the automatic threshold past every spot, or gave its spot a
    # NaN centre, and the run reported success.
    series = np.stack([spot_image(dtype, 0.8)] * 2)
    series[1, 16, 20] = value
    with pytest.raises(ValueError, match=r"^image 1 holds non-finite pixels \(NaN or infinity\)$"):
        vision.extract_thresholding_fiducials(tervalon.SharedImageSet(series), use_auto_threshold=auto)
    assert facility.runs() == []


PLATEAUS = [(20, 15), (61, 40), (33, 70), (90, 12)]


def plateau_image(value, dtype):
    """Flat 3x3 squares of `value` on black: their centres whatever the threshold or scaling."""
    image = np.zeros((90, 120), dtype)
    for x, y in PLATEAUS:
        image[y - 1:y + 2, x - 1:x + 2] = value
    return image


@pytest.mark.parametrize("make, expected, keywords", [
    (lambda: spot_image(np.float64, 0.8e300, background=0.04e300), SPOTS, {"threshold": 0.3}),
    (lambda: spot_image(np.float64, 0.8e-300, background=0.04e-300), SPOTS, {"threshold": 0.3}),
    (lambda: plateau_image(1.7e308, np.float64), PLATEAUS, {"use_auto_threshold": False}),
    (lambda: plateau_image(1e10, np.float32), PLATEAUS, {"use_blob_detector": True, "min_blob_size": 3}),
    (lambda: plateau_image(1e300, np.float64), PLATEAUS, {"use_blob_detector": True, "min_blob_size": 3}),
], ids=["double-1e300", "double-1e-300", "double-max-fixed", "float-1e10-blobs",
        "double-1e300-blobs"])
def test_fiducials_of_float_pixels_far_from_one_are_found(make, expected, keywords):
    # Through float, 1e300 turned infinite and 1e-300 zero (no spot, or NaN centres), and
    # near the double maximum the weighted sums overflowed (NaN centres); the
    # blob detector's scaling to 8 bits wrapped values past the int range to black.
    fiducials, _ = vision.extract_thresholding_fiducials(tervalon.SharedImageSet(make()), **keywords)
    found = sorted_points(fiducials[0])
    assert len(found) == len(expected)
    np.testing.assert_allclose(found, sorted(expected), atol=0.1)


@pytest.mark.parametrize("keywords", [{"threshold": 1.5}, {"threshold": -0.1}, {"threshold": float("nan")},
                                      {"min_blob_size": -1}])
def test_fiducial_settings_out_of_range_fail(keywords):
    with pytest.raises(tervalon.AlgorithmExecutionError, match="error status"):
        vision.extract_thresholding_fiducials(tervalon.SharedImageSet(spot_image()), **keywords)


def test_a_run_without_per_image_entries_is_refused(facility):
    facility.script_next_run(0)
    with pytest.raises(tervalon.AlgorithmExecutionError, match=r"^Could not extract fiducials\.$"):
        vision.extract_thresholding_fiducials(tervalon.SharedImageSet(spot_image()))


def test_fiducial_flags_are_keyword_only():
    with pytest.raises(TypeError):
        vision.extract_thresholding_fiducials(tervalon.SharedImageSet(spot_image()), True)
