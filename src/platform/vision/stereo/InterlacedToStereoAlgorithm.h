#pragma once

#include "platform/vision/stereo/StereoSplitAlgorithm.h"

namespace Tervalon {

/// Splits line-interlaced images, whose rows alternate between the two cameras, into their
/// two views. Each view has half the height and twice the pixel spacing along y; with
/// `resampleToOriginalSize` it is brought back to the full height by linear interpolation
/// that places every line where it was taken, so the lines of a view's own camera keep
/// their values exactly and only the missing ones are interpolated. Images of odd height
/// are refused: they do not hold as many lines of one camera as of the other.
class InterlacedToStereoAlgorithm : public StereoSplitAlgorithm {
public:
    explicit InterlacedToStereoAlgorithm(SharedImageSet* images);
    ~InterlacedToStereoAlgorithm() override;

    /// True for one image set of 2-D images of even height that all hold pixels.
    static bool createCompatible(const DataList& data, Algorithm** algorithm);

    void configure(const Properties* properties) override;
    void configuration(Properties* properties) const override;

    /// Interpolate each view to the input's height.
    ObservableParameter<bool> resampleToOriginalSize{false};
    /// The first line belongs to the left view (else to the right one).
    ObservableParameter<bool> firstLineIsLeft{false};

protected:
    std::string refusal(const Image& image) const override { return imageRefusal(image); }
    static std::string imageRefusal(const Image& image);
    cv::Size viewSize(const cv::Mat& image) const override;
    void split(const cv::Mat& image, cv::Mat& left, cv::Mat& right, Eigen::Vector3d& spacing) const override;
    std::string logCategory() const override { return "InterlacedToStereoAlgorithm"; }
};

}  // namespace Tervalon
