/*
 * Tests the feature pipeline: non-maximum suppression sampling, adaptive threshold lowering, the
 * brute-force and grid matchers, the match pruners, and FeatureDetectionAlgorithm with its ORB
 * detector. Most tests compare against a reference computed here: an all-pairs suppression,
 * cv::BFMatcher for Hamming and dot-product matching, and cv::ORB on each whole image, requiring
 * equal indices, order and scores. Pruners get matches planted from a known warp plus random wrong
 * ones and must keep most true and few planted. The algorithm tests cover configuration blocks,
 * failed runs keeping no features, and reporting running out of memory in words from a death test.
 */
#include "platform/bindings/Errors.h"
#include "platform/core/Log.h"
#include "platform/core/Properties.h"
#include "platform/data/DataList.h"
#include "platform/data/MemImage.h"
#include "platform/data/SharedImageSet.h"
#include "platform/vision/features/FeatureDetectionAlgorithm.h"
#include "support/MemoryLimit.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>

using namespace Tervalon;

namespace {

std::vector<Keypoint> randomKeypoints(int count, double extent, unsigned seed) {
    // Reproducible for a given seed: each keypoint gets a position uniform in [0, extent) on both
    // axes and a response uniform in [0, 1); descriptors stay empty.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> position(0.0, extent), strength(0.0, 1.0);
    std::vector<Keypoint> keypoints(static_cast<size_t>(count));
    for (Keypoint& k : keypoints) {
        k.location = Eigen::Vector2d(position(rng), position(rng));
        k.response = strength(rng);
    }
    return keypoints;
}

/// The suppression by its definition: strongest first, kept unless a kept one is closer.
std::vector<Keypoint> suppressAllPairs(std::vector<Keypoint> keypoints, double radius) {
    // stable_sort keeps equal responses in input order, so ties break the same way on every run; a
    // keypoint is dropped only when a kept one lies strictly closer than radius, so a radius of
    // zero or below drops nothing.
    std::stable_sort(keypoints.begin(), keypoints.end(),
                     [](const Keypoint& a, const Keypoint& b) { return a.response > b.response; });
    std::vector<Keypoint> kept;
    for (const Keypoint& k : keypoints)
        if (std::none_of(kept.begin(), kept.end(), [&](const Keypoint& o) {
                return (o.location - k.location).norm() < radius;
            }))
            kept.push_back(k);
    return kept;
}

}  // namespace

// The sampler must keep the same keypoints as the quadratic reference, in the same order, for
// radii from below the typical spacing of 3000 points over 500 x 500 (about 9) up to 1e9, where
// only the strongest survives.
TEST(NMSSampler, KeepsWhatSuppressionByDefinitionKeeps) {
    const std::vector<Keypoint> keypoints = randomKeypoints(3000, 500.0, 1);
    for (double radius : {0.5, 3.5, 12.0, 40.0, 1e9}) {
        NMSSampler sampler;
        sampler.p_radius = radius;
        const std::vector<Keypoint> kept = sampler.sample(keypoints);
        const std::vector<Keypoint> expected = suppressAllPairs(keypoints, radius);
        ASSERT_EQ(kept.size(), expected.size()) << radius;
        // Random locations do not repeat, so comparing them identifies each kept keypoint.
        for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i].location, expected[i].location) << radius;
    }
}

TEST(NMSSampler, EdgeRadii) {
    const std::vector<Keypoint> keypoints = randomKeypoints(200, 100.0, 2);
    const double strongest = std::max_element(keypoints.begin(), keypoints.end(), [](auto& a, auto& b) {
                                 return a.response < b.response;
                             })->response;
    NMSSampler sampler;
    // Zero and negative radii suppress nothing; an infinite radius keeps only the strongest and is
    // still a valid setting, while NaN is reported by parameterError.
    sampler.p_radius = 0.0;
    EXPECT_EQ(sampler.sample(keypoints).size(), keypoints.size());
    sampler.p_radius = -3.0;
    EXPECT_EQ(sampler.sample(keypoints).size(), keypoints.size());
    sampler.p_radius = std::numeric_limits<double>::infinity();
    ASSERT_EQ(sampler.sample(keypoints).size(), 1u);
    EXPECT_EQ(sampler.sample(keypoints)[0].response, strongest);
    EXPECT_TRUE(sampler.parameterError().empty());
    sampler.p_radius = std::nan("");
    EXPECT_FALSE(sampler.parameterError().empty());
}

namespace {

// Makes the protected loweredThresholds callable from the test.
class VisibleThresholds : public ORBFeatureDetector {
public:
    using ORBFeatureDetector::loweredThresholds;
};

}  // namespace

TEST(AdaptiveThreshold, LoweringIsStrictlyDecreasingAndBounded) {
    struct Case {
        double start, minimum, step;
        std::vector<double> expected;  // empty: only check the bounds
        size_t count;
    };
    // Each case lowers from start by step and clamps the last value to minimum: 20, then 16, 12,
    // 8, and 4 would fall below 5, so 5 ends the list. A start at or below the minimum gives
    // nothing. With a step of 1e-300, 200 minus the step rounds back to 200 in double precision,
    // yet the list must still fall strictly and reach the minimum within kMaxAdaptiveIterations
    // values.
    const std::vector<Case> cases = {
        {20, 5, 5, {15, 10, 5}, 3},
        {20, 5, 4, {16, 12, 8, 5}, 4},
        {5, 5, 1, {}, 0},
        {3, 5, 1, {}, 0},
        {200, 0, 1e-300, {}, size_t(FeatureDetectorWithAdaptiveThreshold::kMaxAdaptiveIterations)},
    };
    for (const Case& c : cases) {
        VisibleThresholds detector;
        // The starting threshold is the detector's FAST threshold.
        detector.p_fastThreshold = int(c.start);
        detector.p_minimumThreshold = c.minimum;
        detector.p_thresholdStep = c.step;
        const std::vector<double> lowered = detector.loweredThresholds();
        ASSERT_EQ(lowered.size(), c.count) << c.start << " " << c.step;
        if (!c.expected.empty()) {
            EXPECT_EQ(lowered, c.expected);
        }
        for (size_t i = 0; i < lowered.size(); ++i) {
            // Every value lies strictly below the one before it, the first below the start, and
            // never below the minimum, so a loop lowering through them can neither stall nor
            // overshoot.
            EXPECT_LT(lowered[i], i == 0 ? c.start : lowered[i - 1]);
            EXPECT_GE(lowered[i], c.minimum);
        }
        if (!lowered.empty()) {
            EXPECT_EQ(lowered.back(), c.minimum);
        }
    }
}

