"""The features submodule: its classes and their text forms, and the detection pipeline run
on a textured scene warped by a known homography, whose matches are judged against it."""

import gc
import math

import numpy as np
import pytest

import tervalon
from tervalon.vision import features
from rendering import sample_bilinear

WIDTH, HEIGHT = 480, 360
# A match is correct when the known homography maps its source within this many pixels of
# its target.
TOLERANCE_PX = 3.0


# --------------------------------------------------------------------------- scene
def textured_scene(seed=7):
    """(HEIGHT, WIDTH) float image of overlapping flat rectangles and discs: corners and blobs
    at many scales."""
    rng = np.random.default_rng(seed)
    image = np.full((HEIGHT, WIDTH), 128.0)
    for _ in range(400):
        x0, y0, r = rng.uniform(0, WIDTH), rng.uniform(0, HEIGHT), rng.uniform(3, 25)
        x1, x2 = int(max(0, x0 - r)), int(min(WIDTH, x0 + r + 1))
        y1, y2 = int(max(0, y0 - r)), int(min(HEIGHT, y0 + r + 1))
        yy, xx = np.mgrid[y1:y2, x1:x2]
        if rng.random() < 0.5:
            inside = (np.abs(xx - x0) < r) & (np.abs(yy - y0) < r * 0.6)
        else:
            inside = (xx - x0) ** 2 + (yy - y0) ** 2 < r * r
        image[y1:y2, x1:x2][inside] = rng.uniform(0, 255)
    return image


def homography(angle_deg=0.0, scale=1.0, shift=(0.0, 0.0), perspective=(0.0, 0.0)):
    """Target from source: rotation and scale about the image centre, mild perspective, shift."""
    a = math.radians(angle_deg)
    centre = np.array([[1, 0, WIDTH / 2], [0, 1, HEIGHT / 2], [0, 0, 1]])
    turn = np.array([[scale * math.cos(a), -scale * math.sin(a), 0],
                     [scale * math.sin(a), scale * math.cos(a), 0],
                     [perspective[0], perspective[1], 1]])
    move = np.array([[1, 0, shift[0]], [0, 1, shift[1]], [0, 0, 1]])
    return move @ centre @ turn @ np.linalg.inv(centre)


def warp(image, target_from_source, noise, seed):
    yy, xx = np.mgrid[0:HEIGHT, 0:WIDTH].astype(np.float64)
    source = np.stack([xx, yy, np.ones_like(xx)], -1) @ np.linalg.inv(target_from_source).T
    warped = sample_bilinear(np.pad(image, 1, constant_values=128), source[..., 0] / source[..., 2],
                             source[..., 1] / source[..., 2], 128)
    warped += np.random.default_rng(seed).normal(0.0, noise, warped.shape)
    return np.clip(np.rint(warped), 0, 255).astype(np.uint8)


class Pair:
    def __init__(self, target_from_source):
        source = textured_scene()
        self.H = target_from_source
        self.pixels = np.stack([np.clip(np.rint(source), 0, 255).astype(np.uint8),
                                warp(source, target_from_source, noise=2.0, seed=1)])

    def images(self):
        return tervalon.SharedImageSet(self.pixels)

    def mapped(self, points):
        p = np.c_[points, np.ones(len(points))] @ self.H.T
        return p[:, :2] / p[:, 2:]

    def errors(self, matches, keypoints):
        source = np.array([keypoints[0][m.sourceIndex].location for m in matches]).reshape(-1, 2)
        target = np.array([keypoints[1][m.targetIndex].location for m in matches]).reshape(-1, 2)
        return np.linalg.norm(self.mapped(source) - target, axis=1)

    def precision(self, matches, keypoints):
        return float(np.mean(self.errors(matches, keypoints) < TOLERANCE_PX))


@pytest.fixture(scope="module")
def pair():
    """Rotation by 20 degrees, scale 1.1, mild perspective and noise."""
    return Pair(homography(20.0, 1.1, (8.0, -5.0), (2e-4, -1e-4)))


@pytest.fixture(scope="module")
def shifted_pair():
    """A small motion, as between two frames of a video."""
    return Pair(homography(2.0, 1.0, (6.0, 4.0)))


def locations(keypoints):
    return np.array([k.location for k in keypoints]).reshape(-1, 2)


# --------------------------------------------------------------------------- frame
def test_submodule_and_class_hierarchy():
    import importlib
    assert importlib.import_module("tervalon.vision.features") is tervalon.vision.features
    assert features.__doc__ is None
    assert issubclass(features.ORB, features.DetectorWithAdaptiveThreshold)
    assert issubclass(features.SIFT, features.DetectorType)
    assert issubclass(features.ShiTomasi, features.DetectorType)
    assert not issubclass(features.ShiTomasi, features.DetectorWithAdaptiveThreshold)
    assert not issubclass(features.RIDE, features.DetectorWithAdaptiveThreshold)
    for root in ("NMSSampler", "Matcher", "MatchPruner", "Keypoint", "FeatureMatch", "Detection", "DetectorType"):
        assert [b.__name__ for b in getattr(features, root).__bases__] == ["pybind11_object"], root
    for pruner in ("HomographyMatchPruner", "FundamentalMatrixMatchPruner", "AutomaticMatchPruner",
                   "MatchScorePruner", "GMSPruner"):
        assert issubclass(getattr(features, pruner), features.MatchPruner)
    assert not issubclass(features.Detection, tervalon.Algorithm)


