#include "platform/vision/stereo/SemiGlobalMatcher.h"

#include "platform/core/Interruption.h"
#include "platform/core/Parallel.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace Tervalon {

namespace {

constexpr int kDispShift = 4;
constexpr int kDispScale = 1 << kDispShift;
constexpr int kMaxCost = SHRT_MAX;
/// The clip table covers the prefilter's whole range of differences, -4 * 255 to 4 * 255.
constexpr int kTableOffset = 256 * 4;
constexpr int kTableSize = 256 + kTableOffset * 2;
/// Three paths come from the row above (upper left, above, upper right): they depend on the
/// rows before, so one thread at a time runs them down the image. The two along the row (left
/// to right, right to left) and the choice of each pixel's disparity depend on that row alone,
/// and run on every thread that is free, as do the window sums of the rows ahead.
constexpr int kRowAbovePaths = 3;

/// The matcher's settings as OpenCV reads them, and the geometry of one pair.
struct Plan {
    int width = 0, height = 0, channels = 1;
    int minD = 0, maxD = 0, D = 0;
    int minX1 = 0, maxX1 = 0, width1 = 0;
    int halfWidth = 0, halfHeight = 0;
    int P1 = 0, P2 = 0;
    int uniqueness = 0, disp12MaxDiff = 0;
    int ftzero = 0;

    Plan(const SemiGlobalMatcher::Settings& s, const cv::Size& size, int type) {
        width = size.width;
        height = size.height;
        channels = CV_MAT_CN(type);
        minD = s.minDisparity;
        D = s.numDisparities;
        maxD = minD + D;
        minX1 = std::max(maxD, 0);
        maxX1 = width + std::min(minD, 0);
        width1 = maxX1 - minX1;
        const int window = s.blockSize > 0 ? s.blockSize : 5;
        halfWidth = halfHeight = window / 2;
        P1 = s.p1 > 0 ? s.p1 : 2;
        P2 = std::max(s.p2 > 0 ? s.p2 : 5, P1 + 1);
        uniqueness = s.uniquenessRatio >= 0 ? s.uniquenessRatio : 10;
        disp12MaxDiff = s.disp12MaxDiff > 0 ? s.disp12MaxDiff : 1;
        ftzero = std::max(s.preFilterCap, 15) | 1;
    }

