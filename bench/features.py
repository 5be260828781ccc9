"""Feature detection and matching: tervalon.vision.features against the same jobs written with
OpenCV's own Python bindings, on a textured scene warped by known homographies.

1. Two images, ORB + brute-force matching with cross-check + homography pruning
   (cv2: ORB_create, BFMatcher(NORM_HAMMING, crossCheck=True), findHomography with RANSAC).
2. Two images, SIFT + Lowe's ratio test (cv2: SIFT_create, knnMatch with k=2 and the ratio 0.8;
   ours: the DOT_PRODUCT norm, whose ratio test compares descriptor angles).
3. A 20-image pan over the scene: keypoints of every image, then the matches of each
   consecutive pair, pruned by a homography (cv2: a plain serial loop over the images).

A match is correct when the known homography maps its source within 3 px of its target.
Run by hand (``make bench``); it prints the times, their ratio and both precisions.
"""
import time

import numpy as np

import tervalon
from tervalon.vision import features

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


def compare(ours, peer):
    """Best times of the two jobs, run in turns so that both meet the same load on the
    machine; returns ((our time, our result), (peer time, peer result))."""
    best = [float("inf"), float("inf")]
    results = [None, None]
    for _ in range(REPEATS):
        for index, job in enumerate((ours, peer)):
            started = time.perf_counter()
            results[index] = job()
            best[index] = min(best[index], time.perf_counter() - started)
    return (best[0], results[0]), (best[1], results[1])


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
    print(f"{title}")
    print(f"  tervalon: {our_time * 1e3:7.1f} ms, {len(our_source):4d} matches, precision {our_precision:.3f}")
    print(f"  cv2:      {peer_time * 1e3:7.1f} ms, {len(peer_source):4d} matches, precision {peer_precision:.3f}")
    print(f"  time ratio tervalon/cv2: {our_time / peer_time:.2f}; precision difference "
          f"{our_precision - peer_precision:+.3f}")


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


def cv2_set(cv2, pixels):
    orb = cv2.ORB_create(1000)
    found = [orb.detectAndCompute(image, None) for image in pixels]
    matcher = cv2.BFMatcher(cv2.NORM_HAMMING, crossCheck=True)
    pairs = []
    for (k0, d0), (k1, d1) in zip(found[:-1], found[1:]):
        matches = matcher.match(d0, d1)
        source = np.float32([k0[m.queryIdx].pt for m in matches])
        target = np.float32([k1[m.trainIdx].pt for m in matches])
        _, mask = cv2.findHomography(source, target, cv2.RANSAC, 3.0)
        keep = mask.ravel().astype(bool)
        pairs.append((source[keep], target[keep]))
    return pairs


def main():
    import cv2

    source = scene(cv2, *SIZE)
    H = homography(20.0, 1.1, (8.0, -5.0), (2e-4, -1e-4))
    pixels = np.stack([noisy(source, 0), noisy(cv2.warpPerspective(source, H, SIZE, flags=cv2.INTER_LINEAR), 1)])

    orb = (features.ORB(max_features=1000), features.BruteForceMatcher(features.MatcherNorm.HAMMING, cross_check=True),
           features.HomographyMatchPruner(3.0))
    report("ORB + cross-checked brute force + homography (two 640x480 images)", H,
           *compare(lambda: ours_pair(pixels, *orb), lambda: cv2_orb_pair(cv2, pixels)))
    sift = (features.SIFT(num_features=1000),
            features.BruteForceMatcher(features.MatcherNorm.DOT_PRODUCT, cross_check=False, ratio_threshold=RATIO), None)
    report("SIFT + ratio test (two 640x480 images)", H,
           *compare(lambda: ours_pair(pixels, *sift), lambda: cv2_sift_pair(cv2, pixels)))

    views, truths = pan(cv2)
    (our_time, our_pairs), (peer_time, peer_pairs) = compare(lambda: ours_set(views), lambda: cv2_set(cv2, views))
    ours_precision = np.mean([precision(h, s, t) for h, (s, t) in zip(truths, our_pairs)])
    peer_precision = np.mean([precision(h, s, t) for h, (s, t) in zip(truths, peer_pairs)])
    print("ORB on a 20-image pan: keypoints of all images, then 19 consecutive pairs matched and pruned")
    print(f"  tervalon: {our_time * 1e3:7.1f} ms, mean precision {ours_precision:.3f}")
    print(f"  cv2:      {peer_time * 1e3:7.1f} ms, mean precision {peer_precision:.3f} (serial loop)")
    print(f"  time ratio tervalon/cv2: {our_time / peer_time:.2f}")


if __name__ == "__main__":
    main()
