#pragma once

#include "platform/vision/opticalflow/OpticalFlowRAFT.h"
#include "platform/vision/opticalflow/OpticalFlowSEARAFT.h"

#include <memory>
#include <string>

// Classical optical flow for tests of the flow plumbing, which the learned methods cannot
// exercise here (no weights). Nothing is registered until a test asks.
namespace Tervalon::Testing {

/// Names under which registerTestFlowMethods() adds OpenCV's Farneback flow to the
/// OpticalFlowFactory: without and with an uncertainty map (the forward-backward error
/// in pixels).
constexpr const char* kTestFlowMethod = "TestFarneback";
constexpr const char* kTestFlowMethodWithUncertainty = "TestFarnebackUncertainty";

void registerTestFlowMethods();

/// Settings objects of the RAFT and SEA-RAFT types (so that code taking those types
/// accepts them) whose name() is `name` and whose compute() is Farneback's flow.
std::unique_ptr<OpticalFlowRAFT> makeTestFlowSettings(const std::string& name = kTestFlowMethod);
std::unique_ptr<OpticalFlowSEARAFT> makeTestFlowSettingsWithUncertainty(
    const std::string& name = kTestFlowMethodWithUncertainty);

}  // namespace Tervalon::Testing
