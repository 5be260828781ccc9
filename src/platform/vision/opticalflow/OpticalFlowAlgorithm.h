#pragma once

#include "platform/core/ObservableParameter.h"
#include "platform/core/Properties.h"
#include "platform/data/Algorithm.h"

#include <string>

namespace Tervalon {

class SharedImageSet;

namespace Vision {

/// Dense optical flow between consecutive images of an image set.
///
/// The method is built by OpticalFlowFactory from `p_methodName` and configured from the
/// sub-block "Optical Flow Parameters" (its parameters and its "ML model types" block).
/// For n images the run computes the flow of the n-1 pairs (0, 1), (1, 2), ... in order,
/// and outputs the image set "OpticalFlow" of n-1 two-channel float32 images (x and y
/// displacement in pixels, on the grid of the pair's first image) and, for methods with
/// uncertainty, the set "OpticalFlowUncertainty" of n-1 one-channel float32 images.
///
/// Masks are optional: the mask set is the one input that may be absent. When present it
/// holds one single-channel integer image per image, of that image's size. With
/// `p_maskLabel` other than -1 the flow (and uncertainty) of a pair is NaN wherever the
/// mask of the pair's first image differs from the label. With `p_removeInvalidFlow`
/// the flow is NaN wherever it carries a pixel outside the image.
///
/// A pair without flow (the method logs why: the learned methods need weights that this
/// library does not ship) fails the whole run with no output. Images and masks are
/// borrowed: they must outlive the algorithm's last run.
class OpticalFlowAlgorithm : public Algorithm {
public:
    OpticalFlowAlgorithm(SharedImageSet* images, SharedImageSet* masks);
    ~OpticalFlowAlgorithm() override;

    /// True for [images] or [images, masks], where images is a set of at least two 2-D
    /// images of one size and channel count (1, 3 or 4) with pixels, and masks is absent
    /// (null) or a set of single-channel integer images matching the images in count and size.
    static bool createCompatible(const DataList& data, Algorithm** algorithm);

    /// Label of the mask region the flow is kept in; -1 keeps all of it.
    ObservableParameter<int> p_maskLabel{-1};
    /// Set the flow to NaN where it leaves the image.
    ObservableParameter<bool> p_removeInvalidFlow{false};
    /// Name of the flow method (OpticalFlowFactory::names()).
    ObservableParameter<std::string> p_methodName{"RAFT"};

    /// "maskLabel", "removeInvalidFlow", "method" and, when the factory knows the method,
    /// the sub-block "Optical Flow Parameters" with the method's configuration.
    void configure(const Properties* properties) override;
    void configuration(Properties* properties) const override;

    static constexpr const char* kMethodBlock = "Optical Flow Parameters";
    static constexpr const char* kFlowName = "OpticalFlow";
    static constexpr const char* kUncertaintyName = "OpticalFlowUncertainty";

protected:
    int run() override;

private:
    SharedImageSet* m_images = nullptr;
    SharedImageSet* m_masks = nullptr;
    Properties m_methodParameters;
};

}  // namespace Vision
}  // namespace Tervalon
