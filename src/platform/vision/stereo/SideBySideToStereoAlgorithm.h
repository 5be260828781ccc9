#pragma once

#include "platform/vision/stereo/StereoSplitAlgorithm.h"

namespace Tervalon {

/// Splits side-by-side images, the left view in the left half and the right view in the
/// right half (exchanged with `swapLeftAndRight`), into their two views of half the width.
/// Images of odd width are refused: their halves would differ in size.
class SideBySideToStereoAlgorithm : public StereoSplitAlgorithm {
public:
    explicit SideBySideToStereoAlgorithm(SharedImageSet* images);
    ~SideBySideToStereoAlgorithm() override;

    /// True for one image set of 2-D images of even width that all hold pixels.
    static bool createCompatible(const DataList& data, Algorithm** algorithm);

    void configure(const Properties* properties) override;
    void configuration(Properties* properties) const override;

    /// The left half of an input image shows the right camera's view.
    ObservableParameter<bool> swapLeftAndRight{false};

protected:
    std::string refusal(const Image& image) const override { return imageRefusal(image); }
    static std::string imageRefusal(const Image& image);
    cv::Size viewSize(const cv::Mat& image) const override;
    void split(const cv::Mat& image, cv::Mat& left, cv::Mat& right, Eigen::Vector3d& spacing) const override;
    std::string logCategory() const override { return "SideBySideToStereoAlgorithm"; }
};

}  // namespace Tervalon