TEST(AdaptiveThreshold, SettingsThatCouldNotEndAreRefused) {
    ORBFeatureDetector orb;
    // A zero step could never lower the threshold, but it is refused only once adaptation is
    // switched on.
    orb.p_thresholdStep = 0.0;
    EXPECT_TRUE(orb.parameterError().empty()) << "unused while the threshold does not adapt";
    orb.p_iterativelyAdaptThreshold = true;
    EXPECT_NE(orb.parameterError().find("threshold step"), std::string::npos);
    orb.p_thresholdStep = std::nan("");
    EXPECT_NE(orb.parameterError().find("threshold step"), std::string::npos);
    orb.p_thresholdStep = 1.0;
    // A grid cell size of zero is refused too.
    orb.p_gridCellSize = 0;
    EXPECT_NE(orb.parameterError().find("grid cell size"), std::string::npos);
}

// --------------------------------------------------------------------------- matchers
namespace {

Keypoint withFloatDescriptor(const std::vector<float>& values, Eigen::Vector2d at = Eigen::Vector2d::Zero()) {
    // Stores the floats' raw bytes and marks them Float32, so the matcher reads back the same
    // floats; the location defaults to the origin.
    Keypoint k;
    k.location = at;
    k.descriptor.elementType = ByteBuffer::Float32;
    const auto* bytes = reinterpret_cast<const uint8_t*>(values.data());
    k.descriptor.bytes.assign(bytes, bytes + values.size() * sizeof(float));
    return k;
}

Keypoint withBinaryDescriptor(const std::vector<uint8_t>& bits, Eigen::Vector2d at = Eigen::Vector2d::Zero()) {
    // Only the bytes are set; the element type stays as the descriptor was constructed, and the
    // tests use these with the Hamming norms.
    Keypoint k;
    k.location = at;
    k.descriptor.bytes = bits;
    return k;
}

std::vector<float> randomVector(std::mt19937& rng, int size) {
    // Standard normal values from the caller's generator, so successive calls give different
    // vectors.
    std::normal_distribution<float> normal;
    std::vector<float> v(static_cast<size_t>(size));
    for (float& x : v) x = normal(rng);
    return v;
}

}  // namespace

TEST(BruteForceMatcher, DotProductRatioTestDropsAmbiguousMatches) {
    std::mt19937 rng(3);
    std::vector<Keypoint> source, target;
    for (int i = 0; i < 50; ++i) source.push_back(withFloatDescriptor(randomVector(rng, 64)));
    // Target j = 49 - i is source i with a little noise, so every match is known.
    for (int i = 49; i >= 0; --i) {
        // Reads source i's floats back out of its bytes and adds noise with standard deviation
        // 0.05, small next to the unit spread of the values, so each target stays nearest its own
        // source.
        std::vector<float> v(reinterpret_cast<const float*>(source[size_t(i)].descriptor.bytes.data()),
                             reinterpret_cast<const float*>(source[size_t(i)].descriptor.bytes.data()) + 64);
        for (float& x : v) x += 0.05f * std::normal_distribution<float>()(rng);
        target.push_back(withFloatDescriptor(v));
    }
    // A second, almost identical copy of source 0 makes its match ambiguous.
    target.push_back(target[49]);

    BruteForceMatcher matcher;
    matcher.p_norm = BruteForceMatcher::Norm::DOT_PRODUCT;
    matcher.p_crossCheck = false;
    // With cross-check off only the ratio test can drop a match; source 0 now has two targets with
    // equal descriptors, so the ratio test must drop it, leaving 49.
    const std::vector<FeatureMatch> matches = matcher.match(source, target);
    ASSERT_EQ(matches.size(), 49u);
    for (const FeatureMatch& m : matches) {
        EXPECT_NE(m.sourceIndex, 0);
        EXPECT_EQ(m.targetIndex, 49 - m.sourceIndex);
        EXPECT_GE(m.score, 0.0);
        EXPECT_LT(m.score, 0.2);
    }
    matcher.p_ratioThreshold = std::nan("");
    // A NaN ratio threshold is refused when matching.
    EXPECT_THROW(matcher.match(source, target), std::invalid_argument);
}

TEST(BruteForceMatcher, EveryNormOnTheDescriptorsItFits) {
    std::mt19937 rng(4);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<Keypoint> binarySource, binaryTarget, floatSource, floatTarget;
    for (int i = 0; i < 40; ++i) {
        std::vector<uint8_t> bits(32);
        for (uint8_t& b : bits) b = uint8_t(byte(rng));
        binarySource.push_back(withBinaryDescriptor(bits));
        bits[3] ^= 0x11;  // two bits differ from the source
        binaryTarget.push_back(withBinaryDescriptor(bits));
        std::vector<float> v = randomVector(rng, 16);
        floatSource.push_back(withFloatDescriptor(v));
        // Moving one float by 0.01 keeps each target nearest its own source under every float
        // norm.
        v[0] += 0.01f;
        floatTarget.push_back(withFloatDescriptor(v));
    }
    using Norm = BruteForceMatcher::Norm;
    struct Case {
        Norm norm;
        bool binary;
    };
    // L1, L2 and DOT_PRODUCT take float descriptors and the two Hamming norms binary ones; each
    // must pair every source with the target of the same index.
    for (const Case& c : {Case{Norm::L1, false}, Case{Norm::L2, false}, Case{Norm::HAMMING, true},
                          Case{Norm::HAMMING2, true}, Case{Norm::DOT_PRODUCT, false}}) {
        BruteForceMatcher matcher;
        matcher.p_norm = c.norm;
        const auto& source = c.binary ? binarySource : floatSource;
        const auto& target = c.binary ? binaryTarget : floatTarget;
        const std::vector<FeatureMatch> matches = matcher.match(source, target);
        ASSERT_EQ(matches.size(), 40u) << int(c.norm);
        for (const FeatureMatch& m : matches) EXPECT_EQ(m.sourceIndex, m.targetIndex) << int(c.norm);
        // The same norm on the other kind of descriptor is refused.
        EXPECT_THROW(matcher.match(c.binary ? floatSource : binarySource, c.binary ? floatTarget : binaryTarget),
                     std::invalid_argument)
            << int(c.norm);
    }
    BruteForceMatcher matcher;
    matcher.p_norm = Norm::DOT_PRODUCT;
    // Mixing kinds between source and target is refused as well, and an empty source gives no
    // matches without error.
    EXPECT_THROW(matcher.match(binarySource, floatTarget), std::invalid_argument);
    EXPECT_TRUE(matcher.match({}, floatTarget).empty());
}