    /// The largest aggregated cost of a pixel: the penalty OpenCV adds to every cost, and a
    /// window of the largest per-pixel cost, each channel's clipped gradient difference plus
    /// its intensity difference shifted down by two.
    int64_t largestCost() const {
        const int64_t window = int64_t(2 * halfWidth + 1) * int64_t(2 * halfHeight + 1);
        return P2 + window * channels * (2 * ftzero + (255 >> 2));
    }
};

// ---- kernels ----------------------------------------------------------------------------
// Each loop over disparities exists twice: plainly, and with AVX2 where the processor has it
// (OpenCV's build runs its own eight lanes wide). Within the costs `handles` admits nothing
// overflows, so both give what OpenCV's saturating arithmetic gives.

/// out[d] += the Birchfield-Tomasi cost of left value u (u0, u1 its half-pixel range) against
/// the right values v[d] (v0, v1 theirs), shifted down by `shift`.
void pixelCostsPlain(int u, int u0, int u1, const uint8_t* v, const uint8_t* v0, const uint8_t* v1, int D, int shift,
                     int16_t* out) {
    for (int d = 0; d < D; ++d) {
        const int c0 = std::max(std::max(0, u - int(v1[d])), int(v0[d]) - u);
        const int c1 = std::max(std::max(0, int(v[d]) - u1), u0 - int(v[d]));
        out[d] = int16_t(out[d] + (std::min(c0, c1) >> shift));
    }
}

/// out = a + add - sub, element by element.
void addSubtractPlain(const int16_t* a, const int16_t* add, const int16_t* sub, size_t n, int16_t* out) {
    for (size_t i = 0; i < n; ++i) out[i] = int16_t(a[i] + add[i] - sub[i]);
}

/// A path's cost at one disparity: the pixel's cost plus the cheapest way to it from the
/// pixel before on the path (same disparity, one off for P1, any for P2 above the lowest),
/// less that lowest (`delta` is P2 plus the lowest).
inline int pathCost(int cost, const int16_t* before, int P1, int delta) {
    return cost + std::min(std::min(int(before[0]), before[-1] + P1), std::min(before[1] + P1, delta)) - delta;
}

/// One step of `n` paths at a pixel: each path's costs from those at the pixel before it on
/// the path (with the largest cost either side of the range), and each path's lowest cost.
/// Their sum goes to `total`, added to what it holds when `accumulate`; sums saturate at the
/// largest cost, as OpenCV's do (all costs here are positive, so the order does not matter).
void forwardPlain(const int16_t* cost, int n, const int16_t* const* before, const int* beforeMin, int P1, int P2, int D,
                  int16_t* const* out, int16_t* total, bool accumulate, int* lowest) {
    for (int r = 0; r < n; ++r) lowest[r] = kMaxCost;
    for (int d = 0; d < D; ++d) {
        int sum = accumulate ? total[d] : 0;
        for (int r = 0; r < n; ++r) {
            const int L = pathCost(cost[d], before[r] + d, P1, P2 + beforeMin[r]);
            out[r][d] = int16_t(L);
            lowest[r] = std::min(lowest[r], L);
            sum = std::min(sum + L, kMaxCost);
        }
        total[d] = int16_t(sum);
    }
}

/// The right-to-left path at a pixel, added to `total`; returns the disparity of the lowest
/// total (the first of equal ones, -1 if every total is the largest cost) and sets the path's
/// lowest cost and the lowest total.
int backwardPlain(const int16_t* cost, const int16_t* before, int beforeMin, int P1, int P2, int D, int16_t* out,
                  int16_t* total, int& lowest, int& minS) {
    const int delta = P2 + beforeMin;
    lowest = kMaxCost;
    minS = kMaxCost;
    int best = -1;
    for (int d = 0; d < D; ++d) {
        const int L = pathCost(cost[d], before + d, P1, delta);
        out[d] = int16_t(L);
        lowest = std::min(lowest, L);
        const int s = std::min(int(total[d]) + L, kMaxCost);
        total[d] = int16_t(s);
        if (s < minS) {
            minS = s;
            best = d;
        }
    }
    return best;
}

/// Whether a total other than at best - 1 .. best + 1 comes within the uniqueness ratio of the
/// lowest one.
bool ambiguousPlain(const int16_t* total, int D, int minS, int best, int uniqueness) {
    for (int d = 0; d < D; ++d)
        if (total[d] * (100 - uniqueness) < minS * 100 && std::abs(best - d) > 1) return true;
    return false;
}

#if defined(__x86_64__) || defined(__i386__)
#define TERVALON_SGM_AVX2 1
#define AVX2_TARGET __attribute__((target("avx2")))

AVX2_TARGET inline int smallest(__m256i v) {
    __m128i m = _mm_min_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    m = _mm_min_epi16(m, _mm_srli_si128(m, 8));
    m = _mm_min_epi16(m, _mm_srli_si128(m, 4));
    m = _mm_min_epi16(m, _mm_srli_si128(m, 2));
    return int16_t(_mm_extract_epi16(m, 0));
}

AVX2_TARGET void pixelCostsAvx2(int u, int u0, int u1, const uint8_t* v, const uint8_t* v0, const uint8_t* v1, int D,
                                int shift, int16_t* out) {
    const __m256i U = _mm256_set1_epi8(char(u)), U0 = _mm256_set1_epi8(char(u0)), U1 = _mm256_set1_epi8(char(u1));
    const __m128i count = _mm_cvtsi32_si128(shift);
    int d = 0;
    for (; d + 32 <= D; d += 32) {
        const __m256i V = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + d));
        const __m256i V0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v0 + d));
        const __m256i V1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v1 + d));
        const __m256i c0 = _mm256_max_epu8(_mm256_subs_epu8(U, V1), _mm256_subs_epu8(V0, U));
        const __m256i c1 = _mm256_max_epu8(_mm256_subs_epu8(V, U1), _mm256_subs_epu8(U0, V));
        const __m256i c = _mm256_min_epu8(c0, c1);
        const __m256i low = _mm256_srl_epi16(_mm256_cvtepu8_epi16(_mm256_castsi256_si128(c)), count);
        const __m256i high = _mm256_srl_epi16(_mm256_cvtepu8_epi16(_mm256_extracti128_si256(c, 1)), count);
        __m256i* o = reinterpret_cast<__m256i*>(out + d);
        _mm256_storeu_si256(o, _mm256_add_epi16(_mm256_loadu_si256(o), low));
        _mm256_storeu_si256(o + 1, _mm256_add_epi16(_mm256_loadu_si256(o + 1), high));
    }
    if (d < D) pixelCostsPlain(u, u0, u1, v + d, v0 + d, v1 + d, D - d, shift, out + d);
}

