/*
 * Gives the abstract estimator an out-of-line destructor with default behaviour.
 */
#include "platform/vision/depth/MonocularDepthEstimation.h"

namespace Tervalon {

MonocularDepthEstimation::~MonocularDepthEstimation() = default;

}  // namespace Tervalon
