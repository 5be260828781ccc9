#pragma once

#include "platform/vision/depth/MonocularDepthEstimation.h"

#include <memory>
#include <string>
#include <vector>

namespace Tervalon {

/// Builds depth estimators by the name their name() reports.
class MonocularDepthEstimationFactory {
public:
    /// A new default-configured estimator, or null for a name it does not know.
    static std::unique_ptr<MonocularDepthEstimation> create(const std::string& name);
    /// The names create() knows, in a fixed order.
    static std::vector<std::string> names();
};

}  // namespace Tervalon