AVX2_TARGET void addSubtractAvx2(const int16_t* a, const int16_t* add, const int16_t* sub, size_t n, int16_t* out) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256i A = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
        const __m256i B = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(add + i));
        const __m256i C = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sub + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_sub_epi16(_mm256_add_epi16(A, B), C));
    }
    if (i < n) addSubtractPlain(a + i, add + i, sub + i, n - i, out + i);
}

/// One path's costs for 16 disparities from d on.
AVX2_TARGET inline __m256i pathCosts(__m256i cost, const int16_t* before, __m256i P1, __m256i delta) {
    const __m256i same = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(before));
    const __m256i lower = _mm256_adds_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(before - 1)), P1);
    const __m256i higher = _mm256_adds_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(before + 1)), P1);
    const __m256i m = _mm256_min_epi16(_mm256_min_epi16(same, lower), _mm256_min_epi16(higher, delta));
    return _mm256_adds_epi16(_mm256_subs_epi16(m, delta), cost);
}

AVX2_TARGET void forwardAvx2(const int16_t* cost, int n, const int16_t* const* before, const int* beforeMin, int P1,
                             int P2, int D, int16_t* const* out, int16_t* total, bool accumulate, int* lowest) {
    const __m256i p1 = _mm256_set1_epi16(short(P1));
    __m256i delta[kRowAbovePaths], low[kRowAbovePaths];
    for (int r = 0; r < n; ++r) {
        delta[r] = _mm256_set1_epi16(short(P2 + beforeMin[r]));
        low[r] = _mm256_set1_epi16(short(kMaxCost));
    }
    for (int d = 0; d < D; d += 16) {
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cost + d));
        __m256i* t = reinterpret_cast<__m256i*>(total + d);
        __m256i sum = accumulate ? _mm256_loadu_si256(t) : _mm256_setzero_si256();
        for (int r = 0; r < n; ++r) {
            const __m256i L = pathCosts(c, before[r] + d, p1, delta[r]);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[r] + d), L);
            low[r] = _mm256_min_epi16(low[r], L);
            sum = _mm256_adds_epi16(sum, L);
        }
        _mm256_storeu_si256(t, sum);
    }
    for (int r = 0; r < n; ++r) lowest[r] = smallest(low[r]);
}

AVX2_TARGET int backwardAvx2(const int16_t* cost, const int16_t* before, int beforeMin, int P1, int P2, int D,
                             int16_t* out, int16_t* total, int& lowest, int& minS) {
    const __m256i p1 = _mm256_set1_epi16(short(P1)), delta = _mm256_set1_epi16(short(P2 + beforeMin));
    const __m256i step = _mm256_set1_epi16(16);
    __m256i low = _mm256_set1_epi16(short(kMaxCost)), lowTotal = low, best = _mm256_set1_epi16(-1);
    __m256i index = _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    for (int d = 0; d < D; d += 16) {
        const __m256i L = pathCosts(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(cost + d)), before + d, p1, delta);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + d), L);
        low = _mm256_min_epi16(low, L);
        __m256i* t = reinterpret_cast<__m256i*>(total + d);
        const __m256i s = _mm256_adds_epi16(_mm256_loadu_si256(t), L);
        _mm256_storeu_si256(t, s);
        // Each lane keeps the first disparity of its lowest total.
        best = _mm256_blendv_epi8(best, index, _mm256_cmpgt_epi16(lowTotal, s));
        lowTotal = _mm256_min_epi16(lowTotal, s);
        index = _mm256_add_epi16(index, step);
    }
    lowest = smallest(low);
    minS = smallest(lowTotal);
    const __m256i atLowest = _mm256_cmpeq_epi16(lowTotal, _mm256_set1_epi16(short(minS)));
    return smallest(_mm256_blendv_epi8(_mm256_set1_epi16(SHRT_MAX), best, atLowest));
}