@pytest.mark.parametrize("name", ["Keypoint", "FeatureMatch", "DetectorType", "DetectorWithAdaptiveThreshold",
                                  "Matcher", "MatchPruner"])
def test_classes_without_constructor(name):
    with pytest.raises(TypeError):
        getattr(features, name)()


# --------------------------------------------------------------------------- parameter classes
def signature_defaults(cls):
    """Keyword defaults as the signature text of __init__ shows them."""
    text = cls.__init__.__doc__.splitlines()[0]
    defaults = {}
    for part in text[text.index("(") + 1:text.rindex(")")].split(", ")[1:]:
        name, _, default = part.partition(" = ")
        defaults[name.split(":")[0]] = default
    return defaults


@pytest.mark.parametrize("cls, keyword_to_property", [
    (features.ORB, {"adapt_threshold": "iteratively_adapt_threshold", "cell_size": "grid_cell_size",
                    "min_threshold": "minimum_threshold"}),
    (features.SIFT, {"adapt_threshold": "iteratively_adapt_threshold", "cell_size": "grid_cell_size",
                     "min_threshold": "minimum_threshold"}),
    (features.ShiTomasi, {"free_param": "k"}),
    (features.RIDE, {}),
    (features.NMSSampler, {}),
    (features.BruteForceMatcher, {}),
    (features.GridBasedMatcher, {}),
    (features.HomographyMatchPruner, {}),
    (features.FundamentalMatrixMatchPruner, {}),
    (features.AutomaticMatchPruner, {}),
    (features.MatchScorePruner, {}),
    (features.GMSPruner, {"considerRotation": "consider_rotation", "considerScale": "consider_scale",
                          "thresholdFactor": "threshold_factor"}),
])
def test_defaults_are_shown_and_held(cls, keyword_to_property):
    shown = signature_defaults(cls)
    assert shown
    made = cls()
    for keyword, text in shown.items():
        value = getattr(made, keyword_to_property.get(keyword, keyword))
        if isinstance(value, features.MatcherNorm):
            assert text == f"<MatcherNorm.{value.name}: {value.value}>"
        else:
            assert text == repr(value), keyword


@pytest.mark.parametrize("cls, keyword, prop, value", [
    (features.ORB, "adapt_threshold", "iteratively_adapt_threshold", True),
    (features.ORB, "cell_size", "grid_cell_size", 40),
    (features.SIFT, "min_threshold", "minimum_threshold", 0.01),
    (features.SIFT, "threshold_step", "threshold_step", 0.002),
    (features.ShiTomasi, "free_param", "k", 0.06),
    (features.GMSPruner, "thresholdFactor", "threshold_factor", 4),
    (features.MatchScorePruner, "max_number_of_matches", "max_number_of_matches", -3),
    (features.HomographyMatchPruner, "inlier_threshold", "inlier_threshold", -1.0),
])
def test_keywords_reach_their_properties_unvalidated(cls, keyword, prop, value):
    assert getattr(cls(**{keyword: value}), prop) == value


def test_keyword_and_property_spellings_are_distinct():
    with pytest.raises(TypeError):
        features.ShiTomasi(k=0.1)
    assert not hasattr(features.ShiTomasi(), "free_param")
    with pytest.raises(TypeError):
        features.GMSPruner(consider_rotation=True)
    ride = features.RIDE(1000, True)
    assert (ride.max_features, ride.rotation_invariantize) == (1000, True)


def test_property_conversions():
    orb = features.ORB()
    with pytest.raises(TypeError):
        orb.max_features = 2.5
    with pytest.raises(TypeError):
        orb.max_features = 2 ** 31
    orb.scale_factor = 3
    assert orb.scale_factor == 3.0 and isinstance(orb.scale_factor, float)
    with pytest.raises(AttributeError):
        orb.name = "other"
    sampler = features.NMSSampler(radius=7)
    assert sampler.radius == 7.0
    sampler.radius = float("nan")
    assert math.isnan(sampler.radius)


@pytest.mark.parametrize("made, text", [
    (features.ORB(max_features=500, scale_factor=2.0, num_levels=8), "ORB(max_features=500, scale_factor=2, num_levels=8)"),
    (features.ORB(scale_factor=1234567.0), "ORB(max_features=1000, scale_factor=1.23457e+06, num_levels=8)"),
    (features.ORB(scale_factor=1e-5), "ORB(max_features=1000, scale_factor=1e-05, num_levels=8)"),
    (features.SIFT(num_features=10, edge_threshold=12.5, sigma=2), "SIFT(num_features=10, edge_threshold=12.5, sigma=2)"),
    (features.ShiTomasi(num_features=5, quality_level=0.25, min_dist=3), "ShiTomasi(num_features=5, quality=0.25, min_dist=3)"),
    (features.RIDE(max_features=9, rotation_invariantize=True), "RIDE(max_features=9, invariantize=true)"),
    (features.NMSSampler(radius=5), "NMS(radius=5)"),
    (features.BruteForceMatcher(cross_check=True, ratio_threshold=0.75), "BruteForceMatcher(cross_check=true, ratio_threshold=0.75)"),
    (features.GridBasedMatcher(window_size=7, check_orientation=False), "(window_size=7, check_orientation=false)"),
    (features.HomographyMatchPruner(inlier_threshold=2.5), "(inlier_threshold=2.5)"),
    (features.AutomaticMatchPruner(inlier_threshold=0.1), "(inlier_threshold=0.1)"),
    (features.MatchScorePruner(use_max_number_of_matches=True, use_match_score_threshold=False),
     "(use_max_number_of_matches=true, use_score_threshold=false)"),
    (features.GMSPruner(considerRotation=False, considerScale=True, thresholdFactor=6),
     "(consider_rotation=false, consider_scale=true, factor=6)"),
])
def test_text_representations(made, text):
    assert repr(made).endswith(text)
    if hasattr(made, "name") and not isinstance(made, features.BruteForceMatcher):
        assert repr(made).startswith(made.name + "(")


