#pragma once

#include <opencv2/core.hpp>

namespace Tervalon {

/// Semi-global matching that gives, bit for bit, the disparity of OpenCV's cv::StereoSGBM in
/// its default mode (five paths, one pass) before the speckle filter, for 8-bit grey and
/// colour images, but in less time: the matching costs of rows ahead are found on other
/// threads while the paths run, and the loops over disparities use the widest vectors the
/// processor has (OpenCV's build runs them eight lanes wide, on one thread per pair).
///
/// Costs are 16-bit: OpenCV saturates and wraps them where they overflow, which ours
/// reproduces only where nothing overflows. `handles` says whether a setting stays in that
/// range; outside it (very large blocks or penalties), callers use OpenCV's own matcher.
class SemiGlobalMatcher {
public:
    struct Settings {
        int minDisparity = 0;
        int numDisparities = 16;
        int blockSize = 3;
        int p1 = 0;
        int p2 = 0;
        int disp12MaxDiff = 0;
        int preFilterCap = 0;
        int uniquenessRatio = 0;
    };

    /// `vectors`: whether to use the processor's vector instructions where it has them (the
    /// plain loops give the same disparity; tests compare the two).
    explicit SemiGlobalMatcher(const Settings& settings, bool vectors = true);

    /// Whether compute() gives OpenCV's disparity for images of this size and type.
    bool handles(const cv::Size& size, int type) const;

    /// The CV_16S disparity (in sixteenths of a pixel, minDisparity - 1 where none) of two
    /// images of the same size and type, CV_8UC1 or CV_8UC3, as cv::StereoSGBM::compute in
    /// MODE_SGBM gives it with a speckle window of 0. `threads` bounds the threads used.
    cv::Mat compute(const cv::Mat& left, const cv::Mat& right, int threads) const;

private:
    Settings m_settings;
    bool m_vectors;
};

}  // namespace Tervalon
