#include "platform/vision/features/FeatureMatchers.h"

#include "platform/core/Interruption.h"
#include "platform/core/Parallel.h"
#include "platform/core/Properties.h"
#include "platform/core/ParameterTable.h"

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/core/hal/hal.hpp>
#include <opencv2/features2d.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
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

/// Scales rows [begin, end) of a float matrix to unit length in place (zero rows stay zero).
/// Each row is viewed through a header of its own, which unlike Mat::row() touches no
/// reference count, so blocks of rows can be scaled on several threads.
void scaleRowsToUnitLength(cv::Mat& descriptors, int begin, int end) {
    for (int r = begin; r < end; ++r) {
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

/// Rows per block when a brute-force search is spread over our helpers.
constexpr int kRowsPerBlock = 64;

/// Runs task(0) ... task(count - 1) on our helpers for a search of `work` element
/// comparisons or more, else on the calling thread: a small pair is not worth waking them.
/// A search of two large sets takes seconds: a stop is heard between blocks.
void forEachBlock(double work, int count, const std::function<void(int)>& task) {
    if (work < 2e6) {
        for (int b = 0; b < count; ++b) task(b);
        return;
    }
    Parallel::forEach(count, [&](int b) {
        Interruption::check();
        task(b);
    });
}

int blocksOf(int rows) { return (rows + kRowsPerBlock - 1) / kRowsPerBlock; }

/// Up to two nearest rows of one matrix to a row of another, nearest first.
struct NearestRows {
    int index[2] = {-1, -1};
    float distance[2] = {0.f, 0.f};
    int count = 0;
};

/// Columns of `to` per tile of the product kernel; `to` is stored transposed and padded to it.
constexpr int kTileColumns = 16;
/// Rows of `from` per tile of the product kernel.
constexpr int kTileRows = 4;  // written out in the kernel's body

using Floats8 = float __attribute__((vector_size(32)));

/// For the kTileRows rows: estimates[r][j] = toSquares[j] - 2 rows[r] . (column j of
/// `transposed`), the squared distance to target j less the row's own squared length, and
/// lowest[r] = the two smallest estimates of the row. `transposed` is length x width, width a
/// multiple of kTileColumns, with infinite toSquares in the padding. Written with vector
/// types so that the tile's sums stay in registers; the body is compiled once per
/// instruction set below. The order of the sums does not matter to the caller, which uses
/// the estimates only to pick candidates.
#define TERVALON_TILE_ESTIMATES_BODY                                                                      \
    const float *a0 = rows[0], *a1 = rows[1], *a2 = rows[2], *a3 = rows[3];                               \
    const float infinity = std::numeric_limits<float>::infinity();                                        \
    const Floats8 none = {infinity, infinity, infinity, infinity, infinity, infinity, infinity, infinity}; \
    Floats8 low[kTileRows][2] = {{none, none}, {none, none}, {none, none}, {none, none}};                 \
    for (int j0 = 0; j0 < width; j0 += kTileColumns) {                                                    \
        Floats8 s00 = {}, s01 = {}, s10 = {}, s11 = {}, s20 = {}, s21 = {}, s30 = {}, s31 = {};           \
        const float* column = transposed + size_t(j0);                                                    \
        for (int k = 0; k < length; ++k, column += width) {                                               \
            Floats8 b0, b1;                                                                               \
            std::memcpy(&b0, column, sizeof b0);                                                          \
            std::memcpy(&b1, column + 8, sizeof b1);                                                      \
            s00 += a0[k] * b0;                                                                            \
            s01 += a0[k] * b1;                                                                            \
            s10 += a1[k] * b0;                                                                            \
            s11 += a1[k] * b1;                                                                            \
            s20 += a2[k] * b0;                                                                            \
            s21 += a2[k] * b1;                                                                            \
            s30 += a3[k] * b0;                                                                            \
            s31 += a3[k] * b1;                                                                            \
        }                                                                                                 \
        Floats8 q0, q1;                                                                                   \
        std::memcpy(&q0, toSquares + j0, sizeof q0);                                                      \
        std::memcpy(&q1, toSquares + j0 + 8, sizeof q1);                                                  \
        Floats8 e[kTileRows][2] = {{q0 - 2.f * s00, q1 - 2.f * s01},                                      \
                                   {q0 - 2.f * s10, q1 - 2.f * s11},                                      \
                                   {q0 - 2.f * s20, q1 - 2.f * s21},                                      \
                                   {q0 - 2.f * s30, q1 - 2.f * s31}};                                     \
        for (int r = 0; r < kTileRows; ++r)                                                               \
            for (int h = 0; h < 2; ++h) {                                                                 \
                std::memcpy(estimates + size_t(r) * size_t(width) + size_t(j0 + 8 * h), &e[r][h],         \
                            sizeof e[r][h]);                                                              \
                /* Lane by lane: the second smallest, then the smallest. */                               \
                const Floats8 above = e[r][h] > low[r][0] ? e[r][h] : low[r][0];                          \
                low[r][1] = above < low[r][1] ? above : low[r][1];                                        \
                low[r][0] = e[r][h] < low[r][0] ? e[r][h] : low[r][0];                                    \
            }                                                                                             \
    }                                                                                                     \
    for (int r = 0; r < kTileRows; ++r) {                                                                 \
        float first = infinity, second = infinity;                                                        \
        for (int h = 0; h < 2; ++h)                                                                       \
            for (int lane = 0; lane < 8; ++lane) {                                                        \
                const float v = low[r][h][lane];                                                          \
                if (v < first) {                                                                          \
                    second = first;                                                                       \
                    first = v;                                                                            \
                } else if (v < second) {                                                                  \
                    second = v;                                                                           \
                }                                                                                         \
            }                                                                                             \
        lowest[r][0] = first;                                                                             \
        lowest[r][1] = second;                                                                            \
    }

#define TERVALON_TILE_ESTIMATES_PARAMETERS                                                                \
    const float *const *rows, const float *transposed, const float *toSquares, int length, int width,     \
        float *estimates, float(*lowest)[2]

__attribute__((target("avx512f,avx512vl,avx2,fma"))) void tileEstimatesAvx512(TERVALON_TILE_ESTIMATES_PARAMETERS) {
    TERVALON_TILE_ESTIMATES_BODY
}

__attribute__((target("avx2,fma"))) void tileEstimatesAvx2(TERVALON_TILE_ESTIMATES_PARAMETERS) {
    TERVALON_TILE_ESTIMATES_BODY
}

void tileEstimatesPlain(TERVALON_TILE_ESTIMATES_PARAMETERS) { TERVALON_TILE_ESTIMATES_BODY }

using TileEstimates = void (*)(TERVALON_TILE_ESTIMATES_PARAMETERS);

#undef TERVALON_TILE_ESTIMATES_BODY
#undef TERVALON_TILE_ESTIMATES_PARAMETERS

TileEstimates tileEstimates() {
    static const TileEstimates chosen = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("fma"))
            return &tileEstimatesAvx512;
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return &tileEstimatesAvx2;
        return &tileEstimatesPlain;
    }();
    return chosen;
}

