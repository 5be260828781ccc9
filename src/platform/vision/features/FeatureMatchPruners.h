#pragma once

#include "platform/core/Configurable.h"
#include "platform/core/ObservableParameter.h"
#include "platform/vision/features/Keypoint.h"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

namespace Tervalon {

/// Removes candidate matches that violate a constraint. prune() throws std::invalid_argument
/// for parameters it cannot use, std::out_of_range for a match whose index is outside its
/// keypoint list, and PyBridgeTools::AlgorithmExecutionError when there are too few matches
/// to estimate its model or they are degenerate (all on one point or one line). Randomised estimation is seeded, so the same input gives the same
/// matches.
class FeatureMatchPruner : public Configurable {
public:
    ~FeatureMatchPruner() override;
    /// The key under which the detection pipeline selects this pruner; "None" means no pruning.
    virtual std::string name() const = 0;
    /// The kept matches, in the order of `matches`. Sizes are width and height in pixels.
    virtual std::vector<FeatureMatch> prune(const std::vector<Keypoint>& source, const std::vector<Keypoint>& target,
                                            const std::vector<FeatureMatch>& matches,
                                            const Eigen::Vector2i& sourceSize,
                                            const Eigen::Vector2i& targetSize) const = 0;
};

/// Keeps every match; its name "None" tells the pipeline to skip pruning.
class IdentityMatchPruner : public FeatureMatchPruner {
public:
    std::string name() const override { return "None"; }
    std::vector<FeatureMatch> prune(const std::vector<Keypoint>&, const std::vector<Keypoint>&,
                                    const std::vector<FeatureMatch>& matches, const Eigen::Vector2i&,
                                    const Eigen::Vector2i&) const override {
        return matches;
    }
};

/// Base of the pruners that fit a two-view model: `inlierThreshold` is the largest distance
/// in pixels from the model's prediction at which a match counts as an inlier.
class ModelMatchPruner : public FeatureMatchPruner {
public:
    ~ModelMatchPruner() override;
    void configure(const Properties* properties) override;
    void configuration(Properties* properties) const override;
    /// The pruner's parameters as (key, parameter) pairs, in the order configuration() writes
    /// them; the Python binding takes its keywords from the same list.
    template <class Self, class Visit>
    static void visitParameters(Self& self, Visit&& visit);

    ObservableParameter<double> p_inlierThreshold{3.0};

protected:
    void checkThreshold() const;
};

/// Keeps the inliers of a homography (a planar scene, or a camera that only rotates),
/// estimated with cv::findHomography (USAC). Needs at least 4 matches.
class HomographyMatchPruner : public ModelMatchPruner {
public:
    HomographyMatchPruner();
    HomographyMatchPruner(HomographyMatchPruner&& other) noexcept;
    std::string name() const override { return "Homography"; }
    std::vector<FeatureMatch> prune(const std::vector<Keypoint>& source, const std::vector<Keypoint>& target,
                                    const std::vector<FeatureMatch>& matches, const Eigen::Vector2i& sourceSize,
                                    const Eigen::Vector2i& targetSize) const override;
};

/// Keeps the inliers of a fundamental matrix (any rigid scene seen by two pinhole cameras),
/// estimated with cv::findFundamentalMat (USAC); the distance is to the epipolar line.
/// Needs at least 8 matches.
class FundamentalMatrixMatchPruner : public ModelMatchPruner {
public:
    FundamentalMatrixMatchPruner();
    FundamentalMatrixMatchPruner(FundamentalMatrixMatchPruner&& other) noexcept;
    std::string name() const override { return "FundamentalMatrix"; }
    std::vector<FeatureMatch> prune(const std::vector<Keypoint>& source, const std::vector<Keypoint>& target,
                                    const std::vector<FeatureMatch>& matches, const Eigen::Vector2i& sourceSize,
                                    const Eigen::Vector2i& targetSize) const override;
};

/// Estimates both models and keeps the inliers of the one that explains the matches better.
/// Each model is scored by the symmetric transfer error of every match, truncated at the
/// inlier threshold (the score of ORB-SLAM's initialisation); the homography is chosen when
/// its share of the two scores exceeds kHomographyShare. With fewer than 8 matches only the
/// homography can be estimated; fewer than 4 is an error.
class AutomaticMatchPruner : public ModelMatchPruner {
public:
    static constexpr double kHomographyShare = 0.45;