AVX2_TARGET bool ambiguousAvx2(const int16_t* total, int D, int minS, int best, int uniqueness) {
    const int ratio = 100 - uniqueness;
    if (ratio <= 0 || ratio > 100) return ambiguousPlain(total, D, minS, best, uniqueness);
    // total * ratio < minS * 100 holds exactly for totals below the rounded-up quotient.
    const int bound = (minS * 100 + ratio - 1) / ratio;
    if (bound > kMaxCost) return ambiguousPlain(total, D, minS, best, uniqueness);
    const __m256i limit = _mm256_set1_epi16(short(bound));
    const __m256i below = _mm256_set1_epi16(short(best - 1)), above = _mm256_set1_epi16(short(best + 1));
    const __m256i step = _mm256_set1_epi16(16);
    __m256i index = _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    __m256i found = _mm256_setzero_si256();
    for (int d = 0; d < D; d += 16) {
        const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(total + d));
        const __m256i far = _mm256_or_si256(_mm256_cmpgt_epi16(below, index), _mm256_cmpgt_epi16(index, above));
        found = _mm256_or_si256(found, _mm256_and_si256(_mm256_cmpgt_epi16(limit, s), far));
        index = _mm256_add_epi16(index, step);
    }
    return !_mm256_testz_si256(found, found);
}
#endif

struct Kernels {
    decltype(&pixelCostsPlain) pixelCosts;
    decltype(&addSubtractPlain) addSubtract;
    decltype(&forwardPlain) forward;
    decltype(&backwardPlain) backward;
    decltype(&ambiguousPlain) ambiguous;
};

constexpr Kernels kPlain{pixelCostsPlain, addSubtractPlain, forwardPlain, backwardPlain, ambiguousPlain};

const Kernels& kernels(bool vectors) {
#ifdef TERVALON_SGM_AVX2
    static const Kernels avx2{pixelCostsAvx2, addSubtractAvx2, forwardAvx2, backwardAvx2, ambiguousAvx2};
    static const bool hasAvx2 = __builtin_cpu_supports("avx2");
    if (vectors && hasAvx2) return avx2;
#endif
    (void)vectors;
    return kPlain;
}

/// A row's sums of pixel costs over the block's width, width1 x D: the Birchfield-Tomasi
/// measure on the clipped horizontal gradient and on the intensities, as OpenCV finds it.
/// Each thread that finds rows has one of these, for its scratch rows.
class RowCosts {
public:
    RowCosts(const Plan& plan, const Kernels& kernels) : m_plan(plan), m_kernels(kernels) {
        m_clip.resize(kTableSize);
        for (int k = 0; k < kTableSize; ++k)
            m_clip[k] = uint8_t(std::min(std::max(k - kTableOffset, -plan.ftzero), plan.ftzero) + plan.ftzero);
        const int planes = plan.channels * 2;
        m_left.resize(size_t(plan.width) * planes);
        m_right.resize(size_t(plan.width) * planes);
        m_low.resize(plan.width);
        m_high.resize(plan.width);
        m_pixel.resize(size_t(plan.width1) * plan.D);
    }

    void row(const cv::Mat& left, const cv::Mat& right, int y, int16_t* sums) {
        pixelCosts(left, right, y);
        windowSums(sums);
    }

private:
    void pixelCosts(const cv::Mat& left, const cv::Mat& right, int y) {
        const Plan& p = m_plan;
        const int width = p.width, cn = p.channels;
        const uint8_t* tab = m_clip.data() + kTableOffset;
        fillPlanes(left, y, m_left.data(), false, tab);
        fillPlanes(right, y, m_right.data(), true, tab);

        int16_t* cost = m_pixel.data();
        std::fill(m_pixel.begin(), m_pixel.end(), int16_t(0));
        for (int c = 0; c < cn * 2; ++c) {
            const int shift = c < cn ? 0 : 2;
            const uint8_t* prow1 = m_left.data() + size_t(width) * c;
            const uint8_t* prow2 = m_right.data() + size_t(width) * c;
            // Lowest and highest of the right image around each pixel, half a pixel either side.
            for (int x = 0; x < width; ++x) {
                const int v = prow2[x];
                const int vl = x > 0 ? (v + prow2[x - 1]) / 2 : v;
                const int vr = x < width - 1 ? (v + prow2[x + 1]) / 2 : v;
                m_low[x] = uint8_t(std::min(std::min(vl, vr), v));
                m_high[x] = uint8_t(std::max(std::max(vl, vr), v));
            }
            for (int x = p.minX1; x < p.maxX1; ++x) {
                const int u = prow1[x];
                const int ul = x > 0 ? (u + prow1[x - 1]) / 2 : u;
                const int ur = x < width - 1 ? (u + prow1[x + 1]) / 2 : u;
                const int u0 = std::min(std::min(ul, ur), u);
                const int u1 = std::max(std::max(ul, ur), u);
                // The right image is stored mirrored: index width - 1 - x + d is column x - d.
                const int base = width - 1 - x + p.minD;
                m_kernels.pixelCosts(u, u0, u1, prow2 + base, m_low.data() + base, m_high.data() + base, p.D, shift,
                                     cost + size_t(x - p.minX1) * p.D);
            }
        }
    }