/// For each row of `from`, the `want` (1 or 2) nearest rows of `to` by L2 distance exactly as
/// cv::BFMatcher finds them: the same distance kernel (cv::hal::normL2Sqr_, then a float
/// square root) and the same choice among equal distances (the lower index first).
///
/// OpenCV computes every distance with that kernel, one pair at a time. Here the squared
/// distances are first estimated for all pairs at once from one matrix product
/// (|a|^2 + |b|^2 - 2 a.b), and only the rows whose estimate is within twice the error bound
/// of the `want`-th smallest estimate get the exact kernel. Both the estimate and OpenCV's
/// value differ from the true squared distance by at most a few hundred float roundings of
/// (|a| + |b|)^2 (one per term of the sums); the margin allows several times that, so any
/// row left out is farther, after rounding of the square root too, than `want` rows that
/// were rescored. The rows of `from` are searched in blocks on our helpers for a large pair.
/// All values must be finite.
std::vector<NearestRows> nearestByProducts(const cv::Mat& from, const cv::Mat& to, int want) {
    const int length = from.cols, count = to.rows;
    const int width = (count + kTileColumns - 1) / kTileColumns * kTileColumns;
    std::vector<float> transposed(size_t(length) * size_t(width), 0.f);
    std::vector<float> toSquares(static_cast<size_t>(width), std::numeric_limits<float>::infinity());
    float toLongest = 0.f;
    for (int j = 0; j < count; ++j) {
        const float* b = to.ptr<float>(j);
        float square = 0.f;
        for (int k = 0; k < length; ++k) {
            transposed[size_t(k) * size_t(width) + size_t(j)] = b[k];
            square += b[k] * b[k];
        }
        toSquares[size_t(j)] = square;
        toLongest = std::max(toLongest, std::sqrt(square));
    }

    const TileEstimates estimate = tileEstimates();
    std::vector<NearestRows> nearest(size_t(from.rows));
    const int blocks = blocksOf(from.rows);
    forEachBlock(double(from.rows) * double(count) * double(length), blocks, [&](int block) {
        const int first = block * kRowsPerBlock, last = std::min(first + kRowsPerBlock, from.rows);
        std::vector<float> estimates(size_t(kTileRows) * size_t(width));
        float lowest[kTileRows][2];
        for (int i0 = first; i0 < last; i0 += kTileRows) {
            const float* rows[kTileRows];
            // Rows past the block's end repeat its last row; their estimates are not read.
            for (int r = 0; r < kTileRows; ++r) rows[r] = from.ptr<float>(std::min(i0 + r, last - 1));
            estimate(rows, transposed.data(), toSquares.data(), length, width, estimates.data(), lowest);
            for (int r = 0; r < kTileRows && i0 + r < last; ++r) {
                const float* a = rows[r];
                const float* e = estimates.data() + size_t(r) * size_t(width);
                float fromSquare = 0.f;
                for (int k = 0; k < length; ++k) fromSquare += a[k] * a[k];
                const float reach = std::sqrt(fromSquare) + toLongest;
                const float bound =
                    lowest[r][want - 1] + 4096.f * std::numeric_limits<float>::epsilon() * reach * reach;
                // OpenCV's insertion over the candidates in index order: a row enters when
                // strictly nearer than the last kept one, after every kept row not farther.
                NearestRows& out = nearest[size_t(i0 + r)];
                for (int j = 0; j < count; ++j) {
                    if (!(e[j] <= bound)) continue;
                    const float distance = std::sqrt(cv::hal::normL2Sqr_(a, to.ptr<float>(j), length));
                    if (out.count == want && !(distance < out.distance[want - 1])) continue;
                    int k = std::min(out.count, want - 1);
                    for (; k > 0 && out.distance[k - 1] > distance; --k) {
                        out.index[k] = out.index[k - 1];
                        out.distance[k] = out.distance[k - 1];
                    }
                    out.index[k] = j;
                    out.distance[k] = distance;
                    out.count = std::min(out.count + 1, want);
                }
            }
        }
    });
    return nearest;
}