def test_docstrings():
    assert "\nImplementing the ORB (*oriented BRIEF*) keypoint detector and descriptor extractor.\n" in \
        features.ORB.__init__.__doc__
    assert "fast_threshold: threshold value of the FAST descriptor detection." in features.ORB.__init__.__doc__
    assert "free_param: Free parameter of the Harris detector." in features.ShiTomasi.__init__.__doc__
    assert features.ShiTomasi.k.__doc__ == "Free parameter of the Harris detector."
    assert features.DetectorWithAdaptiveThreshold.__doc__.startswith("Feature detection which has a functionality")
    assert ("\nFeatures are first sorted by their response. Then for every feature point it is checked whether there "
            "are\nother features") in features.NMSSampler.__init__.__doc__
    assert "\nFinds the keypoints across all images, and sample them," in features.Detection.extract_keypoints.__doc__
    assert features.MatchPruner.__doc__.startswith("The pruning model removes correspondences")
    assert "Gms: Grid-based motion statistics" in features.GMSPruner.__init__.__doc__


def test_matcher_norm():
    norm = features.MatcherNorm
    assert [m.value for m in (norm.L1, norm.L2, norm.HAMMING, norm.HAMMING2, norm.DOT_PRODUCT)] == [0, 1, 2, 3, 4]
    assert not hasattr(features, "L2")
    assert norm.L2 != 1 and norm(1) == norm.L2
    assert features.BruteForceMatcher(norm=norm.DOT_PRODUCT).norm == norm.DOT_PRODUCT


def test_grid_matcher_refuses_dot_product():
    message = "GridBasedMatcher does not support 'DotProduct' norm"
    with pytest.raises(ValueError, match=message):
        features.GridBasedMatcher(norm=features.MatcherNorm.DOT_PRODUCT)
    grid = features.GridBasedMatcher(norm=features.MatcherNorm.HAMMING2)
    with pytest.raises(ValueError, match=message):
        grid.norm = features.MatcherNorm.DOT_PRODUCT
    assert grid.norm == features.MatcherNorm.HAMMING2


# --------------------------------------------------------------------------- records
@pytest.fixture(scope="module")
def one_keypoint_and_match(pair):
    detection = features.Detection(pair.images())
    keypoints = detection.extract_keypoints()
    return keypoints[0][0], detection.detect_matches(0, 1)[0]


@pytest.mark.parametrize("scale, angle, response, text", [
    (1, -1.0, 0.0, "Keypoint: [(10, 20)]"),
    (2, 45.5, 0.25, "Keypoint: [(10, 20), s:2, a:45.5, r:0.25]"),
    (0, math.nextafter(-1.0, 0.0), 1e-17, "Keypoint: [(10, 20), s:0]"),
    (-1, -0.999, -0.5, "Keypoint: [(10, 20), s:-1, a:-0.999, r:-0.5]"),
    (1, float("nan"), float("nan"), "Keypoint: [(10, 20)]"),
])
def test_keypoint_text(one_keypoint_and_match, scale, angle, response, text):
    keypoint, _ = one_keypoint_and_match
    keypoint.location = (10, 20)
    keypoint.scale, keypoint.angle, keypoint.response = scale, angle, response
    assert str(keypoint) == text
    assert repr(keypoint) == "Keypoint(location=(10,20))"


def test_keypoint_location_is_a_read_only_copy(one_keypoint_and_match):
    keypoint, _ = one_keypoint_and_match
    keypoint.location = np.array([12.5, 40.0])
    location = keypoint.location
    assert location.dtype == np.float64 and location.shape == (2,) and not location.flags.writeable
    with pytest.raises(ValueError, match="read-only"):
        location[0] = 1.0
    assert repr(keypoint) == "Keypoint(location=(12.5,40))"
    keypoint.location = (3, 4)
    assert location.tolist() == [12.5, 40.0]  # an earlier read is a copy, not a view
    with pytest.raises(TypeError):
        keypoint.location = [1.0, 2.0, 3.0]
    with pytest.raises(TypeError):
        keypoint.scale = "large"


def test_feature_match_text(one_keypoint_and_match):
    _, match = one_keypoint_and_match
    match.sourceIndex, match.targetIndex, match.score = 3, 17, 0.5
    assert repr(match) == str(match) == "FeatureMatch(src=3, trg=17)"