TEST(BruteForceMatcher, BitCountNormsMatchAsOpenCvDoes) {
    // Few distinct bits make many equal distances, where the choice among equals shows; the
    // large pairs are split over threads, the small one is not; 61-byte descriptors (AKAZE's)
    // leave bytes after the last whole word.
    std::mt19937 rng(9);
    std::uniform_int_distribution<int> byte(0, 255);
    // Builds count random descriptors of length bytes masked by keep, both as keypoints for the
    // matcher and as an 8-bit matrix for OpenCV, with the same bytes in each.
    auto descriptors = [&](int count, int length, uint8_t keep) {
        std::vector<Keypoint> keypoints;
        cv::Mat matrix(count, length, CV_8U);
        for (int i = 0; i < count; ++i) {
            std::vector<uint8_t> bits(static_cast<size_t>(length));
            for (uint8_t& b : bits) b = uint8_t(byte(rng)) & keep;
            std::copy(bits.begin(), bits.end(), matrix.ptr<uint8_t>(i));
            keypoints.push_back(withBinaryDescriptor(bits));
        }
        return std::make_pair(keypoints, matrix);
    };
    using Norm = BruteForceMatcher::Norm;
    // Masks of 0x03 and 0x01 leave few distinct values and many equal distances; 0xff leaves full
    // bytes; 5-byte descriptors are shorter than a word; every case runs with both Hamming norms,
    // with and without cross-check.
    for (const auto& [sourceCount, targetCount, length, keep] :
         {std::tuple{700, 650, 32, 0x03}, std::tuple{900, 800, 32, 0xff}, std::tuple{300, 350, 61, 0x0f},
          std::tuple{30, 25, 32, 0x01}, std::tuple{20, 30, 5, 0x81}})
        for (Norm norm : {Norm::HAMMING, Norm::HAMMING2})
            for (bool crossCheck : {true, false}) {
                // Drawn anew for each combination, since the generator keeps advancing.
                const auto [source, sourceMatrix] = descriptors(sourceCount, length, uint8_t(keep));
                const auto [target, targetMatrix] = descriptors(targetCount, length, uint8_t(keep));
                BruteForceMatcher matcher;
                matcher.p_norm = norm;
                matcher.p_crossCheck = crossCheck;
                const std::vector<FeatureMatch> matches = matcher.match(source, target);
                std::vector<cv::DMatch> expected;
                cv::BFMatcher(norm == Norm::HAMMING ? cv::NORM_HAMMING : cv::NORM_HAMMING2, crossCheck)
                    .match(sourceMatrix, targetMatrix, expected);
                const std::string where = fmt::format("{} x {} of {} bytes, norm {}, cross-check {}", sourceCount,
                                                      targetCount, length, int(norm), crossCheck);
                // Count, order, indices and distances must all equal OpenCV's, including which of
                // several equally distant targets is chosen.
                ASSERT_EQ(matches.size(), expected.size()) << where;
                for (size_t i = 0; i < matches.size(); ++i) {
                    EXPECT_EQ(matches[i].sourceIndex, expected[i].queryIdx) << where;
                    EXPECT_EQ(matches[i].targetIndex, expected[i].trainIdx) << where;
                    EXPECT_EQ(matches[i].score, double(expected[i].distance)) << where;
                }
            }
}

namespace {

/// SIFT descriptors of a rendered scene of discs and boxes, seen as is or turned and scaled.
cv::Mat siftDescriptorsOfScene(bool turned) {
    // A 320 x 240 grey canvas with 220 filled shapes, alternating boxes and discs; the fixed seed
    // draws the same scene on both calls, and turned rotates it 17 degrees and scales it by 1.1
    // about its centre.
    cv::Mat scene(240, 320, CV_8U, cv::Scalar(128));
    std::mt19937 rng(21);
    std::uniform_int_distribution<int> x(0, 319), y(0, 239), radius(3, 18), value(0, 255);
    for (int i = 0; i < 220; ++i) {
        const cv::Point at(x(rng), y(rng));
        const int r = radius(rng);
        if (i % 2)
            cv::circle(scene, at, r, cv::Scalar(value(rng)), -1);
        else
            cv::rectangle(scene, at - cv::Point(r, r / 2), at + cv::Point(r, r / 2), cv::Scalar(value(rng)), -1);
    }
    if (turned)
        cv::warpAffine(scene, scene, cv::getRotationMatrix2D(cv::Point2f(160.f, 120.f), 17.0, 1.1), scene.size());
    std::vector<cv::KeyPoint> keypoints;
    cv::Mat descriptors;
    // Up to 600 SIFT keypoints; only the descriptors are returned, one row of 32-bit floats per
    // keypoint.
    cv::SIFT::create(600)->detectAndCompute(scene, cv::noArray(), keypoints, descriptors);
    return descriptors;
}

std::vector<Keypoint> keypointsWith(const cv::Mat& descriptors) {
    // One keypoint per descriptor row, all at the origin, in row order so indices line up with
    // OpenCV's.
    std::vector<Keypoint> keypoints;
    for (int i = 0; i < descriptors.rows; ++i)
        keypoints.push_back(withFloatDescriptor(std::vector<float>(descriptors.ptr<float>(i),
                                                                   descriptors.ptr<float>(i) + descriptors.cols)));
    return keypoints;
}

/// The DOT_PRODUCT matches by their definition: rows scaled to unit length, then
/// cv::BFMatcher's two nearest by L2 and the ratio test, and its nearest source of each
/// target for the cross-check.
std::vector<cv::DMatch> dotProductMatchesByOpenCv(cv::Mat source, cv::Mat target, double ratio, bool crossCheck) {
    // The parameters share their data with the caller's matrices, so this normalises them in
    // place; the test passes clones. For unit rows |a - b|² = 2 - 2 a·b, so nearest by L2 is
    // nearest by dot product; zero rows are left as they are.
    for (cv::Mat* m : {&source, &target})
        for (int r = 0; r < m->rows; ++r) {
            cv::Mat row(1, m->cols, CV_32F, m->ptr<float>(r));
            const double length = cv::norm(row);
            if (length > 0) row /= length;
        }
    std::vector<std::vector<cv::DMatch>> nearest;
    // Each source's two nearest targets by L2, and each target's single nearest source for the
    // cross-check.
    cv::BFMatcher(cv::NORM_L2).knnMatch(source, target, nearest, 2);
    std::vector<cv::DMatch> reverse;
    cv::BFMatcher(cv::NORM_L2).match(target, source, reverse);
    std::vector<cv::DMatch> kept;
    for (const std::vector<cv::DMatch>& two : nearest) {
        if (two.empty()) continue;
        // A source with one candidate skips the ratio test; otherwise the nearest is kept only
        // when strictly under ratio times the second distance, so a ratio above 1 lets equal
        // distances pass.
        if (two.size() > 1 && !(double(two[0].distance) < ratio * double(two[1].distance))) continue;
        // Cross-check keeps a pair only when the target's nearest source is this same source.
        if (crossCheck && reverse[size_t(two[0].trainIdx)].trainIdx != two[0].queryIdx) continue;
        kept.push_back(two[0]);
    }
    return kept;
}

}  // namespace