    AutomaticMatchPruner();
    AutomaticMatchPruner(AutomaticMatchPruner&& other) noexcept;
    std::string name() const override { return "Automatic"; }
    std::vector<FeatureMatch> prune(const std::vector<Keypoint>& source, const std::vector<Keypoint>& target,
                                    const std::vector<FeatureMatch>& matches, const Eigen::Vector2i& sourceSize,
                                    const Eigen::Vector2i& targetSize) const override;
};

/// Keeps the matches with the smallest scores (distances): with `useMatchScoreThreshold`
/// only those whose score is at most `matchScoreThreshold`, with `useMaxNumberOfMatches`
/// at most `maxNumberOfMatches` of them. The result is ordered by score.
class MatchScorePruner : public FeatureMatchPruner {
public:
    MatchScorePruner();
    MatchScorePruner(MatchScorePruner&& other) noexcept;
    ~MatchScorePruner() override;
    std::string name() const override { return "MatchScore"; }
    void configure(const Properties* properties) override;
    void configuration(Properties* properties) const override;
    /// The pruner's parameters as (key, parameter) pairs, in the order configuration() writes
    /// them; the Python binding takes its keywords from the same list.
    template <class Self, class Visit>
    static void visitParameters(Self& self, Visit&& visit);
    std::vector<FeatureMatch> prune(const std::vector<Keypoint>& source, const std::vector<Keypoint>& target,
                                    const std::vector<FeatureMatch>& matches, const Eigen::Vector2i& sourceSize,
                                    const Eigen::Vector2i& targetSize) const override;

    ObservableParameter<bool> p_useMaxNumberOfMatches{true};
    ObservableParameter<int> p_maxNumberOfMatches{500};
    ObservableParameter<bool> p_useMatchScoreThreshold{false};
    ObservableParameter<double> p_matchScoreThreshold{64.0};
};

/// Grid-based motion statistics (Bian et al., CVPR 2017): a true match has many other
/// matches between the neighbourhoods of its two cells, a wrong one has few. Both images
/// get a 20 x 20 grid; a match is kept when its cell pair is the best one of its source
/// cell and the matches between the 3 x 3 neighbourhoods reach `thresholdFactor` times the
/// square root of the mean number of keypoints per neighbouring cell. The grid is also
/// tried shifted by half a cell. With `considerRotation` the eight rotations of the
/// neighbourhood are tried, with `considerScale` five target grid sizes; the variant with
/// the most inliers wins.
class GMSPruner : public FeatureMatchPruner {
public:
    GMSPruner();
    GMSPruner(GMSPruner&& other) noexcept;
    ~GMSPruner() override;
    std::string name() const override { return "GMS"; }
    void configure(const Properties* properties) override;
    void configuration(Properties* properties) const override;
    /// The pruner's parameters as (key, parameter) pairs, in the order configuration() writes
    /// them; the Python binding takes its keywords from the same list.
    template <class Self, class Visit>
    static void visitParameters(Self& self, Visit&& visit);
    std::vector<FeatureMatch> prune(const std::vector<Keypoint>& source, const std::vector<Keypoint>& target,
                                    const std::vector<FeatureMatch>& matches, const Eigen::Vector2i& sourceSize,
                                    const Eigen::Vector2i& targetSize) const override;

    ObservableParameter<bool> p_considerRotation{false};
    ObservableParameter<bool> p_considerScale{false};
    ObservableParameter<int> p_thresholdFactor{6};
};

template <class Self, class Visit>
void ModelMatchPruner::visitParameters(Self& self, Visit&& visit) {
    visit("inlierThreshold", self.p_inlierThreshold);
}

template <class Self, class Visit>
void MatchScorePruner::visitParameters(Self& self, Visit&& visit) {
    visit("useMaxNumberOfMatches", self.p_useMaxNumberOfMatches);
    visit("maxNumberOfMatches", self.p_maxNumberOfMatches);
    visit("useMatchScoreThreshold", self.p_useMatchScoreThreshold);
    visit("matchScoreThreshold", self.p_matchScoreThreshold);
}

template <class Self, class Visit>
void GMSPruner::visitParameters(Self& self, Visit&& visit) {
    visit("considerRotation", self.p_considerRotation);
    visit("considerScale", self.p_considerScale);
    visit("thresholdFactor", self.p_thresholdFactor);
}

/// The pruner of that name ("None", "Homography", "FundamentalMatrix", "Automatic",
/// "MatchScore", "GMS"), or null.
std::unique_ptr<FeatureMatchPruner> createFeatureMatchPruner(const std::string& name);

}  // namespace Tervalon