/// Matching by the angle between float descriptors: the score is the distance between the
/// unit vectors, sqrt(2 - 2 cos). The descriptors are normalised and compared by L2, which
/// is that distance, and the ratio test and cross-check are those of cv::BFMatcher's knnMatch
/// and match on the normalised descriptors.
std::vector<FeatureMatch> matchByDotProduct(cv::Mat source, cv::Mat target, double ratio, bool crossCheck) {
    const double work = double(source.rows) * double(target.rows) * double(source.cols);
    const int sourceBlocks = blocksOf(source.rows), targetBlocks = blocksOf(target.rows);
    forEachBlock(work, sourceBlocks + targetBlocks, [&](int block) {
        cv::Mat& rows = block < sourceBlocks ? source : target;
        const int first = (block < sourceBlocks ? block : block - sourceBlocks) * kRowsPerBlock;
        scaleRowsToUnitLength(rows, first, std::min(first + kRowsPerBlock, rows.rows));
    });

    std::vector<FeatureMatch> matches;
    if (!cv::checkRange(source) || !cv::checkRange(target)) {
        // Estimates of non-finite distances bound nothing: OpenCV's search, one pair at a time.
        const cv::BFMatcher matcher(cv::NORM_L2, false);
        std::vector<std::vector<cv::DMatch>> found;
        matcher.knnMatch(source, target, found, 2);
        std::vector<int> bestSourceOfTarget;
        if (crossCheck) {
            std::vector<cv::DMatch> reverse;
            matcher.match(target, source, reverse);
            bestSourceOfTarget.assign(size_t(target.rows), -1);
            for (const cv::DMatch& m : reverse) bestSourceOfTarget[size_t(m.queryIdx)] = m.trainIdx;
        }
        for (const std::vector<cv::DMatch>& candidates : found) {
            if (candidates.empty()) continue;
            const cv::DMatch& best = candidates[0];
            const double d1 = best.distance;
            if (candidates.size() > 1 && !(d1 < ratio * double(candidates[1].distance))) continue;
            if (crossCheck && bestSourceOfTarget[size_t(best.trainIdx)] != best.queryIdx) continue;
            matches.push_back({best.queryIdx, best.trainIdx, d1});
        }
        return matches;
    }

    const std::vector<NearestRows> nearest = nearestByProducts(source, target, 2);
    std::vector<NearestRows> reverse;
    if (crossCheck) reverse = nearestByProducts(target, source, 1);
    matches.reserve(size_t(source.rows));
    for (int i = 0; i < source.rows; ++i) {
        const NearestRows& candidates = nearest[size_t(i)];
        if (candidates.count == 0) continue;
        const double d1 = candidates.distance[0];
        if (candidates.count > 1 && !(d1 < ratio * double(candidates.distance[1]))) continue;
        if (crossCheck && reverse[size_t(candidates.index[0])].index[0] != i) continue;
        matches.push_back({i, candidates.index[0], d1});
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
    std::vector<int> forwardIndex(size_t(source.rows)), forwardDistance(size_t(source.rows));
    std::vector<int> backwardIndex(crossCheck ? size_t(target.rows) : 0), backwardDistance(backwardIndex.size());
    const int forwardBlocks = blocksOf(source.rows);
    const int blocks = forwardBlocks + (crossCheck ? blocksOf(target.rows) : 0);
    forEachBlock(double(source.rows) * double(target.rows) * source.cols, blocks, [&](int block) {
        const bool forward = block < forwardBlocks;
        const cv::Mat& from = forward ? source : target;
        const int first = (forward ? block : block - forwardBlocks) * kRowsPerBlock;
        nearestRows(from, forward ? target : source, cells, first, std::min(first + kRowsPerBlock, from.rows),
                    forward ? forwardIndex.data() : backwardIndex.data(),
                    forward ? forwardDistance.data() : backwardDistance.data());
    });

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
        // A window as large as the image compares every pair: minutes for large sets.
        if (i % kRowsPerBlock == 0) Interruption::check();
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