TEST(BruteForceMatcher, DotProductMatchesAsOpenCvDoes) {
    // Real SIFT descriptors, whole (searched in blocks on several threads) and cut to sizes
    // that leave partial tiles; copies of rows make equal distances, where the choice among
    // equals shows (a ratio above 1 keeps those matches); a non-finite value takes OpenCV's
    // own search (a source row with one drops out of the ratio test, and
    // OpenCV finds it nearest to every target, which leaves no match with the cross-check).
    const cv::Mat first = siftDescriptorsOfScene(false), second = siftDescriptorsOfScene(true);
    ASSERT_GT(first.rows, 200);
    ASSERT_GT(second.rows, 200);
    cv::Mat withCopies = second.clone();
    for (int r = 0; r < 60; r += 3) withCopies.push_back(first.row(r).clone());  // exact matches
    for (int r = 0; r < 60; r += 6) withCopies.push_back(first.row(r).clone());  // and their twins
    for (int r = 0; r < 40; r += 2) withCopies.push_back(second.row(r).clone());
    // The first 50 rows with one infinite value in row 7.
    cv::Mat nonFinite = first.rowRange(0, 50).clone();
    nonFinite.at<float>(7, 3) = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        cv::Mat source, target;
        double ratio;
    };
    // 'A row and its copy' takes the first 25 rows appended after second's: copies of first's rows
    // 0, 3, ..., 57 and then 0, 6, 12, 18, 24, so sources 0, 3 and 6 have exact copies among the
    // targets, 0 and 6 twice.
    const Case cases[] = {
        {"whole", first, second, 0.8},
        {"whole, copied rows", first, withCopies, 1.5},
        {"copied rows as sources", withCopies, first, 1.5},
        {"partial tiles", first.rowRange(0, 37), second.rowRange(0, 19), 0.9},
        {"one target", first.rowRange(0, 5), second.rowRange(3, 4), 0.8},
        {"one each", first.rowRange(2, 3), second.rowRange(2, 3), 0.8},
        {"a row and its copy", first.rowRange(0, 9), withCopies.rowRange(second.rows, second.rows + 25), 1.5},
        {"non-finite source", nonFinite, second, 1.5},
    };
    for (const Case& c : cases)
        for (bool crossCheck : {false, true}) {
            BruteForceMatcher matcher;
            matcher.p_norm = BruteForceMatcher::Norm::DOT_PRODUCT;
            matcher.p_crossCheck = crossCheck;
            matcher.p_ratioThreshold = c.ratio;
            const std::vector<FeatureMatch> matches = matcher.match(keypointsWith(c.source), keypointsWith(c.target));
            const std::vector<cv::DMatch> expected = dotProductMatchesByOpenCv(c.source.clone(), c.target.clone(),
                                                                               c.ratio, crossCheck);
            const std::string where = fmt::format("{}, cross-check {}", c.name, crossCheck);
            ASSERT_EQ(matches.size(), expected.size()) << where;
            // Without cross-check every case must give matches, so no case passes by comparing two
            // empty lists; with it, the non-finite case may leave none.
            EXPECT_TRUE(!matches.empty() || crossCheck) << where;
            for (size_t i = 0; i < matches.size(); ++i) {
                EXPECT_EQ(matches[i].sourceIndex, expected[i].queryIdx) << where;
                EXPECT_EQ(matches[i].targetIndex, expected[i].trainIdx) << where;
                EXPECT_EQ(matches[i].score, double(expected[i].distance)) << where;
            }
        }
}

TEST(GridBasedMatcher, SearchesOnlyItsWindow) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<Keypoint> source, target;
    for (int i = 0; i < 30; ++i) {
        std::vector<uint8_t> bits(32);
        for (uint8_t& b : bits) b = uint8_t(byte(rng));
        const Eigen::Vector2d at(20.0 * i, 7.0 * (i % 5));
        source.push_back(withBinaryDescriptor(bits, at));
        // Same descriptor, moved by 6 px for even i and by 60 px for odd i.
        target.push_back(withBinaryDescriptor(bits, at + Eigen::Vector2d(i % 2 ? 60.0 : 6.0, 0.0)));
    }
    GridBasedMatcher matcher;
    // A 10 px window: the 6 px shift of even keypoints stays inside it, the 60 px shift of odd
    // ones does not.
    matcher.p_windowSize = 10;
    for (const FeatureMatch& m : matcher.match(source, target)) {
        if (m.sourceIndex % 2 == 0) {
            EXPECT_EQ(m.targetIndex, m.sourceIndex);
        }
        // Whatever else is matched, no match may join keypoints more than the window apart.
        EXPECT_LE((target[size_t(m.targetIndex)].location - source[size_t(m.sourceIndex)].location).norm(), 10.0);
    }
    std::set<int> matchedEven;
    for (const FeatureMatch& m : matcher.match(source, target))
        if (m.sourceIndex == m.targetIndex) matchedEven.insert(m.sourceIndex);
    // All 15 even sources must find their own target.
    EXPECT_EQ(matchedEven.size(), 15u);

    // Orientation: a target turned by 90 degrees is skipped when orientation counts.
    source[0].angle = 10.0;
    target[0].angle = 100.0;
    matcher.p_checkOrientation = true;
    for (const FeatureMatch& m : matcher.match(source, target)) EXPECT_NE(m.sourceIndex, 0);
    // The angle difference must be taken around the circle for this pair to be found again.
    source[0].angle = 355.0;
    target[0].angle = 5.0;  // 10 degrees apart across the wrap
    bool found = false;
    for (const FeatureMatch& m : matcher.match(source, target)) found |= m.sourceIndex == 0 && m.targetIndex == 0;
    EXPECT_TRUE(found);
}

