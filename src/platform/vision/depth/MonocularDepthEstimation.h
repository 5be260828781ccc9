#pragma once

#include "platform/core/Configurable.h"

#include <memory>
#include <string>

namespace Tervalon {

class SharedImage;

/// A method that estimates a depth map from one image.
///
/// compute() may be called from several threads at once on the same object; an
/// implementation guards whatever it shares between calls.
class MonocularDepthEstimation : public Configurable {
public:
    ~MonocularDepthEstimation() override;

    /// Name of the method, as MonocularDepthEstimationFactory knows it.
    virtual std::string name() const = 0;
    /// Depth map of `image`: one float32 channel of the image's size and placement. Null,
    /// with the reason logged, when no depth can be estimated.
    virtual std::unique_ptr<SharedImage> compute(std::shared_ptr<SharedImage> image) = 0;

protected:
    MonocularDepthEstimation() = default;
};

}  // namespace Tervalon
