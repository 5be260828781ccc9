#pragma once

#include "platform/core/ObservableParameter.h"
#include "platform/data/Algorithm.h"

#include <opencv2/core/mat.hpp>

#include <string>

namespace Tervalon {

class Image;
class SharedImageSet;

/// Common part of the algorithms that split each image of a set, which holds both views of
/// a stereo camera, into a left and a right image. The output is either one
/// StereoSharedImageSet or, with `createStereoImageSet` false, two image sets (left first).
/// The outputs are new images; the input set is borrowed and never changed. The output sets
/// take the input's name (with " left" and " right" appended for a pair), placement and
/// modality, and every half keeps its image's placement; components stay with the input,
/// since a calibration of the combined frame describes neither half.
class StereoSplitAlgorithm : public Algorithm {
public:
    ~StereoSplitAlgorithm() override;

    /// True for one image set of 2-D images that all hold pixels, none of which `refusal`
    /// refuses.
    static bool acceptsInput(const DataList& data, std::string (*refusal)(const Image&));
    /// Why `refusal` refuses the first image of `images` that it refuses, naming its index,
    /// or empty when it accepts them all.
    static std::string firstRefusal(const SharedImageSet& images, std::string (*refusal)(const Image&));

    /// Whether to return one StereoSharedImageSet (true) or two image sets.
    ObservableParameter<bool> createStereoImageSet{true};

protected:
    explicit StereoSplitAlgorithm(SharedImageSet* images);

    /// Empty when the algorithm can split `image`, else why not (naming its size).
    virtual std::string refusal(const Image& image) const = 0;
    /// Size of each view that split() makes of `image`.
    virtual cv::Size viewSize(const cv::Mat& image) const = 0;
    /// Splits one image into its left and its right view; `spacing` is the input's pixel
    /// spacing and receives the halves' spacing. `left` and `right` may arrive allocated with
    /// viewSize() and the image's type: the views are written into them then.
    virtual void split(const cv::Mat& image, cv::Mat& left, cv::Mat& right, Eigen::Vector3d& spacing) const = 0;

    int run() override;

    SharedImageSet* m_images;
};

}  // namespace Tervalon