// --------------------------------------------------------------------------- pruners
namespace {

// Keypoints with one match each, source i to target i, so a match's source index tells true from
// planted.
struct PlantedMatches {
    std::vector<Keypoint> source, target;
    std::vector<FeatureMatch> matches;
    size_t trueCount = 0;  // the first trueCount matches are true, the rest planted
};

/// `trueCount` matches that follow `targetFromSource` (with noise), then `wrongCount`
/// matches to random places, all inside a width x height image.
PlantedMatches planted(const cv::Matx33d& targetFromSource, int trueCount, int wrongCount, unsigned seed,
                       double width = 640, double height = 480) {
    // Sources are uniform over the image; a true target is the source mapped through the
    // homography and divided by its third coordinate, plus Gaussian noise of 0.3 px; a planted
    // target is uniform and unrelated to its source.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> x(0, width), y(0, height);
    std::normal_distribution<double> noise(0.0, 0.3);
    PlantedMatches p;
    for (int i = 0; i < trueCount + wrongCount; ++i) {
        Keypoint s, t;
        s.location = Eigen::Vector2d(x(rng), y(rng));
        if (i < trueCount) {
            const cv::Vec3d m = targetFromSource * cv::Vec3d(s.location.x(), s.location.y(), 1.0);
            t.location = Eigen::Vector2d(m[0] / m[2] + noise(rng), m[1] / m[2] + noise(rng));
        } else {
            t.location = Eigen::Vector2d(x(rng), y(rng));
        }
        p.source.push_back(s);
        p.target.push_back(t);
        // Scores cycle from 0 to 6 with the index, giving MatchScorePruner ties to order.
        p.matches.push_back({i, i, double(i % 7)});
    }
    p.trueCount = size_t(trueCount);
    return p;
}

/// (true matches kept, planted matches kept)
std::pair<size_t, size_t> kept(const PlantedMatches& p, const std::vector<FeatureMatch>& result) {
    size_t good = 0, bad = 0;
    // Counts by source index, since matches run i to i and the first trueCount are true.
    for (const FeatureMatch& m : result) (size_t(m.sourceIndex) < p.trueCount ? good : bad)++;
    return {good, bad};
}

// A homography close to identity, with a shift and small perspective terms.
const cv::Matx33d kMildWarp(1.02, -0.08, 12.0, 0.07, 0.99, -6.0, 1e-5, -2e-5, 1.0);

}  // namespace

TEST(MatchPruners, RejectPlantedWrongMatches) {
    const Eigen::Vector2i size(640, 480);
    struct Case {
        const char* name;
        int trueCount, wrongCount;
        double minTrueShare, maxPlantedShare;
    };
    // GMS needs dense matches to have statistics; the model pruners work from a few.
    for (const Case& c : {Case{"Homography", 300, 150, 0.97, 0.0}, Case{"Automatic", 300, 150, 0.97, 0.0},
                          Case{"FundamentalMatrix", 300, 150, 0.97, 0.05}, Case{"GMS", 4000, 1000, 0.85, 0.02}}) {
        const PlantedMatches p = planted(kMildWarp, c.trueCount, c.wrongCount, 11);
        const auto pruner = createFeatureMatchPruner(c.name);
        ASSERT_TRUE(pruner) << c.name;
        const std::vector<FeatureMatch> result = pruner->prune(p.source, p.target, p.matches, size, size);
        const auto [good, bad] = kept(p, result);
        EXPECT_GE(double(good), c.minTrueShare * c.trueCount) << c.name;
        EXPECT_LE(double(bad), c.maxPlantedShare * c.wrongCount) << c.name;
        // The same input gives the same matches, in the order they came.
        const std::vector<FeatureMatch> again = pruner->prune(p.source, p.target, p.matches, size, size);
        ASSERT_EQ(again.size(), result.size()) << c.name;
        for (size_t i = 0; i < result.size(); ++i) {
            EXPECT_EQ(again[i].sourceIndex, result[i].sourceIndex);
            if (i) {
                EXPECT_LT(result[i - 1].sourceIndex, result[i].sourceIndex);
            }
        }
    }
}

TEST(MatchPruners, GmsVariantsFollowRotationAndScale) {
    // Turned by 90 degrees about the image centre and halved: the plain statistics see no
    // consistent motion between neighbouring cells, the rotation and scale variants do.
    const double c = 240.0;
    // Maps (x, y) to (360 - 0.5 y, 120 + 0.5 x): the centre (240, 240) stays put, directions turn
    // by 90 degrees and distances halve.
    const cv::Matx33d turn(0, -0.5, c + 0.5 * c, 0.5, 0, c - 0.5 * c, 0, 0, 1);
    const PlantedMatches p = planted(turn, 4000, 1000, 12, 480, 480);
    const Eigen::Vector2i size(480, 480);
    GMSPruner plain;
    GMSPruner variants;
    variants.p_considerRotation = true;
    variants.p_considerScale = true;
    const auto [plainGood, plainBad] = kept(p, plain.prune(p.source, p.target, p.matches, size, size));
    const auto [good, bad] = kept(p, variants.prune(p.source, p.target, p.matches, size, size));
    EXPECT_GE(good, 3000u);
    EXPECT_GT(good, plainGood + 1000);
    EXPECT_LE(bad, 20u);
    (void)plainBad;
}

TEST(MatchPruners, AutomaticChoosesTheFundamentalMatrixForDepth) {
    // Points at many depths seen by two cameras that moved sideways: no homography explains
    // them, an epipolar geometry does.
    std::mt19937 rng(13);
    std::uniform_real_distribution<double> lateral(-2.0, 2.0), depth(3.0, 15.0);
    const double f = 500.0, cx = 320.0, cy = 240.0;
    PlantedMatches p;
    for (int i = 0; i < 400; ++i) {
        // Points from 3 to 15 units deep; the second camera is shifted by (0.6, 0.1, 0.2), so each
        // point's image shift depends on its depth and a single homography cannot follow all of
        // them.
        const Eigen::Vector3d point(lateral(rng), 0.75 * lateral(rng), depth(rng));
        const Eigen::Vector3d moved = point - Eigen::Vector3d(0.6, 0.1, 0.2);
        Keypoint s, t;
        // Pinhole projection with f 500 and centre (320, 240), without noise.
        s.location = Eigen::Vector2d(f * point.x() / point.z() + cx, f * point.y() / point.z() + cy);
        t.location = Eigen::Vector2d(f * moved.x() / moved.z() + cx, f * moved.y() / moved.z() + cy);
        p.source.push_back(s);
        p.target.push_back(t);
        p.matches.push_back({i, i, 0.0});
    }
    p.trueCount = 400;
    const Eigen::Vector2i size(640, 480);
    const auto homographyKept = kept(p, HomographyMatchPruner().prune(p.source, p.target, p.matches, size, size));
    const auto automaticKept = kept(p, AutomaticMatchPruner().prune(p.source, p.target, p.matches, size, size));
    // The homography pruner must lose over a quarter of the 400 true matches, while Automatic
    // keeps at least 390, which it can only do with the epipolar model.
    EXPECT_LT(homographyKept.first, 300u);
    EXPECT_GE(automaticKept.first, 390u);
}

