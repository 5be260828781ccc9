#pragma once

#include "platform/core/ObservableParameter.h"
#include "platform/data/Algorithm.h"

namespace Tervalon {

class SharedImageSet;
class StereoSharedImageSet;

/// Rectifies a stereo pair: resamples the left and the right images so that corresponding
/// points lie on the same image row.
///
/// The cameras come from the CameraCalibrationDataComponent of the left and of the right
/// image set (intrinsics, lens model, registration); for a stereo image set the pose of the
/// right camera comes from its StereoCalibrationDataComponent when it has one. OpenCV's
/// `stereoRectify` (`fisheye::stereoRectify` for two fisheye cameras) gives the rectifying
/// rotations and the new cameras; the pixel maps of `initUndistortRectifyMap` are computed
/// once per run and applied to every image with `remap`: bilinear for images, nearest
/// neighbour for label maps (modality LABEL).
///
/// Outputs: from two image sets, the rectified left and then the rectified right image set
/// ("Left rectified", "Right rectified"); from a stereo image set, one rectified stereo
/// image set. Each rectified set carries its rectified camera (the new intrinsics, no
/// distortion, its registration turned by the rectifying rotation), the stereo set also
/// the rectified registration between the cameras, so rectifying the output again
/// changes nothing more.
///
/// `alpha` is OpenCV's free scaling in [0, 1] (0 keeps only valid pixels, 1 keeps every
/// source pixel) or -1 for OpenCV's default; for fisheye pairs it is passed as `balance`
/// (-1 as balance 0). `zeroDisparityDepth` 0 puts zero disparity at infinity; a positive
/// depth gamma shifts the right principal point by |t_x f_new| / gamma. Other values fail
/// the run. The inputs are borrowed and never changed.
class StereoRectificationAlgorithm : public Algorithm {
public:
    StereoRectificationAlgorithm(SharedImageSet* left, SharedImageSet* right);
    explicit StereoRectificationAlgorithm(StereoSharedImageSet* stereo);
    ~StereoRectificationAlgorithm() override;

    /// Two non-empty image sets of 2-D images and equal length, or one non-empty stereo image set.
    static bool createCompatible(const DataList& data, Algorithm** algorithm);

    ObservableParameter<double> alpha{1.0};
    ObservableParameter<double> zeroDisparityDepth{0.0};

    /// Keys "alpha", "zeroDisparityDepth".
    void configure(const Properties* properties) override;
    void configuration(Properties* properties) const override;

protected:
    int run() override;
    std::string logCategory() const override;

private:
    SharedImageSet* m_left = nullptr;
    SharedImageSet* m_right = nullptr;
    StereoSharedImageSet* m_stereo = nullptr;
};

}  // namespace Tervalon