# --------------------------------------------------------------------------- detection pipeline
def test_detection_refuses_bad_construction():
    images = tervalon.SharedImageSet(np.zeros((2, 40, 50), np.uint8))
    with pytest.raises(ValueError, match="Algorithm does not support input data"):
        features.Detection(tervalon.SharedImageSet(np.zeros((1, 40, 50), np.float32)))
    with pytest.raises(ValueError, match="Algorithm does not support input data"):
        features.Detection(tervalon.SharedImageSet())
    with pytest.raises(ValueError, match="Algorithm does not support input data"):
        features.Detection(None)
    with pytest.raises(ValueError, match="detector_type"):
        features.Detection(images, detector_type=None)
    with pytest.raises(ValueError, match="matcher"):
        features.Detection(images, matcher=None)
    with pytest.raises(TypeError):
        features.Detection(images, sampler=features.ORB())


def test_detect_matches_order_of_checks(pair):
    detection = features.Detection(pair.images())
    with pytest.raises(tervalon.AlgorithmExecutionError,
                       match=r"keypoints are not extracted yet\. Please run 'extract_keypoints'"):
        detection.detect_matches(0, 0)
    detection.extract_keypoints()
    for src, dst in [(-1, 0), (0, 2)]:
        with pytest.raises(IndexError) as raised:
            detection.detect_matches(src, dst)
        assert str(raised.value) == f"specified index values ({src}, {dst}) are incorrect, possible ranges [0, 1]"
    assert detection.detect_matches(1, 1)


def test_detection_keeps_its_image_set_alive(pair):
    images = pair.images()
    detection = features.Detection(images)
    del images
    gc.collect()
    keypoints = detection.extract_keypoints()
    assert len(keypoints) == 2 and len(detection.detect_matches(0, 1)) > 50


@pytest.mark.parametrize("settings", [
    {},
    {"max_features": 1385, "scale_factor": 1.1, "num_levels": 5, "edge_threshold": 15, "wta_k": 3, "score_type": 1,
     "fast_threshold": 10},
    {"max_features": 100, "scale_factor": 2.0, "num_levels": 3, "edge_threshold": 0, "first_level": 1,
     "patch_size": 2, "fast_threshold": 0},
], ids=["defaults", "fast-score-levels-of-1.1", "enlarged-first-level"])
def test_orb_keypoints_are_those_of_opencvs_orb(pair, settings):
    cv2 = pytest.importorskip("cv2")
    found = features.Detection(pair.images(), features.ORB(**settings)).extract_keypoints()
    s = {"max_features": 1000, "scale_factor": 1.2, "num_levels": 8, "edge_threshold": 31, "first_level": 0,
         "wta_k": 2, "score_type": 0, "patch_size": 31, "fast_threshold": 20, **settings}
    orb = cv2.ORB_create(s["max_features"], s["scale_factor"], s["num_levels"], s["edge_threshold"], s["first_level"],
                         s["wta_k"], s["score_type"], s["patch_size"], s["fast_threshold"])
    for pixels, ours in zip(pair.pixels, found):
        # Strongest first; sorted() keeps OpenCV's order among equally strong keypoints.
        theirs = sorted(orb.detect(pixels, None), key=lambda k: -k.response)
        assert len(ours) == len(theirs) > 0
        assert [(*k.location.tolist(), k.scale, k.angle, k.response) for k in ours] == \
            [(*np.float32(k.pt).tolist(), max(1, math.floor(k.size + 0.5)), np.float32(k.angle).item(),
              np.float32(k.response).item()) for k in theirs]


def test_each_image_of_a_set_gets_its_own_keypoints_in_order(pair):
    # The lists are made while other images are still searched: each must land at its image.
    frames = np.stack([np.roll(pair.pixels[k % 2], 7 * k, axis=k % 2) for k in range(10)])
    found = features.Detection(tervalon.SharedImageSet(frames), features.ORB(max_features=300)).extract_keypoints()
    assert len(found) == len(frames)
    for frame, keypoints in zip(frames, found):
        (alone,) = features.Detection(tervalon.SharedImageSet(frame[None]), features.ORB(max_features=300)).extract_keypoints()
        assert len(keypoints) > 100
        assert [(k.location.tolist(), k.scale, k.angle, k.response) for k in keypoints] == \
            [(k.location.tolist(), k.scale, k.angle, k.response) for k in alone]


def test_python_code_run_while_the_lists_are_made_cannot_change_the_run(pair):
    # Making the lists lets the garbage collector run Python code while other images are still
    # searched: here it grows the set (moving its storage) and extracts again on the same
    # detection. Each run keeps the images it started with and hands its keypoints to its own
    # lists; an added image is the same image as the one `size` places before it.
    frames = np.stack([np.roll(pair.pixels[k % 2, :120, :160], 5 * k, axis=k % 2) for k in range(12)])
    images = tervalon.SharedImageSet(frames)
    detection = features.Detection(images, features.ORB(max_features=100))
    expected = [locations(k).tolist() for k in detection.extract_keypoints()]
    nested = []

    def meddle(phase, info):
        if phase == "start" and len(nested) < 3:
            for k in range(len(images)):
                images.add(images[k])
            nested.append(detection.extract_keypoints())

    gc.collect()
    threshold = gc.get_threshold()
    gc.callbacks.append(meddle)
    gc.set_threshold(1)
    try:
        found = detection.extract_keypoints()
    finally:
        gc.set_threshold(*threshold)
        gc.callbacks.remove(meddle)
    assert len(nested) == 3 and len(found) >= len(frames)
    for keypoints in [found] + nested:
        assert [locations(k).tolist() for k in keypoints] == [expected[i % 12] for i in range(len(keypoints))]