TEST(MatchPruners, RefuseWhatTheyCannotUse) {
    // Six true matches and no planted ones.
    const PlantedMatches p = planted(kMildWarp, 6, 0, 14);
    const Eigen::Vector2i size(640, 480);
    try {
        FundamentalMatrixMatchPruner().prune(p.source, p.target, p.matches, size, size);
        FAIL() << "six matches cannot give a fundamental matrix";
    } catch (const PyBridgeTools::AlgorithmExecutionError& e) {
        EXPECT_STREQ(e.what(), "Fundamental matrix pruning needs at least 8 matches, but there are only 6");
    }
    // Six matches are enough for a homography, which needs four, and all of them fit it.
    EXPECT_EQ(HomographyMatchPruner().prune(p.source, p.target, p.matches, size, size).size(), 6u);

    // All sources on one point and all targets on another: no model can be estimated.
    PlantedMatches degenerate = planted(kMildWarp, 20, 0, 16);
    for (Keypoint& k : degenerate.source) k.location = Eigen::Vector2d(5.0, 5.0);
    for (Keypoint& k : degenerate.target) k.location = Eigen::Vector2d(7.0, 7.0);
    for (const char* name : {"Homography", "FundamentalMatrix", "Automatic"}) {
        EXPECT_THROW(createFeatureMatchPruner(name)->prune(degenerate.source, degenerate.target, degenerate.matches,
                                                           size, size),
                     PyBridgeTools::AlgorithmExecutionError)
            << name;
    }

    // Invalid settings and inputs throw standard exceptions: a negative inlier threshold, a match
    // pointing past the six targets, and an image size of zero width.
    HomographyMatchPruner negative;
    negative.p_inlierThreshold = -1.0;
    EXPECT_THROW(negative.prune(p.source, p.target, p.matches, size, size), std::invalid_argument);
    std::vector<FeatureMatch> outside = p.matches;
    outside[2].targetIndex = 99;
    EXPECT_THROW(MatchScorePruner().prune(p.source, p.target, outside, size, size), std::out_of_range);
    EXPECT_THROW(GMSPruner().prune(p.source, p.target, p.matches, Eigen::Vector2i(0, 480), size),
                 std::invalid_argument);
}

TEST(MatchPruners, MatchScoreKeepsTheBestInScoreOrder) {
    const PlantedMatches p = planted(kMildWarp, 30, 0, 15);  // scores cycle 0..6
    const Eigen::Vector2i size(640, 480);
    MatchScorePruner pruner;
    pruner.p_useMaxNumberOfMatches = true;
    // The threshold keeps the 10 matches scoring 0 or 1 and the cap keeps 8 of them in ascending
    // score, so the five 0s come first and three 1s follow.
    pruner.p_maxNumberOfMatches = 8;
    pruner.p_useMatchScoreThreshold = true;
    pruner.p_matchScoreThreshold = 1.0;
    const std::vector<FeatureMatch> result = pruner.prune(p.source, p.target, p.matches, size, size);
    ASSERT_EQ(result.size(), 8u);
    for (size_t i = 1; i < result.size(); ++i) EXPECT_LE(result[i - 1].score, result[i].score);
    pruner.p_useMaxNumberOfMatches = false;
    EXPECT_EQ(pruner.prune(p.source, p.target, p.matches, size, size).size(), 10u);  // scores 0 and 1, five each
    pruner.p_useMaxNumberOfMatches = true;
    // A negative cap is refused while the cap is in use.
    pruner.p_maxNumberOfMatches = -1;
    EXPECT_THROW(pruner.prune(p.source, p.target, p.matches, size, size), std::invalid_argument);
}

// --------------------------------------------------------------------------- pipeline
namespace {

std::shared_ptr<SharedImageSet> noiseImages(int count, int depth = CV_8U) {
    // count images of 160 x 120 uniform noise, 8-bit by default; the fixed seed makes every call
    // give the same images, and CV_32F gives images the detector refuses.
    auto images = std::make_shared<SharedImageSet>();
    cv::RNG rng(9);
    for (int i = 0; i < count; ++i) {
        cv::Mat pixels(120, 160, depth);
        rng.fill(pixels, cv::RNG::UNIFORM, 0, 255);
        images->add(MemImage::fromMat(pixels));
    }
    return images;
}

}  // namespace

TEST(FeatureDetectionAlgorithm, ReportsTheBlocksOfItsComponents) {
    auto images = noiseImages(2);
    FeatureDetectionAlgorithm algorithm(images.get());
    Properties configuration;
    // The default configuration has blocks for the ORB detector, the sampler and the matcher, and
    // no pruner block.
    algorithm.configuration(&configuration);
    EXPECT_TRUE(configuration.subProperties("ORB Detector Parameters"));
    EXPECT_TRUE(configuration.subProperties("Sampler Parameters"));
    EXPECT_TRUE(configuration.subProperties("Matcher Parameters"));
    EXPECT_FALSE(configuration.subProperties("Pruner Parameters"));

    // Choosing detector and pruner by name changes the blocks that configuration writes; configure
    // must pass the edited values into the newly made components.
    algorithm.p_detectorName = "SIFT";
    algorithm.p_prunerName = "GMS";
    Properties changed;
    algorithm.configuration(&changed);
    changed.subProperties("SIFT Detector Parameters", false)->setParam("numFeatures", 77);
    changed.subProperties("Pruner Parameters", false)->setParam("thresholdFactor", 3);
    algorithm.configure(&changed);
    EXPECT_EQ(dynamic_cast<SIFTFeatureDetector&>(*algorithm.detector()).p_numFeatures.value(), 77);
    EXPECT_EQ(dynamic_cast<GMSPruner&>(*algorithm.pruner()).p_thresholdFactor.value(), 3);
}

TEST(FeatureDetectionAlgorithm, DetectsEveryImageAndKeepsNothingFromAFailedRun) {
    auto images = noiseImages(4);
    // createCompatible accepts 8-bit images and refuses float images and a null entry.
    ASSERT_TRUE(FeatureDetectionAlgorithm::createCompatible(DataList{images.get()}, nullptr));
    EXPECT_FALSE(FeatureDetectionAlgorithm::createCompatible(DataList{noiseImages(1, CV_32F).get()}, nullptr));
    EXPECT_FALSE(FeatureDetectionAlgorithm::createCompatible(DataList{nullptr}, nullptr));

    FeatureDetectionAlgorithm algorithm(images.get());
    algorithm.compute();
    ASSERT_EQ(algorithm.status(), Algorithm::Success);
    ASSERT_EQ(algorithm.detectedFeatures().size(), 4u);
    for (const auto& keypoints : algorithm.detectedFeatures()) EXPECT_GT(keypoints.size(), 100u);

    // A float image added to the set fails the whole next run: status Error and no features kept
    // even for the four good images.
    images->add(MemImage::fromMat(cv::Mat(50, 50, CV_32F, cv::Scalar(1.0f))));
    algorithm.compute();
    EXPECT_EQ(algorithm.status(), Algorithm::Error);
    EXPECT_TRUE(algorithm.detectedFeatures().empty());

    // An unknown detector name leaves the algorithm unconfigured and gives exactly one input
    // warning naming it.
    algorithm.p_detectorName = "NoSuchDetector";
    Log::InputWarnings warnings;
    algorithm.compute();
    EXPECT_EQ(algorithm.status(), Algorithm::Unconfigured);
    EXPECT_EQ(warnings.take(), std::vector<std::string>{"No feature detector is named \"NoSuchDetector\""});
}

