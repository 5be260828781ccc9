"""Feature detection and matching: tervalon.vision.features against the same jobs written with
OpenCV's own Python bindings, on a textured scene warped by known homographies.

1. Two images, ORB + brute-force matching with cross-check + homography pruning
   (cv2: ORB_create, BFMatcher(NORM_HAMMING, crossCheck=True), findHomography with RANSAC).
2. Two images, SIFT + Lowe's ratio test (cv2: SIFT_create, knnMatch with k=2 and the ratio 0.8;
   ours: the DOT_PRODUCT norm, whose ratio test compares descriptor angles); then the
   matching with the ratio test alone, on keypoints both sides found before.
3. ORB keypoints of 12 images (one set-wide call; cv2: detectAndCompute in a loop and in a
   pool of as many threads as cores).
4. A 20-image pan over the scene: keypoints of every image, then the matches of each
   consecutive pair, pruned by a homography (cv2: a loop, and a pool for both steps).

A match is correct when the known homography maps its source within 3 px of its target.
Run by hand (``make bench``); peer time / ours (best of 7 interleaved runs after a warm-up)
and both precisions.
"""
import sys

import numpy as np

sys.dont_write_bytecode = True

import tervalon  # noqa: E402
from tervalon.vision import features  # noqa: E402

from _timing import CORES, in_pool, interleaved, row  # noqa: E402

SIZE = (640, 480)
TOLERANCE_PX = 3.0
REPEATS = 7
RATIO = 0.8