def test_a_run_the_facility_stands_in_for_returns_the_keypoints_the_detection_holds(pair, facility):
    detection = features.Detection(pair.images())
    real = detection.extract_keypoints()
    facility.script_next_run(0)
    scripted = detection.extract_keypoints()
    assert [locations(k).tolist() for k in scripted] == [locations(k).tolist() for k in real]


def test_failed_extraction_leaves_no_stale_keypoints(pair, facility):
    images = pair.images()
    detection = features.Detection(images)
    assert detection.extract_keypoints()
    images.add(np.zeros((HEIGHT, WIDTH), np.float32))  # an image the detectors cannot read
    facility.capture_log(True)
    with pytest.raises(tervalon.AlgorithmExecutionError, match="Algorithm returned with error status: 1"):
        detection.extract_keypoints()
    assert any("image 2" in text for _, text in facility.captured_log())
    with pytest.raises(tervalon.AlgorithmExecutionError, match="keypoints are not extracted yet"):
        detection.detect_matches(0, 1)


def test_configuration_comes_from_the_components(pair, facility):
    orb = features.ORB(max_features=300)
    detection = features.Detection(pair.images(), orb, features.NMSSampler(radius=4), pruner=features.GMSPruner())
    orb.max_features = 50  # too late: the pipeline has read its detector
    detection.extract_keypoints()
    configuration = facility.runs()[-1]["configuration"]
    assert (configuration["detector"], configuration["sampler"], configuration["pruner"]) == ("ORB", "NMS", "GMS")
    assert configuration["ORB Detector Parameters"]["maxFeatures"] == 300
    assert configuration["Sampler Parameters"]["radius"] == 4.0

    features.Detection(pair.images()).extract_keypoints()
    configuration = facility.runs()[-1]["configuration"]
    assert (configuration["sampler"], configuration["pruner"]) == ("Identity", "None")
    assert "Pruner Parameters" not in configuration


@pytest.mark.parametrize("level, dump, match_lines", [(1, True, 2), (2, False, 2), (3, False, 0)])
def test_log_messages(pair, facility, restore_log_level, level, dump, match_lines):
    tervalon.set_log_level(level)
    facility.capture_log(True)
    detection = features.Detection(pair.images(), pruner=features.HomographyMatchPruner())
    detection.extract_keypoints()
    matches = detection.detect_matches(0, 1)
    texts = [text for _, text in facility.captured_log()]
    assert any(t.startswith("Feature detection configuration:\n") for t in texts) == dump
    lines = [t for t in texts if t.startswith("Matched ") or t.endswith(" matches after pruning")]
    assert len(lines) == match_lines
    if match_lines:
        assert lines[1] == f"{len(matches)} matches after pruning"
        assert lines[0].endswith(" features between image 0 and 1")


# --------------------------------------------------------------------------- real work
@pytest.mark.parametrize("detector, min_repeat", [
    (features.ORB(), 0.5),
    (features.ORB(adapt_threshold=True, cell_size=60, min_threshold=5, threshold_step=5), 0.5),
    (features.SIFT(), 0.5),
    (features.SIFT(adapt_threshold=True, cell_size=80), 0.5),
    (features.ShiTomasi(), 0.5),
], ids=["orb", "orb-adaptive", "sift", "sift-adaptive", "shi-tomasi"])
def test_detectors_repeat_under_the_warp(pair, detector, min_repeat):
    keypoints = features.Detection(pair.images(), detector).extract_keypoints()
    source, target = locations(keypoints[0]), locations(keypoints[1])
    assert len(source) > 200 and len(target) > 200
    mapped = pair.mapped(source)
    inside = (mapped[:, 0] > 5) & (mapped[:, 0] < WIDTH - 5) & (mapped[:, 1] > 5) & (mapped[:, 1] < HEIGHT - 5)
    nearest = np.min(np.linalg.norm(mapped[inside][:, None] - target[None], axis=2), axis=1)
    assert np.mean(nearest < TOLERANCE_PX) >= min_repeat
    responses = [k.response for k in keypoints[0]]
    assert responses == sorted(responses, reverse=True)


