#pragma once

namespace Tervalon {

/// How an image is sampled between pixel centres when it is resampled (undistortion,
/// rectification, resizing). The values equal OpenCV's cv::InterpolationFlags.
enum class InterpolationMode : int {
    NEAREST = 0,
    LINEAR = 1,
    CUBIC = 2,
    AREA = 3,
    LANCZOS = 4
};

}  // namespace Tervalon
