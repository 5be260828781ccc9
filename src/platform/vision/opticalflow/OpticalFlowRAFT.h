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
    /// The method's parameters, then the model types, as (key, parameter) pairs in the order
    /// configuration() writes them; the Python binding takes its keywords from the same list.
    template <class Self, class Visit>
    static void visitParameters(Self& self, Visit&& visit);

    std::string name() const override;
    std::unique_ptr<SharedImageSet> compute(const SharedImage& first, const SharedImage& second) override;

    /// Keep the computed flow and start the next computation from it.
    ObservableParameter<bool> p_initializeFromPreviousComputation{false};
    /// Refinement steps run on top of the flow of the previous step.
    ObservableParameter<int> p_numRefinements{0};
    /// Resize the images to the resolution the model was trained on.
    ObservableParameter<bool> p_resizeToDefaultResolution{true};
};

template <class Self, class Visit>
void OpticalFlowRAFT::visitParameters(Self& self, Visit&& visit) {
    visit("initializeFromPreviousComputation", self.p_initializeFromPreviousComputation);
    visit("numRefinements", self.p_numRefinements);
    visit("resizeToDefaultResolution", self.p_resizeToDefaultResolution);
    visitModelType(self, visit);
}

}  // namespace Tervalon