def test_adaptive_threshold_fills_the_grid():
    # A strong pattern on the left half and a faint one on the right: at the default
    # threshold only the left half has keypoints; lowering it per cell reaches the right.
    scene = textured_scene(seed=3)
    faint = np.clip(128 + (scene - 128) * np.r_[np.ones(WIDTH // 2), np.full(WIDTH // 2, 0.08)], 0, 255)
    images = tervalon.SharedImageSet(np.rint(faint).astype(np.uint8)[None])
    plain = locations(features.Detection(images, features.ORB(fast_threshold=40)).extract_keypoints()[0])
    adaptive = locations(features.Detection(images, features.ORB(
        fast_threshold=40, adapt_threshold=True, cell_size=60, min_threshold=2, threshold_step=4)).extract_keypoints()[0])
    right = WIDTH // 2 + 40
    assert np.sum(plain[:, 0] > right) == 0
    assert np.sum(adaptive[:, 0] > right) >= 4


def test_shi_tomasi_distance_beyond_the_image_keeps_one_corner(pair):
    keypoints = features.Detection(pair.images(), features.ShiTomasi(min_dist=1e300)).extract_keypoints()
    assert [len(k) for k in keypoints] == [1, 1]


def test_ride_fails_with_a_clear_reason(pair, facility):
    facility.capture_log(True)
    detection = features.Detection(pair.images(), features.RIDE())
    with pytest.raises(tervalon.AlgorithmExecutionError, match="error status"):
        detection.extract_keypoints()
    assert any("model weights" in text for _, text in facility.captured_log())


@pytest.mark.parametrize("detector, matcher, pruner, min_matches", [
    (features.ORB(), features.BruteForceMatcher(), features.HomographyMatchPruner(2.0), 200),
    (features.SIFT(), features.BruteForceMatcher(features.MatcherNorm.DOT_PRODUCT), features.AutomaticMatchPruner(), 150),
    (features.SIFT(), features.BruteForceMatcher(features.MatcherNorm.L2), features.HomographyMatchPruner(), 150),
    (features.SIFT(), features.BruteForceMatcher(features.MatcherNorm.L1, cross_check=False), features.AutomaticMatchPruner(), 150),
    (features.SIFT(), features.BruteForceMatcher(features.MatcherNorm.DOT_PRODUCT, cross_check=False), None, 150),
    (features.ShiTomasi(), features.BruteForceMatcher(), features.HomographyMatchPruner(), 200),
], ids=["orb-homography", "sift-dot-automatic", "sift-homography", "sift-l1-automatic", "sift-ratio",
        "shi-tomasi-homography"])
def test_matched_pairs_follow_the_homography(pair, detector, matcher, pruner, min_matches):
    detection = features.Detection(pair.images(), detector, matcher=matcher, pruner=pruner)
    keypoints = detection.extract_keypoints()
    matches = detection.detect_matches(0, 1)
    assert len(matches) >= min_matches
    required = 0.95 if pruner is None else 0.99  # the ratio test alone is not a geometric check
    assert pair.precision(matches, keypoints) >= required


# A planar scene is the degenerate case of the fundamental matrix: a wrong match that falls
# on its epipolar line survives, so that model is held to a looser bound. Without rotation,
# GMS keeps fewer of the matches of this rotated pair.
@pytest.mark.parametrize("pruner, max_gross, min_kept", [
    (features.FundamentalMatrixMatchPruner(), 0.05, 100),
    (features.GMSPruner(), 0.01, 60),
    (features.GMSPruner(considerRotation=True, considerScale=True), 0.01, 100),
])
def test_other_pruners_remove_gross_errors(pair, pruner, max_gross, min_kept):
    detection = features.Detection(pair.images(), features.SIFT(), matcher=features.BruteForceMatcher(
        features.MatcherNorm.L2, cross_check=False), pruner=pruner)
    keypoints = detection.extract_keypoints()
    raw = features.Detection(pair.images(), features.SIFT(), matcher=features.BruteForceMatcher(
        features.MatcherNorm.L2, cross_check=False))
    raw.extract_keypoints()
    raw_errors = pair.errors(raw.detect_matches(0, 1), keypoints)
    assert np.mean(raw_errors > 20) > 0.3  # many wrong candidates to remove
    errors = pair.errors(detection.detect_matches(0, 1), keypoints)
    assert len(errors) >= min_kept
    assert np.mean(errors > 20) <= max_gross


def test_grid_matcher_on_small_motion(shifted_pair):
    for grid in (features.GridBasedMatcher(window_size=20),
                 features.GridBasedMatcher(window_size=20, check_orientation=True)):
        detection = features.Detection(shifted_pair.images(), features.ORB(), matcher=grid)
        keypoints = detection.extract_keypoints()
        matches = detection.detect_matches(0, 1)
        assert len(matches) > 300
        assert shifted_pair.precision(matches, keypoints) >= 0.85
        assert len({m.targetIndex for m in matches}) == len(matches)


def test_match_score_pruner_keeps_the_best(pair):
    all_matches = features.Detection(pair.images())
    all_matches.extract_keypoints()
    scores = sorted(m.score for m in all_matches.detect_matches(0, 1))
    for pruner, expected in [
        (features.MatchScorePruner(True, 25, False, 0.0), scores[:25]),
        (features.MatchScorePruner(False, 0, True, 30.0), [s for s in scores if s <= 30.0]),
        (features.MatchScorePruner(True, 0, False, 0.0), []),
    ]:
        detection = features.Detection(pair.images(), pruner=pruner)
        detection.extract_keypoints()
        assert [m.score for m in detection.detect_matches(0, 1)] == expected


def test_sampler_keeps_strongest_and_spaces_them(pair):
    plain = features.Detection(pair.images(), features.ORB(max_features=2000)).extract_keypoints()[0]
    sampled = features.Detection(pair.images(), features.ORB(max_features=2000),
                                 features.NMSSampler(radius=12)).extract_keypoints()[0]
    points = locations(sampled)
    distances = np.linalg.norm(points[:, None] - points[None], axis=2) + np.eye(len(points)) * 1e9
    assert distances.min() >= 12 and len(sampled) < len(plain)
    assert sampled[0].response == plain[0].response
    np.testing.assert_array_equal(sampled[0].location, plain[0].location)


def test_results_are_reproducible(pair):
    def run():
        detection = features.Detection(pair.images(), features.ORB(), pruner=features.AutomaticMatchPruner())
        detection.extract_keypoints()
        return [(m.sourceIndex, m.targetIndex, m.score) for m in detection.detect_matches(0, 1)]
    first = run()
    assert len(first) > 50  # two empty runs would be equal too
    assert run() == first


# --------------------------------------------------------------------------- refused settings
@pytest.mark.parametrize("detector, reason", [
    (features.ORB(num_levels=0), "num_levels"),
    (features.ORB(scale_factor=1.0), "scale_factor"),
    (features.ORB(wta_k=5), "wta_k"),
    (features.ORB(patch_size=1), "patch_size"),
    (features.ORB(patch_size=30000), "patch_size"),
    (features.ORB(edge_threshold=-5), "edge_threshold"),
    (features.ORB(edge_threshold=30000), "edge_threshold"),
    (features.ORB(max_features=-1), "max_features"),
    (features.ORB(max_features=2 ** 31 - 1), "max_features"),
    (features.ORB(first_level=8), "first_level"),
    (features.ORB(adapt_threshold=True, threshold_step=0.0), "threshold step"),
    (features.ORB(adapt_threshold=True, threshold_step=float("nan")), "threshold step"),
    (features.SIFT(adapt_threshold=True, cell_size=0), "grid cell size"),
    (features.SIFT(sigma=0.0), "sigma"),
    (features.SIFT(sigma=1e6), "sigma must lie in [1e-06, 32], got 1000000"),
    # OpenCV's Gaussian kernels came out empty and its assertion was the reason.
    (features.SIFT(sigma=1e-300), "sigma must lie in [1e-06, 32], got 1e-300"),
    (features.SIFT(num_features=-5), "num_features"),
    (features.ShiTomasi(quality_level=0.0), "quality_level"),
    (features.ShiTomasi(num_features=-1), "num_features"),
    (features.ShiTomasi(gradient_size=4), "gradient_size"),
    # Finite, but not in the single precision OpenCV computes in: no keypoint passed.
    (features.SIFT(edge_threshold=3.5e38), "edge_threshold must be positive and finite, got 3.5e+38"),
    (features.ShiTomasi(free_param=-3.5e38, use_harris_detector=True), "k must be finite, got -3.5e+38"),
])
def test_unusable_detector_settings_fail_the_run(pair, facility, detector, reason):
    facility.capture_log(True)
    with pytest.raises(tervalon.AlgorithmExecutionError, match="Algorithm returned with error status: 2"):
        features.Detection(pair.images(), detector).extract_keypoints()
    assert any(reason in text for _, text in facility.captured_log())


@pytest.mark.parametrize("setting, equivalent", [
    # FAST compares 8-bit differences, so from 255 on no corner passes; 256 wrapped around to
    # 0 in OpenCV and found every corner.
    (features.ORB(fast_threshold=256), features.ORB(fast_threshold=255)),
    (features.ORB(fast_threshold=300), features.ORB(fast_threshold=255)),
    # One cell holds the whole image; a cell size near the int range crashed the interpreter.
    (features.ORB(adapt_threshold=True, cell_size=2 ** 31 - 1), features.ORB(adapt_threshold=True, cell_size=10 ** 6)),
    (features.SIFT(adapt_threshold=True, cell_size=2 ** 31 - 1),
     features.SIFT(adapt_threshold=True, cell_size=10 ** 6)),
])
def test_settings_beyond_their_range_act_as_their_limit(pair, setting, equivalent):
    def found(detector):
        return [locations(k) for k in features.Detection(pair.images(), detector).extract_keypoints()]

    for got, expected in zip(found(setting), found(equivalent)):
        np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("detector, image, reason", [
    (features.ORB(), np.zeros((1, 200), np.uint8),
     "the 200 x 1 image is too small for num_levels 8 at scale_factor 1.2: pyramid level 7 would hold no pixels"),
    (features.ORB(num_levels=64, edge_threshold=0), textured_scene()[:100, :100].astype(np.uint8),
     "the 100 x 100 image is too small for num_levels 64 at scale_factor 1.2: pyramid level 63 would hold no pixels"),
    # Each level before the first enlarges the image: this one would need 11 GB.
    (features.ORB(scale_factor=2.0, first_level=8, num_levels=9), textured_scene().astype(np.uint8),
     "first_level 8 at scale_factor 2 enlarges the 480 x 360 image to 122880 x 92160 pixels"),
])
def test_orb_pyramids_that_cannot_be_built_fail_with_their_reason(detector, image, reason):
    with pytest.raises(tervalon.AlgorithmExecutionError, match="^Algorithm returned with error status: 1$") as caught:
        features.Detection(tervalon.SharedImageSet(image), detector).extract_keypoints()
    (note,) = caught.value.__notes__
    assert note.startswith("ORB on image 0: " + reason), note


@pytest.mark.parametrize("detector, matcher, pruner, error, message", [
    (features.SIFT(), features.BruteForceMatcher(features.MatcherNorm.HAMMING), None, ValueError, "HAMMING norm needs binary"),
    (features.ORB(), features.BruteForceMatcher(features.MatcherNorm.L2), None, ValueError, "L2 norm needs float"),
    (features.ORB(), features.BruteForceMatcher(features.MatcherNorm.DOT_PRODUCT), None, ValueError,
     "DOT_PRODUCT norm needs float"),
    (features.ORB(), features.BruteForceMatcher(features.MatcherNorm.DOT_PRODUCT, ratio_threshold=float("nan")), None,
     ValueError, "ratio_threshold"),
    (features.ORB(), features.BruteForceMatcher(features.MatcherNorm.DOT_PRODUCT, ratio_threshold=0.0), None,
     ValueError, "ratio_threshold"),
    (features.ORB(), features.GridBasedMatcher(window_size=-1), None, ValueError, "window_size"),
    (features.ORB(), features.BruteForceMatcher(), features.MatchScorePruner(True, -1), ValueError,
     "max_number_of_matches"),
    (features.ORB(), features.BruteForceMatcher(), features.HomographyMatchPruner(float("nan")), ValueError,
     "inlier_threshold"),
    (features.ORB(), features.BruteForceMatcher(), features.FundamentalMatrixMatchPruner(0.0), ValueError,
     "inlier_threshold"),
    (features.ORB(), features.BruteForceMatcher(), features.GMSPruner(thresholdFactor=-1), ValueError,
     "threshold_factor"),
    (features.ShiTomasi(num_features=3), features.BruteForceMatcher(), features.HomographyMatchPruner(),
     tervalon.AlgorithmExecutionError, r"needs at least 4 matches, but there are only 3"),
    (features.ShiTomasi(num_features=7), features.BruteForceMatcher(), features.FundamentalMatrixMatchPruner(),
     tervalon.AlgorithmExecutionError, r"needs at least 8 matches, but there are only 7"),
])
def test_unusable_matching_settings_are_refused(pair, detector, matcher, pruner, error, message):
    detection = features.Detection(pair.images(), detector, matcher=matcher, pruner=pruner)
    detection.extract_keypoints()
    with pytest.raises(error, match=message):
        detection.detect_matches(0, 0)


# --------------------------------------------------------------------------- Ctrl-C
@pytest.fixture(params=["all threads", "one thread"])
def threads(request, facility):
    """With one thread every parallel loop runs on the calling thread, in order, so that
    interrupt_at_check counts the checks of the whole run; with all of them only the first
    check is surely the calling thread's (it hears the Ctrl-C and stops the helpers)."""
    if request.param == "all threads":
        yield False
        return
    previous = facility.set_opencv_threads(1)
    yield True
    facility.set_opencv_threads(previous)


# On one thread a run looks for a Ctrl-C before each image; the adaptive threshold before each
# lowering of it too, and ORB before each image's pyramid and each of its 8 levels. The check
# chosen lands after the first image (SIFT, Shi-Tomasi), in the first image's adaptive loop,
# and among its pyramid levels.
@pytest.mark.parametrize("detector, check", [
    (features.SIFT(), 2),
    (features.SIFT(adapt_threshold=True, cell_size=40), 2),
    (features.ORB(), 4),
    (features.ShiTomasi(), 3),
], ids=["SIFT", "SIFT adaptive", "ORB", "Shi-Tomasi"])
def test_ctrl_c_stops_the_detection_and_the_next_run_works(pair, facility, threads, detector, check):
    # 120 images of 1080p took 14 s to answer a Ctrl-C: the whole run.
    pixels = np.concatenate([pair.pixels, pair.pixels[:1]])
    images = tervalon.SharedImageSet(pixels)
    detection = features.Detection(images, detector)
    expected = [locations(k).tolist() for k in detection.extract_keypoints()]
    facility.interrupt_at_check(check if threads else 1)
    with pytest.raises(KeyboardInterrupt):
        detection.extract_keypoints()
    # The keypoints of the run before are gone with the stopped one; the images are untouched.
    with pytest.raises(tervalon.AlgorithmExecutionError, match="keypoints are not extracted yet"):
        detection.detect_matches(0, 1)
    np.testing.assert_array_equal(images.numpy()[..., 0], pixels)
    assert [locations(k).tolist() for k in detection.extract_keypoints()] == expected


@pytest.mark.parametrize("detector, matcher, pruner", [
    (features.SIFT(), features.BruteForceMatcher(features.MatcherNorm.DOT_PRODUCT), None),
    (features.ORB(), features.BruteForceMatcher(features.MatcherNorm.HAMMING, cross_check=True), None),
    (features.ORB(), features.GridBasedMatcher(window_size=1000), None),
    (features.ORB(max_features=200), features.BruteForceMatcher(features.MatcherNorm.HAMMING),
     features.GMSPruner(considerRotation=True)),
], ids=["dot product", "hamming", "grid", "GMS"])
def test_ctrl_c_stops_the_matching_and_the_pruning(pair, facility, threads, detector, matcher, pruner):
    # Two sets of tens of thousands of keypoints take seconds. The searches look for a Ctrl-C
    # between blocks of 64 source keypoints (16 blocks here), a grid window as large as the
    # image as well, and GMS before each of its passes over the matches (8 with rotations;
    # 200 keypoints are matched without a check): on one thread the third check lands in each.
    detection = features.Detection(pair.images(), detector, matcher=matcher, pruner=pruner)
    detection.extract_keypoints()
    expected = [(m.sourceIndex, m.targetIndex) for m in detection.detect_matches(0, 1)]
    facility.interrupt_at_check(3 if threads else 1)
    with pytest.raises(KeyboardInterrupt):
        detection.detect_matches(0, 1)
    assert [(m.sourceIndex, m.targetIndex) for m in detection.detect_matches(0, 1)] == expected
