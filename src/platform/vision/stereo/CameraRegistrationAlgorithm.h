#pragma once

#include "platform/core/ObservableParameter.h"
#include "platform/data/Algorithm.h"
#include "platform/vision/calibration/CameraCalibrationSettings.h"
#include "platform/vision/markers/MarkerConfiguration.h"

#include <Eigen/Core>

#include <array>
#include <vector>

namespace Tervalon {

class SharedImageSet;
class StereoSharedImageSet;

/// Registration of two calibrated cameras: the rigid transform from the first (left)
/// camera's coordinates to the second (right) camera's, from images of one calibration
/// target that both cameras took at the same moments.
///
/// Each camera's intrinsics and lens model come from the CameraCalibrationDataComponent of
/// its image set. The target is searched in every image of both sets (the calibration
/// target detection, in parallel); per pair only the target points both cameras saw are
/// kept, and pairs with fewer than `settings.minDetections()` common points (at least 4, 6
/// for targets that are not flat) are left out. Two pinhole cameras with their intrinsics
/// fixed are registered by our own Levenberg-Marquardt refinement of the rig and every view's
/// pose (the minimum of cv::stereoCalibrate's reprojection error, in a fraction of its time);
/// with `optimizeIntrinsics`, by cv::stereoCalibrate, refining what the settings allow. Two
/// fisheye cameras are registered with cv::fisheye::stereoCalibrate, intrinsics fixed or
/// refined. A pinhole camera paired with a fisheye camera is registered with Ceres (rotation
/// and translation of the rig and every view's pose; the intrinsics stay fixed).
///
/// Only a successful run changes the inputs, at its very end: the first camera's component
/// gets the identity as its registration (camera to world), the second camera's the inverse
/// of the found transform, so both map into the first camera's frame (and, with
/// `optimizeIntrinsics`, both get the refined intrinsics); a stereo image set also gets the
/// transform in its StereoCalibrationDataComponent. A failed run leaves everything as it was
/// and `rmse()` at 0. The inputs are borrowed.
class CameraRegistrationAlgorithm : public Algorithm {
public:
    using Vector5d = Eigen::Matrix<double, 5, 1>;

    CameraRegistrationAlgorithm(SharedImageSet* first, SharedImageSet* second);
    explicit CameraRegistrationAlgorithm(StereoSharedImageSet* stereo);
    ~CameraRegistrationAlgorithm() override;

    /// Two non-empty image sets of 2-D 8-bit images (1, 3 or 4 channels) of equal length, or
    /// one non-empty stereo image set of such images.
    static bool createCompatible(const DataList& data, Algorithm** algorithm);

    /// Root mean square reprojection error of the last successful run, in pixels (over every
    /// point of both cameras); 0 before and after a failed run.
    double rmse() const { return m_rmse; }
    /// The transform found by the last successful run (right from left).
    const Eigen::Matrix4d& transform() const { return m_transform; }

    /// The registration of point correspondences: per view the target points and where the
    /// two cameras saw them. Both cameras follow `settings`' lens model. With
    /// `optimizeIntrinsics` the intrinsics are refined (as the settings' flags allow) and
    /// written back into `cameraMatrices` and `distortion`. Throws std::invalid_argument for
    /// inconsistent or non-finite input. Views whose object points do not span a plane or
    /// whose image points lie on one line, and solves that give no rigid transform, leave the
    /// rig undetermined: the reason is logged and std::runtime_error carries the error
    /// status ("Algorithm returned with error status: 1").
    static Eigen::Matrix4d computeTransform(const std::vector<std::vector<Eigen::Vector3d>>& objectPoints,
                                            const std::vector<std::vector<Eigen::Vector2d>>& imagePoints1,
                                            const std::vector<std::vector<Eigen::Vector2d>>& imagePoints2,
                                            std::array<Eigen::Matrix3d, 2>& cameraMatrices,
                                            std::array<Vector5d, 2>& distortion,
                                            const std::array<Eigen::Vector2i, 2>& imageSizes, bool optimizeIntrinsics,
                                            const CameraCalibrationSettings& settings);

    CameraCalibrationSettings settings;
    ObservableParameter<MarkerConfiguration> p_markerConfig;
    /// Refine the intrinsics too (two cameras of the same lens model only).
    bool optimizeIntrinsics = false;

    /// Sub-blocks "MarkerConfiguration" and "CameraCalibrationSettings", key "optimizeIntrinsics".
    void configure(const Properties* properties) override;
    void configuration(Properties* properties) const override;

protected:
    int run() override;
    std::string logCategory() const override;

private:
    SharedImageSet* m_first = nullptr;
    SharedImageSet* m_second = nullptr;
    StereoSharedImageSet* m_stereo = nullptr;
    double m_rmse = 0.0;
    Eigen::Matrix4d m_transform = Eigen::Matrix4d::Identity();
};

}  // namespace Tervalon
