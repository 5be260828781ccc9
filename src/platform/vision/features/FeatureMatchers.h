#pragma once

#include "platform/core/Configurable.h"
#include "platform/core/ObservableParameter.h"
#include "platform/vision/features/Keypoint.h"

#include <opencv2/core.hpp>

#include <memory>
#include <string>
#include <vector>

namespace Tervalon {

/// Finds candidate correspondences between the keypoints of two images by their descriptors.
/// match() throws std::invalid_argument for descriptors or parameters it cannot use (a norm
/// that does not fit the descriptor type, a NaN ratio); OpenCV exceptions pass through.
class FeatureMatcher : public Configurable {
public:
    ~FeatureMatcher() override;
    /// The key under which the detection pipeline selects this matcher.
    virtual std::string name() const = 0;
    /// Matches with `sourceIndex` into `source` and `targetIndex` into `target`; `score` is
    /// the descriptor distance under the matcher's norm.
    virtual std::vector<FeatureMatch> match(const std::vector<Keypoint>& source,
                                            const std::vector<Keypoint>& target) const = 0;
};

/// Nearest neighbour by descriptor distance, on cv::BFMatcher for the L1, L2 and Hamming
/// norms. DOT_PRODUCT compares float descriptors by angle (binary ones are refused, as by L1
/// and L2): they are normalised, the score is the distance between the unit vectors, and Lowe's
/// ratio test keeps a match only when its distance is below `ratioThreshold` times the
/// second best. With `crossCheck` a match is kept only when it is also the best one from
/// the target's side.
class BruteForceMatcher : public FeatureMatcher {
public:
    enum class Norm : int { L1 = 0, L2 = 1, HAMMING = 2, HAMMING2 = 3, DOT_PRODUCT = 4 };

    BruteForceMatcher();
    BruteForceMatcher(BruteForceMatcher&& other) noexcept;
    ~BruteForceMatcher() override;

    std::string name() const override { return "BruteForce"; }
    void configure(const Properties* properties) override;
    void configuration(Properties* properties) const override;
    /// The matcher's parameters as (key, parameter) pairs, in the order configuration() writes
    /// them; the Python binding takes its keywords from the same list.
    template <class Self, class Visit>
    static void visitParameters(Self& self, Visit&& visit);
    std::vector<FeatureMatch> match(const std::vector<Keypoint>& source,
                                    const std::vector<Keypoint>& target) const override;

    ObservableParameter<Norm> p_norm{Norm::HAMMING};
    ObservableParameter<bool> p_crossCheck{true};
    ObservableParameter<double> p_ratioThreshold{0.8};
};

/// Matches each source keypoint with the best target keypoint within `windowSize` pixels of
/// its location (small motion between the images, as in tracking). The targets are bucketed
/// on a grid of window-sized cells. With `checkOrientation`, candidates whose orientation
/// differs by more than kMaxOrientationDifference degrees are skipped. Each target keeps
/// only its best source.
class GridBasedMatcher : public FeatureMatcher {
public:
    using Norm = BruteForceMatcher::Norm;
    static constexpr double kMaxOrientationDifference = 30.0;

    GridBasedMatcher();
    GridBasedMatcher(GridBasedMatcher&& other) noexcept;
    ~GridBasedMatcher() override;

    std::string name() const override { return "GridBased"; }
    void configure(const Properties* properties) override;
    void configuration(Properties* properties) const override;
    /// The matcher's parameters as (key, parameter) pairs, in the order configuration() writes
    /// them; the Python binding takes its keywords from the same list.
    template <class Self, class Visit>
    static void visitParameters(Self& self, Visit&& visit);
    std::vector<FeatureMatch> match(const std::vector<Keypoint>& source,
                                    const std::vector<Keypoint>& target) const override;

    ObservableParameter<Norm> p_norm{Norm::HAMMING};
    ObservableParameter<int> p_windowSize{30};
    ObservableParameter<bool> p_checkOrientation{false};
};

/// The matcher of that name ("BruteForce", "GridBased"), or null.
std::unique_ptr<FeatureMatcher> createFeatureMatcher(const std::string& name);

template <class Self, class Visit>
void BruteForceMatcher::visitParameters(Self& self, Visit&& visit) {
    visit("norm", self.p_norm);
    visit("crossCheck", self.p_crossCheck);
    visit("ratioThreshold", self.p_ratioThreshold);
}

template <class Self, class Visit>
void GridBasedMatcher::visitParameters(Self& self, Visit&& visit) {
    visit("norm", self.p_norm);
    visit("windowSize", self.p_windowSize);
    visit("checkOrientation", self.p_checkOrientation);
}

/// The descriptors of the keypoints as one matrix (CV_8U rows for binary, CV_32F for
/// float descriptors). Throws std::invalid_argument when a keypoint has none or they
/// differ in type or length.
cv::Mat descriptorMatrix(const std::vector<Keypoint>& keypoints, const char* which);

}  // namespace Tervalon