def scene(cv2, width, height, seed=7):
    rng = np.random.default_rng(seed)
    image = np.full((height, width), 128, np.uint8)
    for _ in range(width * height // 400):
        x, y = int(rng.uniform(0, width)), int(rng.uniform(0, height))
        r = int(rng.uniform(3, 25))
        value = int(rng.uniform(0, 255))
        if rng.random() < 0.5:
            cv2.rectangle(image, (x - r, y - int(0.6 * r)), (x + r, y + int(0.6 * r)), value, -1)
        else:
            cv2.circle(image, (x, y), r, value, -1)
    return image


def homography(angle_deg, scale, shift, perspective=(0.0, 0.0), size=SIZE):
    a = np.radians(angle_deg)
    centre = np.array([[1, 0, size[0] / 2], [0, 1, size[1] / 2], [0, 0, 1]])
    turn = np.array([[scale * np.cos(a), -scale * np.sin(a), 0], [scale * np.sin(a), scale * np.cos(a), 0],
                     [perspective[0], perspective[1], 1]])
    move = np.array([[1, 0, shift[0]], [0, 1, shift[1]], [0, 0, 1]])
    return move @ centre @ turn @ np.linalg.inv(centre)


def noisy(image, seed):
    noise = np.random.default_rng(seed).normal(0, 2.0, image.shape)
    return np.clip(np.rint(image + noise), 0, 255).astype(np.uint8)


def precision(H, source_points, target_points):
    if len(source_points) == 0:
        return 0.0
    p = np.c_[source_points, np.ones(len(source_points))] @ H.T
    return float(np.mean(np.linalg.norm(p[:, :2] / p[:, 2:] - target_points, axis=1) < TOLERANCE_PX))


def compare(ours, *peers):
    """((our time, our result), (peer time, peer result), ...), run in turns."""
    return interleaved(ours, *peers, repeats=REPEATS)


# --------------------------------------------------------------------------- two images
def ours_pair(pixels, detector, matcher, pruner):
    detection = features.Detection(tervalon.SharedImageSet(pixels), detector, matcher=matcher, pruner=pruner)
    keypoints = detection.extract_keypoints()
    matches = detection.detect_matches(0, 1)
    source = np.array([keypoints[0][m.sourceIndex].location for m in matches]).reshape(-1, 2)
    target = np.array([keypoints[1][m.targetIndex].location for m in matches]).reshape(-1, 2)
    return source, target


def cv2_orb_pair(cv2, pixels):
    orb = cv2.ORB_create(1000)
    k0, d0 = orb.detectAndCompute(pixels[0], None)
    k1, d1 = orb.detectAndCompute(pixels[1], None)
    matches = cv2.BFMatcher(cv2.NORM_HAMMING, crossCheck=True).match(d0, d1)
    source = np.float32([k0[m.queryIdx].pt for m in matches])
    target = np.float32([k1[m.trainIdx].pt for m in matches])
    _, mask = cv2.findHomography(source, target, cv2.RANSAC, 3.0)
    keep = mask.ravel().astype(bool)
    return source[keep], target[keep]


def cv2_sift_pair(cv2, pixels):
    sift = cv2.SIFT_create(1000)
    k0, d0 = sift.detectAndCompute(pixels[0], None)
    k1, d1 = sift.detectAndCompute(pixels[1], None)
    pairs = cv2.BFMatcher(cv2.NORM_L2).knnMatch(d0, d1, k=2)
    good = [p[0] for p in pairs if len(p) == 2 and p[0].distance < RATIO * p[1].distance]
    return (np.float32([k0[m.queryIdx].pt for m in good]), np.float32([k1[m.trainIdx].pt for m in good]))


def report(title, H, ours, peer):
    (our_time, (our_source, our_target)), (peer_time, (peer_source, peer_target)) = ours, peer
    our_precision, peer_precision = precision(H, our_source, our_target), precision(H, peer_source, peer_target)
    row(title, our_time, peer_time, "cv2", f"matches {len(our_source)} / {len(peer_source)}, precision "
        f"{our_precision:.3f} / {peer_precision:.3f}")


# --------------------------------------------------------------------------- image set
def pan(cv2, count=20):
    """Views of a wide scene from a camera that pans and turns a little; the homography of
    each consecutive pair is known."""
    wide = scene(cv2, SIZE[0] * 3, SIZE[1], seed=11)
    views, target_from_source = [], []
    previous = None
    for i in range(count):
        # View i samples the wide scene through: scene_from_view = shift by 60 px per view, turn.
        scene_from_view = homography(0.0, 1.0, (60.0 * i, 0.0), size=SIZE) @ homography(
            1.5 * np.sin(i), 1.0, (0.0, 0.0))
        view = cv2.warpPerspective(wide, np.linalg.inv(scene_from_view), SIZE, flags=cv2.INTER_LINEAR)
        views.append(noisy(view, i))
        if previous is not None:
            target_from_source.append(np.linalg.inv(scene_from_view) @ previous)
        previous = scene_from_view
    return np.stack(views), target_from_source


def ours_set(pixels):
    detection = features.Detection(tervalon.SharedImageSet(pixels), features.ORB(max_features=1000),
                                   pruner=features.HomographyMatchPruner(3.0))
    keypoints = detection.extract_keypoints()
    pairs = []
    for i in range(len(pixels) - 1):
        matches = detection.detect_matches(i, i + 1)
        pairs.append((np.array([keypoints[i][m.sourceIndex].location for m in matches]).reshape(-1, 2),
                      np.array([keypoints[i + 1][m.targetIndex].location for m in matches]).reshape(-1, 2)))
    return pairs


def cv2_set(cv2, pixels, pooled):
    def detect(image):
        return cv2.ORB_create(1000).detectAndCompute(image, None)

    def match(first, second):
        (k0, d0), (k1, d1) = first, second
        matches = cv2.BFMatcher(cv2.NORM_HAMMING, crossCheck=True).match(d0, d1)
        source = np.float32([k0[m.queryIdx].pt for m in matches])
        target = np.float32([k1[m.trainIdx].pt for m in matches])
        _, mask = cv2.findHomography(source, target, cv2.RANSAC, 3.0)
        keep = mask.ravel().astype(bool)
        return source[keep], target[keep]

    if pooled:
        found = in_pool(detect, pixels)
        return in_pool(match, found[:-1], found[1:])
    found = [detect(image) for image in pixels]
    return [match(a, b) for a, b in zip(found[:-1], found[1:])]


def sift_matching(cv2, pixels):
    """Matching alone: (ours, cv2) jobs on keypoints both sides found beforehand."""
    detection = features.Detection(tervalon.SharedImageSet(pixels), features.SIFT(num_features=1000),
                                   matcher=features.BruteForceMatcher(features.MatcherNorm.DOT_PRODUCT,
                                                                      cross_check=False, ratio_threshold=RATIO))
    detection.extract_keypoints()
    sift = cv2.SIFT_create(1000)
    (_, d0), (_, d1) = (sift.detectAndCompute(image, None) for image in pixels)
    matcher = cv2.BFMatcher(cv2.NORM_L2)

    def theirs():
        return [p[0] for p in matcher.knnMatch(d0, d1, k=2) if len(p) == 2 and p[0].distance < RATIO * p[1].distance]

    return (lambda: detection.detect_matches(0, 1)), theirs, (len(d0), len(d1))


def main():
    import cv2

    source = scene(cv2, *SIZE)
    H = homography(20.0, 1.1, (8.0, -5.0), (2e-4, -1e-4))
    pixels = np.stack([noisy(source, 0), noisy(cv2.warpPerspective(source, H, SIZE, flags=cv2.INTER_LINEAR), 1)])

    orb = (features.ORB(max_features=1000), features.BruteForceMatcher(features.MatcherNorm.HAMMING, cross_check=True),
           features.HomographyMatchPruner(3.0))
    report("ORB + cross-check + homography, 2 images", H,
           *compare(lambda: ours_pair(pixels, *orb), lambda: cv2_orb_pair(cv2, pixels)))
    sift = (features.SIFT(num_features=1000),
            features.BruteForceMatcher(features.MatcherNorm.DOT_PRODUCT, cross_check=False, ratio_threshold=RATIO), None)
    report("SIFT + ratio test, 2 images", H,
           *compare(lambda: ours_pair(pixels, *sift), lambda: cv2_sift_pair(cv2, pixels)))
    ours, theirs, counts = sift_matching(cv2, pixels)
    (our_time, our_matches), (peer_time, peer_matches) = compare(ours, theirs)
    row("SIFT matching + ratio test alone", our_time, peer_time, "BFMatcher knn",
        f"{counts[0]} x {counts[1]} descriptors, matches {len(our_matches)} / {len(peer_matches)}")

    views, truths = pan(cv2)
    twelve = views[:12]
    twelve_set = tervalon.SharedImageSet(twelve)

    def detect(image):
        return cv2.ORB_create(1000).detectAndCompute(image, None)

    (ours, _), (loop, _), (pooled, _) = compare(
        lambda: features.Detection(twelve_set, features.ORB(max_features=1000)).extract_keypoints(),
        lambda: [detect(image) for image in twelve], lambda: in_pool(detect, twelve))
    row("ORB keypoints of 12 images", ours, loop, "cv2 loop")
    row("ORB keypoints of 12 images", ours, pooled, f"cv2 pool {CORES}")

    (our_time, our_pairs), (loop, loop_pairs), (pooled, _) = compare(
        lambda: ours_set(views), lambda: cv2_set(cv2, views, False), lambda: cv2_set(cv2, views, True))
    ours_precision = np.mean([precision(h, s, t) for h, (s, t) in zip(truths, our_pairs)])
    peer_precision = np.mean([precision(h, s, t) for h, (s, t) in zip(truths, loop_pairs)])
    label = "ORB pan of 20 images, 19 pairs matched+pruned"
    row(label, our_time, loop, "cv2 loop", f"mean precision {ours_precision:.3f} / {peer_precision:.3f}")
    row(label, our_time, pooled, f"cv2 pool {CORES}")


if __name__ == "__main__":
    main()
