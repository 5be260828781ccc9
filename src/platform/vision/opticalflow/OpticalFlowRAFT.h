#pragma once

#include "platform/core/ObservableParameter.h"
#include "platform/vision/opticalflow/OpticalFlow.h"

namespace Tervalon {

/// RAFT: recurrent all-pairs field transforms for optical flow.
class OpticalFlowRAFT : public OpticalFlow {
public:
    OpticalFlowRAFT();
    ~OpticalFlowRAFT() override;

    void configure(const Properties* properties) override;
    void configuration(Properties* properties) const override;
    void configureDefaults() override;

    std::string name() const override;
    std::unique_ptr<SharedImageSet> compute(const SharedImage& first, const SharedImage& second) override;

    /// Keep the computed flow and start the next computation from it.
    ObservableParameter<bool> p_initializeFromPreviousComputation{false};
    /// Refinement steps run on top of the flow of the previous step.
    ObservableParameter<int> p_numRefinements{0};
    /// Resize the images to the resolution the model was trained on.
    ObservableParameter<bool> p_resizeToDefaultResolution{true};
};

}  // namespace Tervalon
