/*
 * Maps a name to a new depth estimator by comparing it with the name each known estimator's name()
 * reports.
 */
#include "platform/vision/depth/MonocularDepthEstimationFactory.h"

#include "platform/vision/depth/MonocularDepthEstimationDepthAnything.h"

namespace Tervalon {

std::unique_ptr<MonocularDepthEstimation> MonocularDepthEstimationFactory::create(const std::string& name) {
    // The name comes from an instance, so one is built first and discarded when the name does not
    // match.
    auto depthAnything = std::make_unique<MonocularDepthEstimationDepthAnything>();
    if (name == depthAnything->name()) return depthAnything;
    return nullptr;
}

std::vector<std::string> MonocularDepthEstimationFactory::names() {
    return {MonocularDepthEstimationDepthAnything().name()};
}

}  // namespace Tervalon
