#pragma once

#include "platform/core/ObservableParameter.h"
#include "platform/vision/opticalflow/OpticalFlow.h"

namespace Tervalon {

/// SEA-RAFT: a simpler, more efficient and accurate variant of RAFT, which also
/// estimates the uncertainty of its flow.
class OpticalFlowSEARAFT : public OpticalFlow {
public:
    OpticalFlowSEARAFT();
    ~OpticalFlowSEARAFT() override;

    void configure(const Properties* properties) override;
    void configuration(Properties* properties) const override;
    void configureDefaults() override;
    /// The method's parameters, then the model types, as (key, parameter) pairs in the order
    /// configuration() writes them; the Python binding takes its keywords from the same list.
    template <class Self, class Visit>
    static void visitParameters(Self& self, Visit&& visit);

    std::string name() const override;
    std::unique_ptr<SharedImageSet> compute(const SharedImage& first, const SharedImage& second) override;
    bool hasUncertainty() const override;

    /// Use the larger of the method's models where one is available.
    ObservableParameter<bool> p_useLargerModel{false};
    /// Resize the images to the resolution the model was trained on.
    ObservableParameter<bool> p_resizeToDefaultResolution{true};
};

template <class Self, class Visit>
void OpticalFlowSEARAFT::visitParameters(Self& self, Visit&& visit) {
    visit("useLargerModel", self.p_useLargerModel);
    visit("resizeToDefaultResolution", self.p_resizeToDefaultResolution);
    visitModelType(self, visit);
}

}  // namespace Tervalon