    /// The row's clipped horizontal gradient (planes 0 .. cn - 1) and its intensities (planes
    /// cn .. 2 cn - 1), mirrored for the right image. The first and last columns hold the
    /// clipped zero in every plane, intensities included.
    void fillPlanes(const cv::Mat& image, int y, uint8_t* planes, bool mirrored, const uint8_t* tab) const {
        const int width = m_plan.width, cn = m_plan.channels;
        const uint8_t* row = image.ptr<uint8_t>(y);
        const uint8_t* above = image.ptr<uint8_t>(y > 0 ? y - 1 : y);
        const uint8_t* below = image.ptr<uint8_t>(y < image.rows - 1 ? y + 1 : y);
        for (int c = 0; c < cn * 2; ++c) planes[size_t(width) * c] = planes[size_t(width) * c + width - 1] = tab[0];
        for (int x = 1; x < width - 1; ++x) {
            const int at = mirrored ? width - 1 - x : x;
            for (int c = 0; c < cn; ++c) {
                const int i = x * cn + c;
                planes[size_t(width) * c + at] = tab[(row[i + cn] - row[i - cn]) * 2 + above[i + cn] - above[i - cn] +
                                                     below[i + cn] - below[i - cn]];
                planes[size_t(width) * (c + cn) + at] = row[i];
            }
        }
    }

    /// Sums the pixel costs over the block's width, the first column repeated at the left edge
    /// and the last at the right.
    void windowSums(int16_t* sums) const {
        const Plan& p = m_plan;
        const int D = p.D;
        const int16_t* cost = m_pixel.data();
        for (int d = 0; d < D; ++d) {
            int16_t sum = int16_t(cost[d] * (p.halfWidth + 1));
            for (int x = 1; x <= p.halfWidth; ++x) sum = int16_t(sum + cost[size_t(x) * D + d]);
            sums[d] = sum;
        }
        for (int x = 1; x < p.width1; ++x) {
            const int16_t* add = cost + size_t(std::min(x + p.halfWidth, p.width1 - 1)) * D;
            const int16_t* sub = cost + size_t(std::max(x - p.halfWidth - 1, 0)) * D;
            m_kernels.addSubtract(sums + size_t(x - 1) * D, add, sub, size_t(D), sums + size_t(x) * D);
        }
    }

    const Plan& m_plan;
    const Kernels& m_kernels;
    std::vector<uint8_t> m_clip, m_left, m_right, m_low, m_high;
    std::vector<int16_t> m_pixel;
};


class Matching {
public:
    Matching(const Plan& plan, const Kernels& kernels, const cv::Mat& left, const cv::Mat& right, cv::Mat& disparity,
             int threads)
        : m_plan(plan),
          m_kernels(kernels),
          m_left(left),
          m_right(right),
          m_disparity(disparity),
          m_rowSize(size_t(plan.width1) * plan.D),
          m_sumCapacity(2 * plan.halfHeight + 2 + 2 * threads),
          m_rowCapacity(2 * threads + 2),
          m_sumReady(size_t(plan.height), 0),
          m_rowDone(size_t(plan.height), 0),
          m_sums(m_rowSize * size_t(m_sumCapacity)),
          m_costs(m_rowSize * size_t(m_rowCapacity)),
          m_totals(m_rowSize * size_t(m_rowCapacity)),
          m_above(2 * kRowAbovePaths * pathSize(plan), 0),
          m_aboveMins(2 * kRowAbovePaths * size_t(plan.width1 + 2), 0) {
        for (int i = 0; i < 2 * kRowAbovePaths; ++i) markRange(m_above.data() + size_t(i) * pathSize(plan), plan);
    }

