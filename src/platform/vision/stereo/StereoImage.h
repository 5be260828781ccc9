#pragma once

#include "platform/data/SharedImage.h"

#include <memory>

namespace Tervalon {

/// One pair of images taken by a stereo camera at the same time point. The halves are
/// shared, never copied: whoever holds the same SharedImage sees the same pixels. Replacing
/// a half is done by move-assigning a new pair into this one, so every holder of the pair
/// sees the change.
class StereoImage {
public:
    /// Both halves must be present: a pair with a missing half is refused with
    /// std::invalid_argument, so that no later reader has to test for it.
    StereoImage(std::shared_ptr<SharedImage> left, std::shared_ptr<SharedImage> right);
    StereoImage(const StereoImage&) = default;
    StereoImage(StereoImage&&) noexcept = default;
    StereoImage& operator=(const StereoImage&) = default;
    StereoImage& operator=(StereoImage&&) noexcept = default;
    ~StereoImage();

    std::shared_ptr<SharedImage> left() const { return m_left; }
    std::shared_ptr<SharedImage> right() const { return m_right; }

private:
    std::shared_ptr<SharedImage> m_left;
    std::shared_ptr<SharedImage> m_right;
};

}  // namespace Tervalon