namespace {

// Detects features on noise under growing memory margins, from one too small to start to one
// that holds the whole run, printing each reason; ends the process with 0 when the smallest
// margin failed, the largest succeeded and no reason held a library's developer text.
[[noreturn]] void detectWithGrowingMemory() {
    // Small images start the worker threads, which the limits below would not allow; large
    // ones need more memory than the small ones left behind.
    auto small = noiseImages(4);
    FeatureDetectionAlgorithm warmUp(small.get());
    warmUp.compute();
    // OpenCV's threads too, which the small images leave unstarted: under the limits TBB
    // cannot start them, and OpenCV's next parallel loop spun for minutes waiting for them.
    const int openCvThreads = std::max(1, cv::getNumThreads());
    // Each stripe waits, for at most 5 seconds, until every stripe has started, so the stripes
    // cannot run one after another on one thread: OpenCV must bring up all its threads now, before
    // any memory limit applies.
    std::atomic<int> arrived{0};
    cv::parallel_for_(
        cv::Range(0, openCvThreads),
        [&](const cv::Range&) {
            ++arrived;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (arrived.load() < openCvThreads && std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
        },
        openCvThreads);
    // Four 1280 x 960 noise images, 64 times the pixels of the warm-up images.
    auto images = std::make_shared<SharedImageSet>();
    cv::RNG rng(9);
    for (int i = 0; i < 4; ++i) {
        cv::Mat pixels(960, 1280, CV_8U);
        rng.fill(pixels, cv::RNG::UNIFORM, 0, 255);
        images->add(MemImage::fromMat(pixels));
    }
    FeatureDetectionAlgorithm algorithm(images.get());
    // worded starts false when the warm-up failed, so a broken setup cannot pass.
    bool worded = warmUp.status() == Algorithm::Success, smallestFailed = false, largestSucceeded = false;
    // Margins double from 64 KiB to 262144 KiB (256 MiB), 13 runs; kib << 10 turns them into
    // bytes.
    for (size_t kib = 64; kib <= 262144; kib *= 2) {
        TervalonTest::withMemoryMargin(kib << 10, [&] { algorithm.compute(); });
        if (kib == 64) smallestFailed = algorithm.status() != Algorithm::Success;
        if (kib == 262144) largestSucceeded = algorithm.status() == Algorithm::Success;
        for (const std::string& reason : algorithm.failureReasons()) {
            std::fprintf(stderr, "%zu KiB: %s\n", kib, reason.c_str());
            // A reason counts as worded when it holds neither std:: nor OpenCV( and fits on one
            // line.
            worded = worded && reason.find("std::") == std::string::npos && reason.find("OpenCV(") == std::string::npos &&
                     reason.find('\n') == std::string::npos;
        }
    }
    // Exits instead of returning, since the death test judges the child process by its exit code.
    std::exit(worded && smallestFailed && largestSucceeded ? 0 : 1);
}

}  // namespace

TEST(FeatureDetectionAlgorithm, RunningOutOfMemoryIsReportedInWords) {
    // The threadsafe style runs the test in a freshly started process, so the memory limits and
    // the threads started under them stay out of the main test run.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Besides exit code 0, some printed reason must say in those words that memory ran out.
    EXPECT_EXIT(detectWithGrowingMemory(), testing::ExitedWithCode(0), "KiB: .*not enough memory");
}

// --------------------------------------------------------------------------- ORB over a set
namespace {

/// Flat rectangles and discs of random grey values: corners and blobs at many scales.
cv::Mat renderedScene(int width, int height, unsigned seed) {
    // One shape per 400 pixels, 768 for 640 x 480; rectangles are 2r wide and 2 (3r / 5) tall,
    // discs of radius r, with r from 3 to 24.
    cv::Mat image(height, width, CV_8U, cv::Scalar(128));
    cv::RNG rng(seed);
    for (int i = 0; i < width * height / 400; ++i) {
        const cv::Point centre(rng.uniform(0, width), rng.uniform(0, height));
        const int r = rng.uniform(3, 25);
        const cv::Scalar value(rng.uniform(0, 256));
        if (rng.uniform(0, 2) == 0)
            cv::rectangle(image, centre - cv::Point(r, r * 3 / 5), centre + cv::Point(r, r * 3 / 5), value, cv::FILLED);
        else
            cv::circle(image, centre, r, value, cv::FILLED);
    }
    return image;
}

/// Crossed waves of several periods, blurred: weak, smooth corners.
cv::Mat wavyTexture(int width, int height) {
    // Sums and products of sines, blurred with sigma 1.5 (Size(0, 0) lets OpenCV derive the kernel
    // size), so the image holds only weak, smooth corners.
    cv::Mat image(height, width, CV_8U);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.at<uint8_t>(y, x) = cv::saturate_cast<uint8_t>(
                128 + 60 * std::sin(x * 0.21) * std::cos(y * 0.17) + 40 * std::sin((x + 2 * y) * 0.05));
    cv::GaussianBlur(image, image, cv::Size(0, 0), 1.5);
    return image;
}

// Arguments for cv::ORB::create in its parameter order, with a label for the trace; scoreType 0
// and 1 are OpenCV's Harris and FAST scores.
struct ORBSettings {
    const char* what;
    int maxFeatures;
    double scaleFactor;
    int numLevels;
    int edgeThreshold;
    int firstLevel;
    int wtaK;
    int scoreType;
    int patchSize;
    int fastThreshold;
};

const ORBSettings kDefaultORB{"defaults", 1000, 1.2, 8, 31, 0, 2, 0, 31, 20};

void configureORB(FeatureDetectionAlgorithm& algorithm, const ORBSettings& s) {
    // The algorithm's detector must be ORB, as it is by default; dynamic_cast to a reference
    // throws otherwise.
    auto& orb = dynamic_cast<ORBFeatureDetector&>(*algorithm.detector());
    orb.p_maxFeatures = s.maxFeatures;
    orb.p_scaleFactor = s.scaleFactor;
    orb.p_numLevels = s.numLevels;
    orb.p_edgeThreshold = s.edgeThreshold;
    orb.p_firstLevel = s.firstLevel;
    orb.p_wtaK = s.wtaK;
    orb.p_scoreType = s.scoreType;
    orb.p_patchSize = s.patchSize;
    orb.p_fastThreshold = s.fastThreshold;
}

/// Checks `found` against OpenCV's ORB on the whole image: the same keypoints with the same
/// descriptors, strongest first, equally strong ones in OpenCV's order.
void expectOpenCvsORB(const std::vector<Keypoint>& found, const cv::Mat& gray, const ORBSettings& s) {
    std::vector<cv::KeyPoint> keypoints;
    cv::Mat descriptors;
    // With zero maxFeatures OpenCV is not called and the expected list stays empty.
    if (s.maxFeatures > 0)
        cv::ORB::create(s.maxFeatures, float(s.scaleFactor), s.numLevels, s.edgeThreshold, s.firstLevel, s.wtaK,
                        cv::ORB::ScoreType(s.scoreType), s.patchSize, s.fastThreshold)
            ->detectAndCompute(gray, cv::noArray(), keypoints, descriptors);
    // Indices sorted by response, strongest first; stable_sort leaves equal responses in OpenCV's
    // own order, which the detector must reproduce.
    std::vector<int> order(keypoints.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = int(k);
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return keypoints[size_t(a)].response > keypoints[size_t(b)].response; });