    /// A thread's part: whatever is ready, until every row has its disparity. Any one thread
    /// finishes the work alone, so none waits for a helper that may never run. The thread that
    /// `leads` takes the paths from above first, the others the rows along and the window
    /// sums, so that each kind of work mostly stays on one core with its data. Every thread
    /// looks for a stop before each row it takes; the first to find one throws Interrupted
    /// and the others leave (a row already taken is finished, so no one waits for it).
    void participate(bool leads) {
        Scratch scratch;
        try {
            scratch.allocate(m_plan, m_kernels);
        } catch (...) {
            return;  // the others do the work
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            // Without the lock: the host's check may run Python's signal handlers. What
            // changed meanwhile is read after it, under the lock, before waiting for more.
            lock.unlock();
            const bool stop = Interruption::requested();
            lock.lock();
            if (stop) {
                m_stopped = true;
                m_changed.notify_all();
                throw Interrupted();
            }
            if (m_rowsDone >= m_plan.height || m_stopped) return;
            const bool above = !m_aboveBusy && m_aboveNext < m_plan.height && m_aboveNext < m_rowsDone + m_rowCapacity;
            if (above && leads)
                rowAbove(lock, scratch);
            else if (m_alongNext < m_aboveNext)
                rowAlong(lock, scratch);
            else if (m_sumNext < m_plan.height && m_sumNext < lowestSum() + m_sumCapacity)
                findSum(lock, scratch);
            else if (above)
                rowAbove(lock, scratch);
            else
                m_changed.wait(lock);
        }
    }

    bool finished() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_rowsDone >= m_plan.height;
    }

