/*
 * Builds a pair from two shared halves and throws std::invalid_argument when either is null; when
 * both are null, the message names the left half.
 */
#include "platform/vision/stereo/StereoImage.h"

#include <stdexcept>

namespace Tervalon {

StereoImage::StereoImage(std::shared_ptr<SharedImage> left, std::shared_ptr<SharedImage> right)
    : m_left(std::move(left)), m_right(std::move(right)) {
    if (!m_left || !m_right)
        throw std::invalid_argument(!m_left ? "StereoImage: the left image is missing"
                                            : "StereoImage: the right image is missing");
}

StereoImage::~StereoImage() = default;

}  // namespace Tervalon