    ASSERT_EQ(found.size(), keypoints.size());
    for (size_t k = 0; k < order.size(); ++k) {
        const cv::KeyPoint& want = keypoints[size_t(order[k])];
        const Keypoint& got = found[k];
        ASSERT_EQ(got.location, Eigen::Vector2d(want.pt.x, want.pt.y)) << "keypoint " << k;
        // The scale is OpenCV's keypoint size rounded to an integer, at least 1.
        ASSERT_EQ(got.scale, std::max(1, int(std::lround(want.size)))) << "keypoint " << k;
        ASSERT_EQ(got.angle, double(want.angle)) << "keypoint " << k;
        ASSERT_EQ(got.response, double(want.response)) << "keypoint " << k;
        // Descriptors are compared byte for byte, in the sorted order.
        const cv::Mat row = descriptors.row(order[k]);
        ASSERT_EQ(got.descriptor.bytes, std::vector<uint8_t>(row.ptr<uint8_t>(), row.ptr<uint8_t>() + row.cols))
            << "keypoint " << k;
    }
}

}  // namespace

// The set-wide detection runs ORB one pyramid level at a time; every keypoint and descriptor
// must still be those of OpenCV's call on the whole image, strongest first.
TEST(ORBFeatureDetector, ASetGetsOpenCvsWholeImageKeypointsAndDescriptors) {
    cv::Mat noise(300, 411, CV_8U);
    cv::RNG(5).fill(noise, cv::RNG::UNIFORM, 0, 256);
    const std::vector<std::pair<const char*, cv::Mat>> grays = {
        {"scene", renderedScene(640, 480, 3)},
        {"large scene", renderedScene(1500, 1100, 4)},
        {"small scene", renderedScene(97, 61, 5)},
        {"noise", noise},
        {"wavy texture", wavyTexture(320, 240)},
        {"flat", cv::Mat(200, 200, CV_8U, cv::Scalar(90))},
    };
    auto images = std::make_shared<SharedImageSet>();
    // Each image is cloned into the set so the originals stay as they were for OpenCV's reference
    // run.
    for (const auto& gray : grays) images->add(MemImage::fromMat(gray.second.clone()));

    // The rows span scale factors, level counts, WTA_K from 2 to 4, both score types, enlarged
    // first levels, patches from 2 to 45 and maxFeatures from 0 to 20000.
    const ORBSettings table[] = {
        kDefaultORB,
        {"FAST score, triples, shares that single precision rounds apart", 1385, 1.1, 5, 15, 0, 3, 1, 31, 10},
        {"many fine levels, quadruples, small patch", 3000, 1.1, 12, 5, 0, 4, 0, 15, 30},
        {"enlarged first level, no edge, tiny patch", 100, 2.0, 3, 0, 1, 2, 0, 2, 0},
        {"few features, two enlarged levels", 7, 1.3, 8, 31, 2, 2, 1, 31, 20},
        {"more features than the images hold", 20000, 1.2, 8, 31, 0, 2, 0, 45, 5},
        {"levels down to one pixel", 1000, 1.6, 10, 3, 0, 2, 0, 7, 12},
        {"one level", 1, 1.2, 1, 31, 0, 2, 0, 31, 20},
        {"no features", 0, 1.2, 4, 31, 0, 2, 0, 31, 20},
    };
    for (const ORBSettings& s : table) {
        SCOPED_TRACE(s.what);
        FeatureDetectionAlgorithm algorithm(images.get());
        configureORB(algorithm, s);
        std::vector<int> handedTimes(grays.size(), 0);
        // Counts handler calls per image; each image must be handed over exactly once.
        algorithm.setFeaturesHandler([&](int image, const std::vector<Keypoint>&) { ++handedTimes[size_t(image)]; });
        algorithm.compute();
        ASSERT_EQ(algorithm.status(), Algorithm::Success);
        const auto& found = algorithm.detectedFeatures();
        ASSERT_EQ(found.size(), grays.size());
        for (size_t i = 0; i < grays.size(); ++i) {
            SCOPED_TRACE(grays[i].first);
            EXPECT_EQ(handedTimes[i], 1);
            expectOpenCvsORB(found[i], grays[i].second, s);
        }
    }
}

// Images beyond the first few are cut while others are searched; each must still get its
// own keypoints, and one that cannot be read fails the run.
TEST(ORBFeatureDetector, ASetOfMoreImagesThanThreadsGetsEachImagesKeypoints) {
    // Three images per hardware thread plus one, so images outnumber threads; hardware_concurrency
    // may return 0, hence the max with 1.
    const int count = 3 * int(std::max(1u, std::thread::hardware_concurrency())) + 1;
    auto images = std::make_shared<SharedImageSet>();
    std::vector<cv::Mat> grays;
    for (int i = 0; i < count; ++i) {
        // Widths of 160 + 8i make every image's size distinct, so results handed to the wrong
        // image would be caught.
        grays.push_back(renderedScene(160 + 8 * i, 120, 20 + unsigned(i)));
        images->add(MemImage::fromMat(grays.back().clone()));
    }
    FeatureDetectionAlgorithm algorithm(images.get());
    configureORB(algorithm, kDefaultORB);
    algorithm.compute();
    ASSERT_EQ(algorithm.status(), Algorithm::Success);
    ASSERT_EQ(algorithm.detectedFeatures().size(), size_t(count));
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        expectOpenCvsORB(algorithm.detectedFeatures()[size_t(i)], grays[size_t(i)], kDefaultORB);
    }

    // A float image followed by copies of all the good ones: the run must fail as a whole and keep
    // no features, even for images after the bad one.
    images->add(MemImage::fromMat(cv::Mat(50, 50, CV_32F, cv::Scalar(1.0f))));
    for (int i = 0; i < count; ++i) images->add(MemImage::fromMat(grays[size_t(i)].clone()));
    algorithm.compute();
    EXPECT_EQ(algorithm.status(), Algorithm::Error);
    EXPECT_TRUE(algorithm.detectedFeatures().empty());
}
