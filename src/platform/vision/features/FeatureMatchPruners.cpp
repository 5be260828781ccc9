/*
 * Removes false matches between the keypoints of a source and a target image, in three ways: by
 * fitting a homography or a fundamental matrix with OpenCV's USAC estimator (or fitting both and
 * keeping whichever scores higher), by keeping the matches of lowest score, or by grid-based
 * motion statistics (GMS). Every prune() first checks its parameters and the keypoint indices of
 * the matches, and only then turns the matches into point pairs or unit coordinates and runs the
 * estimation. The kept matches stay in their input order, except in MatchScorePruner, which
 * returns them sorted by score. createFeatureMatchPruner maps a pruner's name to a new instance.
 */
#include "platform/vision/features/FeatureMatchPruners.h"

#include "platform/bindings/Errors.h"
#include "platform/core/Interruption.h"
#include "platform/core/Properties.h"
#include "platform/core/ParameterTable.h"

#include <fmt/format.h>
#include <opencv2/calib3d.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

namespace Tervalon {

namespace {

/// Seed of the robust estimators: the same matches always give the same model.
constexpr int kRandomSeed = 20250;

// Throws std::out_of_range when any match points outside either keypoint list; pointsOf and the
// GMS code index the lists without checking, so this must run before them.
void checkIndices(const std::vector<Keypoint>& source, const std::vector<Keypoint>& target,
                  const std::vector<FeatureMatch>& matches) {
    for (const FeatureMatch& m : matches)
        if (m.sourceIndex < 0 || m.sourceIndex >= int(source.size()) || m.targetIndex < 0 ||
            m.targetIndex >= int(target.size()))
            throw std::out_of_range(fmt::format("match ({}, {}) refers to a keypoint outside the lists of {} and {}",
                                                m.sourceIndex, m.targetIndex, source.size(), target.size()));
}

// The minimum sample of each model: 4 pairs for a homography and 8 for a fundamental matrix. Too
// few matches is reported as an algorithm failure rather than as an empty result.
void requireMatches(const std::vector<FeatureMatch>& matches, size_t needed, const char* model) {
    if (matches.size() < needed)
        throw PyBridgeTools::AlgorithmExecutionError(fmt::format(
            "{} pruning needs at least {} matches, but there are only {}", model, needed, matches.size()));
}

// Two parallel arrays in which element i of each comes from matches[i]; keepMasked relies on that
// order to map the estimator's mask back onto the matches.
struct PointPairs {
    std::vector<cv::Point2d> source, target;
};

// Assumes checkIndices has passed, because the indices are used unchecked.
PointPairs pointsOf(const std::vector<Keypoint>& source, const std::vector<Keypoint>& target,
                    const std::vector<FeatureMatch>& matches) {
    PointPairs pairs;
    for (const FeatureMatch& m : matches) {
        const Eigen::Vector2d& s = source[size_t(m.sourceIndex)].location;
        const Eigen::Vector2d& t = target[size_t(m.targetIndex)].location;
        pairs.source.emplace_back(s.x(), s.y());
        pairs.target.emplace_back(t.x(), t.y());
    }
    return pairs;
}

// A fixed seed and a single thread make repeated runs on the same matches return the same inliers;
// the search stops at 99.9 % confidence or 10000 iterations, whichever comes first.
cv::UsacParams usacParams(double threshold) {
    cv::UsacParams params;
    params.threshold = threshold;
    params.confidence = 0.999;
    params.maxIterations = 10000;
    params.randomGeneratorState = kRandomSeed;
    params.isParallel = false;
    return params;
}

// The mask holds one byte per match, and a nonzero byte marks an inlier. An empty mask keeps
// nothing, and the loop stops at the shorter of the matches and the mask.
std::vector<FeatureMatch> keepMasked(const std::vector<FeatureMatch>& matches, const cv::Mat& mask) {
    std::vector<FeatureMatch> kept;
    if (mask.empty()) return kept;
    // Flattening to a single column reads the mask the same way whether the estimator returns it
    // as N x 1 or as 1 x N.
    const cv::Mat flat = mask.reshape(1, int(mask.total()));
    for (size_t i = 0; i < matches.size() && int(i) < flat.rows; ++i)
        if (flat.at<uint8_t>(int(i))) kept.push_back(matches[i]);
    return kept;
}

cv::Mat estimateHomography(const PointPairs& pairs, double threshold, cv::Mat& mask) {
    // Clears the mask so that the inlier flags keepMasked later reads come only from this
    // estimation.
    mask.release();
    return cv::findHomography(pairs.source, pairs.target, mask, usacParams(threshold));
}

cv::Mat estimateFundamental(const PointPairs& pairs, double threshold, cv::Mat& mask) {
    mask.release();
    cv::Mat F = cv::findFundamentalMat(pairs.source, pairs.target, mask, usacParams(threshold));
    // The seven-point solver may return up to three stacked solutions; USAC gives one.
    if (F.rows > 3) F = F.rowRange(0, 3).clone();
    return F;
}

/// Degenerate matches (all on one point or one line) admit no model: that is a failure, not
/// an empty result.
[[noreturn]] void failNoModel(const char* model, size_t matches) {
    // Reports an empty model as an AlgorithmExecutionError naming the model and the number of
    // matches.
    throw PyBridgeTools::AlgorithmExecutionError(fmt::format("No {} could be estimated from the {} matches", model, matches));
}

}  // namespace

FeatureMatchPruner::~FeatureMatchPruner() = default;

// ---------------------------------------------------------------------------------------
ModelMatchPruner::~ModelMatchPruner() = default;

void ModelMatchPruner::configure(const Properties* properties) {
    visitParameters(*this, ParameterReader{properties});
}

void ModelMatchPruner::configuration(Properties* properties) const {
    // A null target is ignored rather than written to.
    if (!properties) return;
    visitParameters(*this, ParameterWriter{properties});
}

// Rejects NaN, infinite, zero and negative thresholds; for example, 0 or -1 throws
// std::invalid_argument before any estimation starts.
void ModelMatchPruner::checkThreshold() const {
    const double t = p_inlierThreshold;
    if (!std::isfinite(t) || t <= 0.0)
        throw std::invalid_argument(fmt::format("inlier_threshold must be a positive number of pixels, got {}", t));
}

HomographyMatchPruner::HomographyMatchPruner() = default;
// Builds a new base and copies only the threshold's current value from `other`, not the parameter
// object itself.
HomographyMatchPruner::HomographyMatchPruner(HomographyMatchPruner&& other) noexcept : ModelMatchPruner() {
    p_inlierThreshold = other.p_inlierThreshold.value();
}

std::vector<FeatureMatch> HomographyMatchPruner::prune(const std::vector<Keypoint>& source,
                                                       const std::vector<Keypoint>& target,
                                                       const std::vector<FeatureMatch>& matches,
                                                       const Eigen::Vector2i&, const Eigen::Vector2i&) const {
    // Checks run cheapest first: the parameter, then the indices, then the count of matches.
    checkThreshold();
    checkIndices(source, target, matches);
    requireMatches(matches, 4, "Homography");
    cv::Mat mask;
    // An empty matrix means no homography fits, for example when all the points lie on one line.
    if (estimateHomography(pointsOf(source, target, matches), p_inlierThreshold, mask).empty()) {
        failNoModel("homography", matches.size());
    }
    return keepMasked(matches, mask);
}

FundamentalMatrixMatchPruner::FundamentalMatrixMatchPruner() = default;
FundamentalMatrixMatchPruner::FundamentalMatrixMatchPruner(FundamentalMatrixMatchPruner&& other) noexcept
    : ModelMatchPruner() {
    p_inlierThreshold = other.p_inlierThreshold.value();
}

std::vector<FeatureMatch> FundamentalMatrixMatchPruner::prune(const std::vector<Keypoint>& source,
                                                              const std::vector<Keypoint>& target,
                                                              const std::vector<FeatureMatch>& matches,
                                                              const Eigen::Vector2i&, const Eigen::Vector2i&) const {
    checkThreshold();
    checkIndices(source, target, matches);
    // The fundamental matrix needs twice the homography's minimum of matches.
    requireMatches(matches, 8, "Fundamental matrix");
    cv::Mat mask;
    if (estimateFundamental(pointsOf(source, target, matches), p_inlierThreshold, mask).empty()) {
        failNoModel("fundamental matrix", matches.size());
    }
    return keepMasked(matches, mask);
}

// ---------------------------------------------------------------------------------------
namespace {

// Chi-square bounds at 95% for one and two degrees of freedom; the inlier threshold is
// mapped to the two-dimensional one, so a homography inlier is exactly one within it.
constexpr double kChi2OneDof = 3.841;
constexpr double kChi2TwoDof = 5.991;

double homographyScore(const PointPairs& pairs, const cv::Matx33d& H, double invSigma2) {
    const cv::Matx33d Hinv = H.inv();
    auto transferError = [](const cv::Matx33d& M, const cv::Point2d& from, const cv::Point2d& to) {
        const cv::Vec3d p = M * cv::Vec3d(from.x, from.y, 1.0);
        // A point sent to infinity gets an infinite error and so adds nothing to the score.
        if (std::fabs(p[2]) < 1e-12) return std::numeric_limits<double>::infinity();
        const double dx = p[0] / p[2] - to.x, dy = p[1] / p[2] - to.y;
        return dx * dx + dy * dy;
    };
    double score = 0.0;
    for (size_t i = 0; i < pairs.source.size(); ++i) {
        const double forward = transferError(H, pairs.source[i], pairs.target[i]) * invSigma2;
        const double backward = transferError(Hinv, pairs.target[i], pairs.source[i]) * invSigma2;
        if (forward < kChi2TwoDof) score += kChi2TwoDof - forward;
        if (backward < kChi2TwoDof) score += kChi2TwoDof - backward;
    }
    return score;
}

// Scores a fundamental matrix by the squared distance of each point from the epipolar line of its
// partner, measured in both images.
double fundamentalScore(const PointPairs& pairs, const cv::Matx33d& F, double invSigma2) {
    auto lineDistance = [](const cv::Vec3d& line, const cv::Point2d& p) {
        const double n = line[0] * line[0] + line[1] * line[1];
        // A line with no direction gives an infinite distance, so the pair adds nothing.
        if (n < 1e-24) return std::numeric_limits<double>::infinity();
        const double d = line[0] * p.x + line[1] * p.y + line[2];
        return d * d / n;
    };
    double score = 0.0;
    for (size_t i = 0; i < pairs.source.size(); ++i) {
        const cv::Vec3d s(pairs.source[i].x, pairs.source[i].y, 1.0), t(pairs.target[i].x, pairs.target[i].y, 1.0);
        const double inTarget = lineDistance(F * s, pairs.target[i]) * invSigma2;
        // The transpose maps the target point to its epipolar line in the source image.
        const double inSource = lineDistance(F.t() * t, pairs.source[i]) * invSigma2;
        // Scored against the two-dimensional bound, so that both models are compared alike.
        if (inTarget < kChi2OneDof) score += kChi2TwoDof - inTarget;
        if (inSource < kChi2OneDof) score += kChi2TwoDof - inSource;
    }
    return score;
}

}  // namespace

AutomaticMatchPruner::AutomaticMatchPruner() = default;
AutomaticMatchPruner::AutomaticMatchPruner(AutomaticMatchPruner&& other) noexcept : ModelMatchPruner() {
    p_inlierThreshold = other.p_inlierThreshold.value();
}

std::vector<FeatureMatch> AutomaticMatchPruner::prune(const std::vector<Keypoint>& source,
                                                      const std::vector<Keypoint>& target,
                                                      const std::vector<FeatureMatch>& matches,
                                                      const Eigen::Vector2i&, const Eigen::Vector2i&) const {
    checkThreshold();
    checkIndices(source, target, matches);
    requireMatches(matches, 4, "Automatic");
    const PointPairs pairs = pointsOf(source, target, matches);
    const double threshold = p_inlierThreshold;
    // Scales squared errors so that an error of exactly `threshold` pixels reaches the 5.991
    // bound; with threshold 2, invSigma2 = 5.991 / 4 ≈ 1.498.
    const double invSigma2 = kChi2TwoDof / (threshold * threshold);

    cv::Mat homographyMask, fundamentalMask;
    const cv::Mat H = estimateHomography(pairs, threshold, homographyMask);
    // With 4 to 7 matches no fundamental matrix is tried, so fScore is 0 and only the homography
    // can be chosen.
    const cv::Mat F = matches.size() >= 8 ? estimateFundamental(pairs, threshold, fundamentalMask) : cv::Mat();
    const double hScore = H.empty() ? 0.0 : homographyScore(pairs, cv::Matx33d(H), invSigma2);
    const double fScore = F.empty() ? 0.0 : fundamentalScore(pairs, cv::Matx33d(F), invSigma2);
    // Fails when neither model exists, or when neither one has a single pair within its bound.
    if (hScore + fScore <= 0.0) {
        failNoModel("homography or fundamental matrix", matches.size());
    }
    // The homography's share of the combined score picks the mask; for example, hScore 60 and
    // fScore 40 give 0.6, which is then compared with kHomographyShare.
    const bool useHomography = hScore / (hScore + fScore) > kHomographyShare;
    return keepMasked(matches, useHomography ? homographyMask : fundamentalMask);
}

// ---------------------------------------------------------------------------------------
MatchScorePruner::MatchScorePruner() = default;
// Copies the four parameter values out of `other` into new parameter objects.
MatchScorePruner::MatchScorePruner(MatchScorePruner&& other) noexcept
    : FeatureMatchPruner(), p_useMaxNumberOfMatches(other.p_useMaxNumberOfMatches.value()),
      p_maxNumberOfMatches(other.p_maxNumberOfMatches.value()),
      p_useMatchScoreThreshold(other.p_useMatchScoreThreshold.value()),
      p_matchScoreThreshold(other.p_matchScoreThreshold.value()) {}
MatchScorePruner::~MatchScorePruner() = default;

void MatchScorePruner::configure(const Properties* properties) {
    visitParameters(*this, ParameterReader{properties});
}

void MatchScorePruner::configuration(Properties* properties) const {
    if (!properties) return;
    visitParameters(*this, ParameterWriter{properties});
}

std::vector<FeatureMatch> MatchScorePruner::prune(const std::vector<Keypoint>& source,
                                                  const std::vector<Keypoint>& target,
                                                  const std::vector<FeatureMatch>& matches, const Eigen::Vector2i&,
                                                  const Eigen::Vector2i&) const {
    // A negative limit is rejected only when the limit is in use.
    if (p_useMaxNumberOfMatches && p_maxNumberOfMatches < 0)
        throw std::invalid_argument(
            fmt::format("max_number_of_matches must not be negative, got {}", p_maxNumberOfMatches.value()));
    // NaN is rejected here because it would fail every comparison below and so remove every match.
    if (p_useMatchScoreThreshold && std::isnan(p_matchScoreThreshold.value()))
        throw std::invalid_argument("match_score_threshold is NaN");
    // After the checks, the matches are sorted by ascending score, those above the threshold are
    // dropped, and the rest are cut to the limit, so the lowest scores survive.
    checkIndices(source, target, matches);
    std::vector<FeatureMatch> kept = matches;
    // The stable sort keeps equal scores in their input order, so a cut at the limit drops the
    // later ones of a tie.
    std::stable_sort(kept.begin(), kept.end(), [](const FeatureMatch& a, const FeatureMatch& b) {
        return a.score < b.score;
    });
    if (p_useMatchScoreThreshold) {
        const double threshold = p_matchScoreThreshold;
        // Written as a negation so that matches whose own score is NaN are removed as well.
        kept.erase(std::remove_if(kept.begin(), kept.end(), [&](const FeatureMatch& m) { return !(m.score <= threshold); }),
                   kept.end());
    }
    // For example, a limit of 100 with 250 matches left keeps the 100 lowest scores; a limit of 0
    // returns nothing.
    if (p_useMaxNumberOfMatches && kept.size() > size_t(p_maxNumberOfMatches.value()))
        kept.resize(size_t(p_maxNumberOfMatches.value()));
    return kept;
}

// ---------------------------------------------------------------------------------------
namespace {

// The source grid is always kGmsGrid x kGmsGrid cells; the target grid's side is this number times
// a scale.
constexpr int kGmsGrid = 20;

/// For each of the nine cells of a 3 x 3 neighbourhood (row by row), the cell it lands on
/// when the neighbourhood turns by `step` eighths of a turn: the ring of eight neighbours
/// shifts by `step` places, the centre stays.
std::array<int, 9> rotatedNeighbourhood(int step) {
    // The eight neighbour positions of a row-by-row 3 x 3 block, going round from the top-left
    // corner. With step 1, pattern[1] = ring[0] = 0, so the top neighbour lands on the top-left
    // one.
    static const std::array<int, 8> ring = {0, 1, 2, 5, 8, 7, 6, 3};
    std::array<int, 9> pattern{};
    pattern[4] = 4;
    for (int p = 0; p < 8; ++p) pattern[size_t(ring[size_t(p)])] = ring[size_t((p - step + 8) % 8)];
    return pattern;
}

struct GmsGrid {
    int cols, rows;
    // Returns -1 outside [0, 1); a keypoint at exactly the image width gives u = 1 and falls out
    // of the grid.
    int cellOf(double u, double v) const {  // u, v in [0, 1) of the image
        const int cx = int(std::floor(u * cols)), cy = int(std::floor(v * rows));
        if (cx < 0 || cy < 0 || cx >= cols || cy >= rows) return -1;
        return cy * cols + cx;
    }
    /// The neighbour at (dx, dy) of a cell, -1 outside the grid.
    int neighbour(int cell, int dx, int dy) const {
        // Cells are numbered row by row, so the column is cell % cols and the row is cell / cols.
        const int cx = cell % cols + dx, cy = cell / cols + dy;
        if (cx < 0 || cy < 0 || cx >= cols || cy >= rows) return -1;
        return cy * cols + cx;
    }
};

/// Inlier flags of one variant (target grid, neighbourhood rotation), united over the four
/// half-cell shifts of the source grid.
std::vector<char> gmsInliers(const std::vector<Eigen::Vector2d>& sourceUnit, const std::vector<Eigen::Vector2d>& targetUnit,
                             const GmsGrid& targetGrid, const std::array<int, 9>& rotation, double factor) {
    const size_t n = sourceUnit.size();
    const GmsGrid sourceGrid{kGmsGrid, kGmsGrid};
    const int sourceCells = sourceGrid.cols * sourceGrid.rows;
    const int targetCells = targetGrid.cols * targetGrid.rows;
    std::vector<char> inlier(n, 0);
    std::vector<int> sourceCell(n), targetCell(n);
    // Target cells are computed once, because only the source grid is shifted.
    for (size_t i = 0; i < n; ++i) targetCell[i] = targetGrid.cellOf(targetUnit[i].x(), targetUnit[i].y());

    // The number of matches from each source cell to each target cell: 400 x 400 counts at scale
    // 1, and 400 x 1600 at scale 2.
    std::vector<int> motion(size_t(sourceCells) * size_t(targetCells));
    std::vector<int> pointsPerCell(static_cast<size_t>(sourceCells));
    std::vector<int> bestTarget(static_cast<size_t>(sourceCells));
    for (int shift = 0; shift < 4; ++shift) {
        // Shift 0 uses no offset, shifts 1 and 2 move the grid by half a cell in u or in v, and
        // shift 3 moves it in both. Points pushed past 1 are skipped in that pass.
        const double su = (shift & 1) ? 0.5 / sourceGrid.cols : 0.0;
        const double sv = (shift & 2) ? 0.5 / sourceGrid.rows : 0.0;
        std::fill(motion.begin(), motion.end(), 0);
        std::fill(pointsPerCell.begin(), pointsPerCell.end(), 0);
        for (size_t i = 0; i < n; ++i) {
            sourceCell[i] = sourceGrid.cellOf(sourceUnit[i].x() + su, sourceUnit[i].y() + sv);
            if (sourceCell[i] < 0) continue;
            ++pointsPerCell[size_t(sourceCell[i])];
            if (targetCell[i] >= 0) ++motion[size_t(sourceCell[i]) * size_t(targetCells) + size_t(targetCell[i])];
        }
        // For each occupied source cell, picks the target cell that receives most of its matches.
        // It then sums the matches between its 3 x 3 neighbours and the rotated neighbours of that
        // target cell.
        for (int cell = 0; cell < sourceCells; ++cell) {
            bestTarget[size_t(cell)] = -1;
            if (pointsPerCell[size_t(cell)] == 0) continue;
            const int* row = &motion[size_t(cell) * size_t(targetCells)];
            const int best = int(std::max_element(row, row + targetCells) - row);
            if (row[best] == 0) continue;
            double score = 0.0, expected = 0.0;
            int counted = 0;
            for (int k = 0; k < 9; ++k) {
                const int s = sourceGrid.neighbour(cell, k % 3 - 1, k / 3 - 1);
                const int r = rotation[size_t(k)];
                const int t = targetGrid.neighbour(best, r % 3 - 1, r / 3 - 1);
                if (s < 0 || t < 0) continue;
                score += motion[size_t(s) * size_t(targetCells) + size_t(t)];
                expected += pointsPerCell[size_t(s)];
                ++counted;
            }
            // The bar grows with the square root of the mean number of points in the counted
            // neighbour cells; for example, factor 6 and a mean of 16 give 24, so a score of 30
            // passes.
            const double threshold = factor * std::sqrt(expected / std::max(counted, 1));
            if (score >= threshold) bestTarget[size_t(cell)] = best;
        }
        // Flags are only ever set, never cleared, so a match counts as an inlier if any of the
        // four shifts accepts its cell pair.
        for (size_t i = 0; i < n; ++i)
            if (sourceCell[i] >= 0 && targetCell[i] >= 0 && bestTarget[size_t(sourceCell[i])] == targetCell[i])
                inlier[i] = 1;
    }
    return inlier;
}

}  // namespace

GMSPruner::GMSPruner() = default;
GMSPruner::GMSPruner(GMSPruner&& other) noexcept
    : FeatureMatchPruner(), p_considerRotation(other.p_considerRotation.value()),
      p_considerScale(other.p_considerScale.value()), p_thresholdFactor(other.p_thresholdFactor.value()) {}
GMSPruner::~GMSPruner() = default;

void GMSPruner::configure(const Properties* properties) {
    visitParameters(*this, ParameterReader{properties});
}

void GMSPruner::configuration(Properties* properties) const {
    if (!properties) return;
    visitParameters(*this, ParameterWriter{properties});
}

std::vector<FeatureMatch> GMSPruner::prune(const std::vector<Keypoint>& source, const std::vector<Keypoint>& target,
                                           const std::vector<FeatureMatch>& matches,
                                           const Eigen::Vector2i& sourceSize,
                                           const Eigen::Vector2i& targetSize) const {
    // A factor of 0 makes every bar 0, so every occupied source cell with a best target passes.
    if (p_thresholdFactor < 0)
        throw std::invalid_argument(
            fmt::format("threshold_factor must not be negative, got {}", p_thresholdFactor.value()));
    // Both sizes are needed to bring the locations into unit coordinates.
    if ((sourceSize.array() <= 0).any() || (targetSize.array() <= 0).any())
        throw std::invalid_argument("GMS pruning needs the sizes of both images");
    checkIndices(source, target, matches);
    // No matches means no grid work and an empty result.
    if (matches.empty()) return {};

    std::vector<Eigen::Vector2d> sourceUnit, targetUnit;
    for (const FeatureMatch& m : matches) {
        // Divides x by the width and y by the height, which maps the image onto [0, 1) in each
        // axis.
        sourceUnit.push_back(source[size_t(m.sourceIndex)].location.cwiseQuotient(sourceSize.cast<double>()));
        targetUnit.push_back(target[size_t(m.targetIndex)].location.cwiseQuotient(targetSize.cast<double>()));
    }

    std::vector<double> scales = {1.0};
    // The scales resize only the target grid; the source grid stays at 20 cells per side.
    if (p_considerScale) scales = {1.0, 0.5, std::sqrt(0.5), std::sqrt(2.0), 2.0};
    const int rotations = p_considerRotation ? 8 : 1;
    std::vector<char> best;
    size_t bestCount = 0;
    for (double scale : scales) {
        // Rounded sides: 0.5 gives 10, √0.5 gives 14, 1 gives 20, √2 gives 28 and 2 gives 40,
        // never less than 1.
        const int size = std::max(1, int(std::lround(kGmsGrid * scale)));
        for (int step = 0; step < rotations; ++step) {
            // Up to 40 passes over every match.
            Interruption::check();
            std::vector<char> inlier =
                gmsInliers(sourceUnit, targetUnit, GmsGrid{size, size}, rotatedNeighbourhood(step), p_thresholdFactor);
            const size_t count = size_t(std::count(inlier.begin(), inlier.end(), 1));
            // Taking the first variant even with no inliers makes `best` hold one flag per match;
            // a strict comparison keeps the earliest variant on ties.
            if (best.empty() || count > bestCount) {
                best = std::move(inlier);
                bestCount = count;
            }
        }
    }
    std::vector<FeatureMatch> kept;
    for (size_t i = 0; i < matches.size(); ++i)
        if (best[i]) kept.push_back(matches[i]);
    return kept;
}

// Unknown names give null; "None" gives the IdentityMatchPruner.
std::unique_ptr<FeatureMatchPruner> createFeatureMatchPruner(const std::string& name) {
    if (name == "None") return std::make_unique<IdentityMatchPruner>();
    if (name == "Homography") return std::make_unique<HomographyMatchPruner>();
    if (name == "FundamentalMatrix") return std::make_unique<FundamentalMatrixMatchPruner>();
    if (name == "Automatic") return std::make_unique<AutomaticMatchPruner>();
    if (name == "MatchScore") return std::make_unique<MatchScorePruner>();
    if (name == "GMS") return std::make_unique<GMSPruner>();
    return nullptr;
}

}  // namespace Tervalon
