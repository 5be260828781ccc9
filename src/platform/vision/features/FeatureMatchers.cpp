#include "platform/vision/features/FeatureMatchers.h"

#include "platform/core/Parallel.h"
#include "platform/core/Properties.h"
#include "platform/core/ParameterTable.h"

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <unordered_map>

namespace Tervalon {

namespace {

const char* normName(BruteForceMatcher::Norm norm) {
    switch (norm) {
        case BruteForceMatcher::Norm::L1: return "L1";
        case BruteForceMatcher::Norm::L2: return "L2";
        case BruteForceMatcher::Norm::HAMMING: return "HAMMING";
        case BruteForceMatcher::Norm::HAMMING2: return "HAMMING2";
        case BruteForceMatcher::Norm::DOT_PRODUCT: return "DOT_PRODUCT";
    }
    return "unknown";
}

/// The OpenCV norm, after checking that it fits the descriptors (CV_8U binary, CV_32F float).
int openCvNorm(BruteForceMatcher::Norm norm, int descriptorDepth) {
    const bool binary = descriptorDepth == CV_8U;
    switch (norm) {
        case BruteForceMatcher::Norm::L1:
        case BruteForceMatcher::Norm::L2:
        case BruteForceMatcher::Norm::DOT_PRODUCT:
            // A dot product of bit patterns read as bytes measures nothing about the features.
            if (binary)
                throw std::invalid_argument(fmt::format(
                    "the {} norm needs float descriptors (such as SIFT's), but these are binary; use HAMMING or "
                    "HAMMING2",
                    normName(norm)));
            if (norm == BruteForceMatcher::Norm::DOT_PRODUCT) return -1;
            return norm == BruteForceMatcher::Norm::L1 ? cv::NORM_L1 : cv::NORM_L2;
        case BruteForceMatcher::Norm::HAMMING:
        case BruteForceMatcher::Norm::HAMMING2:
            if (!binary)
                throw std::invalid_argument(fmt::format(
                    "the {} norm needs binary descriptors (such as ORB's), but these are float; use L1, L2 or "
                    "DOT_PRODUCT",
                    normName(norm)));
            return norm == BruteForceMatcher::Norm::HAMMING ? cv::NORM_HAMMING : cv::NORM_HAMMING2;
    }
    throw std::invalid_argument(fmt::format("unknown norm {}", int(norm)));
}

/// Scales the rows of a float matrix to unit length in place (zero rows stay zero). Each row
/// is viewed through a header of its own, which unlike Mat::row() touches no reference count.
void scaleRowsToUnitLength(cv::Mat& descriptors) {
    for (int r = 0; r < descriptors.rows; ++r) {
        cv::Mat row(1, descriptors.cols, CV_32F, descriptors.ptr<float>(r));
        const double length = cv::norm(row);
        if (length > 0) row /= length;
    }
}

void checkSameKind(const cv::Mat& source, const cv::Mat& target) {
    if (source.depth() != target.depth() || source.cols != target.cols)
        throw std::invalid_argument(
            "the source and target descriptors differ in type or length; were they found by the same detector?");
}

/// Matching by the angle between float descriptors: the score is the distance between the
/// unit vectors, sqrt(2 - 2 cos). The descriptors are normalised and compared by L2, which
/// is that distance.
std::vector<FeatureMatch> matchByDotProduct(cv::Mat source, cv::Mat target, double ratio, bool crossCheck) {
    scaleRowsToUnitLength(source);
    scaleRowsToUnitLength(target);

    cv::BFMatcher matcher(cv::NORM_L2, false);
    std::vector<std::vector<cv::DMatch>> nearest;
    matcher.knnMatch(source, target, nearest, 2);
    std::vector<int> bestSourceOfTarget;
    if (crossCheck) {
        std::vector<cv::DMatch> reverse;
        matcher.match(target, source, reverse);
        bestSourceOfTarget.assign(size_t(target.rows), -1);
        for (const cv::DMatch& m : reverse) bestSourceOfTarget[size_t(m.queryIdx)] = m.trainIdx;
    }
    std::vector<FeatureMatch> matches;
    for (const std::vector<cv::DMatch>& candidates : nearest) {
        if (candidates.empty()) continue;
        const cv::DMatch& best = candidates[0];
        const double d1 = best.distance;
        if (candidates.size() > 1 && !(d1 < ratio * double(candidates[1].distance))) continue;
        if (crossCheck && bestSourceOfTarget[size_t(best.trainIdx)] != best.queryIdx) continue;
        matches.push_back({best.queryIdx, best.trainIdx, d1});
    }
    return matches;
}

/// Bits (HAMMING) or 2-bit cells (HAMMING2) set in a word of differences.
template <bool Cells>
inline __attribute__((always_inline)) int setCount(uint64_t x) {
    if (Cells) x = (x | (x >> 1)) & 0x5555555555555555ull;
    return __builtin_popcountll(x);
}

/// For rows [begin, end) of `from`, the nearest row of `to` (the first on ties) and its
/// distance, as OpenCV's brute-force search gives them. `Length` is the descriptor length
/// in bytes when fixed at compile time (ORB's 32), else 0.
template <bool Cells, int Length>
inline __attribute__((always_inline)) void nearestRowsOf(const cv::Mat& from, const cv::Mat& to, int begin, int end,
                                                         int* index, int* distance) {
    const size_t length = Length > 0 ? size_t(Length) : size_t(from.cols);
    for (int r = begin; r < end; ++r) {
        const uint8_t* a = from.ptr<uint8_t>(r);
        int best = std::numeric_limits<int>::max(), bestIndex = -1;
        for (int j = 0; j < to.rows; ++j) {
            const uint8_t* b = to.ptr<uint8_t>(j);
            int d = 0;
            size_t k = 0;
            for (; k + 8 <= length; k += 8) {
                uint64_t x, y;
                std::memcpy(&x, a + k, 8);
                std::memcpy(&y, b + k, 8);
                d += setCount<Cells>(x ^ y);
            }
            for (; k < length; ++k) d += setCount<Cells>(uint64_t(a[k] ^ b[k]));
            if (d < best) {
                best = d;
                bestIndex = j;
            }
        }
        index[r] = bestIndex;
        distance[r] = best;
    }
}

__attribute__((target_clones("popcnt", "default"))) void nearestRows(const cv::Mat& from, const cv::Mat& to,
                                                                    bool cells, int begin, int end, int* index,
                                                                    int* distance) {
    if (from.cols == 32) {
        if (cells)
            nearestRowsOf<true, 32>(from, to, begin, end, index, distance);
        else
            nearestRowsOf<false, 32>(from, to, begin, end, index, distance);
    } else if (cells) {
        nearestRowsOf<true, 0>(from, to, begin, end, index, distance);
    } else {
        nearestRowsOf<false, 0>(from, to, begin, end, index, distance);
    }
}

/// cv::BFMatcher(norm, crossCheck).match for the bit-count norms, without OpenCV's cost per
/// descriptor pair (its distance call per pair costs more than the bit count), and spread
/// over our helpers for a large pair. The nearest target of each source depends on that
/// source's row alone, so blocks of rows give what one pass gives; with the cross-check a
/// pair is kept when each is the other's nearest, as OpenCV keeps it.
std::vector<FeatureMatch> matchByBitCount(const cv::Mat& source, const cv::Mat& target, bool cells, bool crossCheck) {
    constexpr int rows = 64;
    std::vector<int> forwardIndex(size_t(source.rows)), forwardDistance(size_t(source.rows));
    std::vector<int> backwardIndex(crossCheck ? size_t(target.rows) : 0), backwardDistance(backwardIndex.size());
    const int forwardBlocks = (source.rows + rows - 1) / rows;
    const int blocks = forwardBlocks + (crossCheck ? (target.rows + rows - 1) / rows : 0);
    auto nearest = [&](int block) {
        if (block < forwardBlocks)
            nearestRows(source, target, cells, block * rows, std::min((block + 1) * rows, source.rows),
                        forwardIndex.data(), forwardDistance.data());
        else
            nearestRows(target, source, cells, (block - forwardBlocks) * rows,
                        std::min((block - forwardBlocks + 1) * rows, target.rows), backwardIndex.data(),
                        backwardDistance.data());
    };
    // A small pair is not worth waking the helpers for.
    if (double(source.rows) * double(target.rows) * source.cols < 2e6)
        for (int b = 0; b < blocks; ++b) nearest(b);
    else
        Parallel::forEach(blocks, nearest);

    std::vector<FeatureMatch> matches;
    matches.reserve(size_t(source.rows));
    for (int i = 0; i < source.rows; ++i) {
        const int j = forwardIndex[size_t(i)];
        if (j < 0 || (crossCheck && backwardIndex[size_t(j)] != i)) continue;
        matches.push_back({i, j, double(float(forwardDistance[size_t(i)]))});
    }
    return matches;
}

}  // namespace

cv::Mat descriptorMatrix(const std::vector<Keypoint>& keypoints, const char* which) {
    if (keypoints.empty()) return {};
    const ByteBuffer& first = keypoints.front().descriptor;
    const size_t length = first.bytes.size();
    if (length == 0 || (first.elementType == ByteBuffer::Float32 && length % sizeof(float) != 0))
        throw std::invalid_argument(fmt::format("the {} keypoints have no descriptors", which));
    const bool isFloat = first.elementType == ByteBuffer::Float32;
    cv::Mat matrix(int(keypoints.size()), isFloat ? int(length / sizeof(float)) : int(length), isFloat ? CV_32F : CV_8U);
    for (size_t i = 0; i < keypoints.size(); ++i) {
        const ByteBuffer& d = keypoints[i].descriptor;
        if (d.bytes.size() != length || d.elementType != first.elementType)
            throw std::invalid_argument(
                fmt::format("the descriptors of the {} keypoints differ in type or length (keypoint {})", which, i));
        std::copy(d.bytes.begin(), d.bytes.end(), matrix.ptr<uint8_t>(int(i)));
    }
    return matrix;
}

FeatureMatcher::~FeatureMatcher() = default;

// ---------------------------------------------------------------------------------------
BruteForceMatcher::BruteForceMatcher() = default;
BruteForceMatcher::BruteForceMatcher(BruteForceMatcher&& other) noexcept
    : FeatureMatcher(), p_norm(other.p_norm.value()), p_crossCheck(other.p_crossCheck.value()),
      p_ratioThreshold(other.p_ratioThreshold.value()) {}
BruteForceMatcher::~BruteForceMatcher() = default;

void BruteForceMatcher::configure(const Properties* properties) {
    visitParameters(*this, ParameterReader{properties});
}

void BruteForceMatcher::configuration(Properties* properties) const {
    if (!properties) return;
    visitParameters(*this, ParameterWriter{properties});
}

std::vector<FeatureMatch> BruteForceMatcher::match(const std::vector<Keypoint>& source,
                                                   const std::vector<Keypoint>& target) const {
    if (p_norm == Norm::DOT_PRODUCT && (std::isnan(p_ratioThreshold.value()) || p_ratioThreshold <= 0.0))
        throw std::invalid_argument(
            fmt::format("ratio_threshold must be a positive number, got {}", p_ratioThreshold.value()));
    if (source.empty() || target.empty()) return {};
    const cv::Mat sourceDescriptors = descriptorMatrix(source, "source");
    const cv::Mat targetDescriptors = descriptorMatrix(target, "target");
    checkSameKind(sourceDescriptors, targetDescriptors);
    const int norm = openCvNorm(p_norm, sourceDescriptors.depth());
    if (p_norm == Norm::DOT_PRODUCT)
        return matchByDotProduct(sourceDescriptors, targetDescriptors, p_ratioThreshold, p_crossCheck);  // scaled in place: ours
    if (norm == cv::NORM_HAMMING || norm == cv::NORM_HAMMING2)
        return matchByBitCount(sourceDescriptors, targetDescriptors, norm == cv::NORM_HAMMING2, p_crossCheck);

    std::vector<cv::DMatch> found;
    cv::BFMatcher(norm, p_crossCheck).match(sourceDescriptors, targetDescriptors, found);
    std::vector<FeatureMatch> matches;
    matches.reserve(found.size());
    for (const cv::DMatch& m : found) matches.push_back({m.queryIdx, m.trainIdx, double(m.distance)});
    return matches;
}

// ---------------------------------------------------------------------------------------
GridBasedMatcher::GridBasedMatcher() = default;
GridBasedMatcher::GridBasedMatcher(GridBasedMatcher&& other) noexcept
    : FeatureMatcher(), p_norm(other.p_norm.value()), p_windowSize(other.p_windowSize.value()),
      p_checkOrientation(other.p_checkOrientation.value()) {}
GridBasedMatcher::~GridBasedMatcher() = default;

void GridBasedMatcher::configure(const Properties* properties) {
    visitParameters(*this, ParameterReader{properties});
}

void GridBasedMatcher::configuration(Properties* properties) const {
    if (!properties) return;
    visitParameters(*this, ParameterWriter{properties});
}

std::vector<FeatureMatch> GridBasedMatcher::match(const std::vector<Keypoint>& source,
                                                  const std::vector<Keypoint>& target) const {
    if (p_norm == Norm::DOT_PRODUCT)
        throw std::invalid_argument("GridBasedMatcher does not support 'DotProduct' norm");
    if (p_windowSize < 0)
        throw std::invalid_argument(fmt::format("window_size must not be negative, got {}", p_windowSize.value()));
    if (source.empty() || target.empty()) return {};
    const cv::Mat sourceDescriptors = descriptorMatrix(source, "source");
    const cv::Mat targetDescriptors = descriptorMatrix(target, "target");
    checkSameKind(sourceDescriptors, targetDescriptors);
    const int norm = openCvNorm(p_norm, sourceDescriptors.depth());

    const double window = p_windowSize;
    const double cell = std::max(window, 1.0);
    auto cellCoordinate = [cell](double v) { return int64_t(std::clamp(std::floor(v / cell), -1e15, 1e15)); };
    auto key = [](int64_t cx, int64_t cy) { return uint64_t(cx) * 0x9E3779B97F4A7C15ull ^ uint64_t(cy); };
    std::unordered_map<uint64_t, std::vector<int>> buckets;
    for (int j = 0; j < int(target.size()); ++j) {
        const Eigen::Vector2d& p = target[size_t(j)].location;
        if (p.allFinite()) buckets[key(cellCoordinate(p.x()), cellCoordinate(p.y()))].push_back(j);
    }

    auto orientationFits = [&](const Keypoint& a, const Keypoint& b) {
        if (!p_checkOrientation || a.angle < 0 || b.angle < 0) return true;
        const double difference = std::fabs(std::remainder(a.angle - b.angle, 360.0));
        return difference <= kMaxOrientationDifference;
    };

    std::vector<int> bestSourceOfTarget(target.size(), -1);
    std::vector<double> bestScoreOfTarget(target.size(), std::numeric_limits<double>::infinity());
    std::vector<FeatureMatch> candidates;
    for (int i = 0; i < int(source.size()); ++i) {
        const Keypoint& s = source[size_t(i)];
        if (!s.location.allFinite()) continue;
        const int64_t cx = cellCoordinate(s.location.x()), cy = cellCoordinate(s.location.y());
        int best = -1;
        double bestScore = std::numeric_limits<double>::infinity();
        for (int64_t dy = -1; dy <= 1; ++dy)
            for (int64_t dx = -1; dx <= 1; ++dx) {
                auto it = buckets.find(key(cx + dx, cy + dy));
                if (it == buckets.end()) continue;
                for (int j : it->second) {
                    const Keypoint& t = target[size_t(j)];
                    if ((t.location - s.location).norm() > window || !orientationFits(s, t)) continue;
                    const double score = cv::norm(sourceDescriptors.row(i), targetDescriptors.row(j), norm);
                    if (score < bestScore) {
                        bestScore = score;
                        best = j;
                    }
                }
            }
        if (best < 0) continue;
        candidates.push_back({i, best, bestScore});
        if (bestScore < bestScoreOfTarget[size_t(best)]) {
            bestScoreOfTarget[size_t(best)] = bestScore;
            bestSourceOfTarget[size_t(best)] = i;
        }
    }
    std::vector<FeatureMatch> matches;
    for (const FeatureMatch& m : candidates)
        if (bestSourceOfTarget[size_t(m.targetIndex)] == m.sourceIndex) matches.push_back(m);
    return matches;
}

std::unique_ptr<FeatureMatcher> createFeatureMatcher(const std::string& name) {
    if (name == "BruteForce") return std::make_unique<BruteForceMatcher>();
    if (name == "GridBased") return std::make_unique<GridBasedMatcher>();
    return nullptr;
}

}  // namespace Tervalon