private:
    /// One path's costs along a row, one slot either side of it and one disparity either side
    /// of the range, which hold the largest cost.
    static size_t pathSize(const Plan& p) { return size_t(p.width1 + 2) * size_t(p.D + 2); }

    static void markRange(int16_t* path, const Plan& p) {
        for (int x = 0; x < p.width1 + 2; ++x) {
            path[size_t(x) * (p.D + 2)] = int16_t(kMaxCost);
            path[size_t(x) * (p.D + 2) + p.D + 1] = int16_t(kMaxCost);
        }
    }

    /// Disparity d at column x of a path.
    static int16_t* at(int16_t* path, const Plan& p, int x) { return path + size_t(x + 1) * (p.D + 2) + 1; }

    struct Scratch {
        std::unique_ptr<RowCosts> costs;
        std::vector<int16_t> along;
        std::vector<int> alongMins;
        std::vector<int16_t> rightDisparity, rightCost;

        void allocate(const Plan& p, const Kernels& kernels) {
            costs = std::make_unique<RowCosts>(p, kernels);
            along.assign(pathSize(p), 0);
            markRange(along.data(), p);
            alongMins.assign(size_t(p.width1 + 2), 0);
            rightDisparity.resize(size_t(p.width));
            rightCost.resize(size_t(p.width));
        }
    };

    int16_t* sumRow(int k) { return m_sums.data() + size_t(k % m_sumCapacity) * m_rowSize; }
    int16_t* costRow(int y) { return m_costs.data() + size_t(y % m_rowCapacity) * m_rowSize; }
    int16_t* totalRow(int y) { return m_totals.data() + size_t(y % m_rowCapacity) * m_rowSize; }
    int16_t* abovePath(int parity, int r, int x) {
        return at(m_above.data() + (size_t(parity) * kRowAbovePaths + r) * pathSize(m_plan), m_plan, x);
    }
    int& aboveMin(int parity, int r, int x) {
        return m_aboveMins[(size_t(parity) * kRowAbovePaths + r) * size_t(m_plan.width1 + 2) + size_t(x + 1)];
    }

    /// The lowest row of window sums the paths from above still need.
    int lowestSum() const { return std::max(m_aboveNext - m_plan.halfHeight - 1, 0); }

    /// Takes the next row of window sums, finds it without the lock and marks it ready.
    void findSum(std::unique_lock<std::mutex>& lock, Scratch& scratch) {
        const int k = m_sumNext++;
        int16_t* out = sumRow(k);
        lock.unlock();
        scratch.costs->row(m_left, m_right, k, out);
        lock.lock();
        m_sumReady[size_t(k)] = 1;
        m_changed.notify_all();
    }

    void waitForSum(std::unique_lock<std::mutex>& lock, Scratch& scratch, int k) {
        while (!m_sumReady[size_t(k)]) {
            if (m_sumNext <= k)
                findSum(lock, scratch);
            else
                m_changed.wait(lock);
        }
    }

    /// The block's sum of pixel costs of the next row, kept as a running sum down the image
    /// (the first row repeated above it and the last below), and the paths from above.
    void rowAbove(std::unique_lock<std::mutex>& lock, Scratch& scratch) {
        const Plan& p = m_plan;
        const int y = m_aboveNext;
        m_aboveBusy = true;
        const int lastSum = std::min(y + p.halfHeight, p.height - 1);
        for (int k = y == 0 ? 0 : lastSum; k <= lastSum; ++k) waitForSum(lock, scratch, k);
        lock.unlock();

        int16_t* C = costRow(y);
        if (y == 0) {
            std::fill(C, C + m_rowSize, int16_t(p.P2));
            for (int k = 0; k <= p.halfHeight; ++k) {
                const int16_t* h = sumRow(std::min(k, p.height - 1));
                const int scale = k == 0 ? p.halfHeight + 1 : 1;
                for (size_t i = 0; i < m_rowSize; ++i) C[i] = int16_t(C[i] + h[i] * scale);
            }
        } else {
            m_kernels.addSubtract(costRow(y - 1), sumRow(lastSum), sumRow(std::max(y - p.halfHeight - 1, 0)),
                                  m_rowSize, C);
        }
        const int cur = y & 1, prev = cur ^ 1;
        int16_t* total = totalRow(y);
        for (int x = 0; x < p.width1; ++x) {
            const int16_t* before[kRowAbovePaths] = {abovePath(prev, 0, x - 1), abovePath(prev, 1, x),
                                                     abovePath(prev, 2, x + 1)};
            const int beforeMin[kRowAbovePaths] = {aboveMin(prev, 0, x - 1), aboveMin(prev, 1, x),
                                                   aboveMin(prev, 2, x + 1)};
            int16_t* const out[kRowAbovePaths] = {abovePath(cur, 0, x), abovePath(cur, 1, x), abovePath(cur, 2, x)};
            int lowest[kRowAbovePaths];
            m_kernels.forward(C + size_t(x) * p.D, kRowAbovePaths, before, beforeMin, p.P1, p.P2, p.D, out,
                              total + size_t(x) * p.D, false, lowest);
            for (int r = 0; r < kRowAbovePaths; ++r) aboveMin(cur, r, x) = lowest[r];
        }

        lock.lock();
        ++m_aboveNext;
        m_aboveBusy = false;
        m_changed.notify_all();
    }

    /// The paths along the next row whose paths from above are done, and the disparities.
    void rowAlong(std::unique_lock<std::mutex>& lock, Scratch& scratch) {
        const int y = m_alongNext++;
        lock.unlock();
        alongRow(y, scratch);
        lock.lock();
        m_rowDone[size_t(y)] = 1;
        while (m_rowsDone < m_plan.height && m_rowDone[size_t(m_rowsDone)]) ++m_rowsDone;
        m_changed.notify_all();
    }

    void alongRow(int y, Scratch& scratch) {
        const Plan& p = m_plan;
        const int D = p.D;
        const int invalidScaled = (p.minD - 1) * kDispScale;
        const int16_t* C = costRow(y);
        int16_t* totals = totalRow(y);
        int16_t* along = scratch.along.data();
        auto alongMin = [&](int x) -> int& { return scratch.alongMins[size_t(x + 1)]; };

        for (int x = 0; x < p.width1; ++x) {
            const int16_t* before = at(along, p, x - 1);
            int16_t* out = at(along, p, x);
            m_kernels.forward(C + size_t(x) * D, 1, &before, &alongMin(x - 1), p.P1, p.P2, D, &out,
                              totals + size_t(x) * D, true, &alongMin(x));
        }

        // Right to left, in the pass that picks each pixel's disparity.
        int16_t* row = m_disparity.ptr<int16_t>(y);
        std::vector<int16_t>& rightDisparity = scratch.rightDisparity;
        std::vector<int16_t>& rightCost = scratch.rightCost;
        std::fill(rightDisparity.begin(), rightDisparity.end(), int16_t(invalidScaled));
        std::fill(rightCost.begin(), rightCost.end(), int16_t(kMaxCost));
        for (int x = p.width1 - 1; x >= 0; --x) {
            int16_t* total = totals + size_t(x) * D;
            int lowest = 0, minS = 0;
            const int best = m_kernels.backward(C + size_t(x) * D, at(along, p, x + 1), alongMin(x + 1), p.P1, p.P2,
                                                D, at(along, p, x), total, lowest, minS);
            alongMin(x) = lowest;
            // Every total at the largest cost: no disparity, and none of the right image's.
            if (best < 0) continue;
            if (m_kernels.ambiguous(total, D, minS, best, p.uniqueness)) continue;
            int d = best;
            const int x2 = x + p.minX1 - d - p.minD;
            if (rightCost[size_t(x2)] > minS) {
                rightCost[size_t(x2)] = int16_t(minS);
                rightDisparity[size_t(x2)] = int16_t(d + p.minD);
            }
            if (0 < d && d < D - 1) {
                // Sub-pixel: the lowest point of the parabola through the neighbouring costs.
                const int denominator = std::max(total[d - 1] + total[d + 1] - 2 * total[d], 1);
                d = d * kDispScale + ((total[d - 1] - total[d + 1]) * kDispScale + denominator) / (denominator * 2);
            } else {
                d *= kDispScale;
            }
            row[x + p.minX1] = int16_t(d + p.minD * kDispScale);
        }

        // Left-right check: a disparity stays if, rounded down or up, the right image agrees.
        for (int x = p.minX1; x < p.maxX1; ++x) {
            const int d1 = row[x];
            if (d1 == invalidScaled) continue;
            const int low = d1 >> kDispShift;
            const int high = (d1 + kDispScale - 1) >> kDispShift;
            const int xl = x - low, xh = x - high;
            if (0 <= xl && xl < p.width && rightDisparity[size_t(xl)] >= p.minD &&
                std::abs(rightDisparity[size_t(xl)] - low) > p.disp12MaxDiff && 0 <= xh && xh < p.width &&
                rightDisparity[size_t(xh)] >= p.minD && std::abs(rightDisparity[size_t(xh)] - high) > p.disp12MaxDiff)
                row[x] = int16_t(invalidScaled);
        }
    }

    const Plan& m_plan;
    const Kernels& m_kernels;
    const cv::Mat& m_left;
    const cv::Mat& m_right;
    cv::Mat& m_disparity;
    const size_t m_rowSize;
    const int m_sumCapacity;
    const int m_rowCapacity;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_sumNext = 0;      // the next row of window sums to find
    int m_aboveNext = 0;    // the next row of the paths from above
    bool m_aboveBusy = false;
    int m_alongNext = 0;    // the next row of the paths along rows
    int m_rowsDone = 0;     // rows below this have their disparity
    bool m_stopped = false;  // a thread found a stop: the others leave
    std::vector<char> m_sumReady, m_rowDone;

    std::vector<int16_t> m_sums;    // rows of window sums, a ring
    std::vector<int16_t> m_costs;   // rows of block costs, a ring
    std::vector<int16_t> m_totals;  // rows of summed path costs, a ring
    std::vector<int16_t> m_above;   // the paths from above, of this row and the one before
    std::vector<int> m_aboveMins;
};

}  // namespace

SemiGlobalMatcher::SemiGlobalMatcher(const Settings& settings, bool vectors)
    : m_settings(settings), m_vectors(vectors) {}

bool SemiGlobalMatcher::handles(const cv::Size& size, int type) const {
    if (type != CV_8UC1 && type != CV_8UC3) return false;
    if (m_settings.numDisparities <= 0 || m_settings.numDisparities % 16 != 0) return false;
    const Plan plan(m_settings, size, type);
    if (plan.width < 3 || plan.height < 1) return false;
    // OpenCV reads its window sums past the row's end when the row is narrower than half a block.
    if (plan.width1 <= plan.halfWidth) return plan.width1 <= 0;
    // Beyond this the 16-bit costs overflow, where OpenCV saturates some sums and wraps others.
    return plan.P2 + plan.largestCost() <= kMaxCost;
}

cv::Mat SemiGlobalMatcher::compute(const cv::Mat& left, const cv::Mat& right, int threads) const {
    const Plan p(m_settings, left.size(), left.type());
    cv::Mat disparity(left.size(), CV_16S, cv::Scalar::all((p.minD - 1) * kDispScale));
    if (p.minX1 >= p.maxX1) return disparity;
    threads = std::max(threads, 1);
    Matching matching(p, kernels(m_vectors), left, right, disparity, threads);
    if (threads == 1)
        matching.participate(true);
    else
        Parallel::forEach(threads, [&](int i) { matching.participate(i == 0); }, threads);
    if (!matching.finished()) throw std::bad_alloc();
    // OpenCV smooths the matcher's disparity with a 3 x 3 median before its speckle filter.
    cv::medianBlur(disparity, disparity, 3);
    return disparity;
}

}  // namespace Tervalon
