#pragma once

#include "platform/data/Algorithm.h"
#include "platform/vision/calibration/CameraCalibrationSettings.h"
#include "platform/vision/markers/MarkerConfiguration.h"

#include <Eigen/Core>

#include <vector>

namespace Tervalon {

class SharedImageSet;

/// Intrinsic calibration of one camera from images of a calibration target.
///
/// The target (any marker type but STags) is searched in every image, in parallel. Images
/// where it is seen with fewer than `settings.minDetections()` points (at least 4, at least
/// 6 for targets that are not flat) are left out. With `useAutoSelection`, at most
/// `maxSelection` views are then chosen so that they differ as much as possible in where
/// the target appears, how large and how tilted. The camera is estimated with OpenCV:
/// `calibrateCameraExtended` for the STANDARD lens model (distortion k1, k2, p1, p2, k3),
/// `fisheye::calibrate` for FISHEYE (k1 to k4, stored as k1, k2, k3, k4, 0; the component
/// records the lens model, so that its users read them as fisheye coefficients). With
/// `recalibrateWithInliers` the views whose mean reprojection error exceeds
/// `reprojectionErrorThreshold` are dropped and the camera estimated again.
///
/// Initial intrinsics: the principal point in the image centre, the aspect ratio 1 and the
/// distortion 0 (fixed values keep these), whatever calibration the image set carries: the
/// result depends on the images and the settings alone, so a repeated call gives the same
/// answer and another camera's calibration on the set cannot pull the fit away.
///
/// Only a successful run changes the image set: at its very end it attaches the
/// calibration as a CameraCalibrationDataComponent (updating the one already there, whose
/// registration, the camera's place in the world, it keeps). A
/// failed run leaves the image set as it was and clears the results below.
///
/// The image set is borrowed: it must outlive the algorithm's last run.
class CameraCalibrationAlgorithm : public Algorithm {
public:
    explicit CameraCalibrationAlgorithm(SharedImageSet* images);
    ~CameraCalibrationAlgorithm() override;

    /// True for one non-empty image set of 2-D 8-bit images with 1, 3 or 4 channels.
    static bool createCompatible(const DataList& data, Algorithm** algorithm);

    /// Fewest views a calibration is computed from.
    static constexpr int kMinimumViews = 3;

    void setMarkerConfig(const MarkerConfiguration& config) { markerConfig = config; }
    /// The calibration target.
    MarkerConfiguration markerConfig;
    /// The calibration options.
    CameraCalibrationSettings settings;

    // Results of the last successful run, one entry per view used, in image order.

    /// Indices of the images used: the automatically selected ones with
    /// `useAutoSelection`, else every image where the target was found with enough points
    /// (less the outliers with `recalibrateWithInliers`).
    std::vector<int> autoSelectedBoards() const { return m_usedImages; }
    /// Pose of each view (world = target coordinates, to camera); `reprojectionErrors`
    /// receives the mean reprojection error of each view in pixels.
    std::vector<Eigen::Matrix4d> cameraPoses(std::vector<double>* reprojectionErrors = nullptr) const;
    const std::vector<std::vector<Eigen::Vector2d>>& imagePoints() const { return m_imagePoints; }
    const std::vector<std::vector<Eigen::Vector2d>>& reprojectedImagePoints() const { return m_reprojected; }
    const std::vector<std::vector<Eigen::Vector3d>>& objectPoints() const { return m_objectPoints; }
    /// Indices of each view's points in MarkerConfiguration::markerPoints().
    const std::vector<std::vector<int>>& pointIds() const { return m_pointIds; }
    /// Images where the target was found with enough points (before any selection).
    const std::vector<int>& usableImages() const { return m_usableImages; }

    /// The estimated camera: intrinsic matrix, distortion as stored in the component, mean
    /// reprojection error over all points in pixels, standard deviations.
    const Eigen::Matrix3d& intrinsicMatrix() const { return m_K; }
    const Eigen::Matrix<double, 5, 1>& distortion() const { return m_distortion; }
    double meanReprojectionError() const { return m_mre; }
    const Eigen::Vector4d& stdIntrinsics() const { return m_stdK; }
    const Eigen::Matrix<double, 5, 1>& stdDistortion() const { return m_stdDistortion; }

    /// Sub-blocks "MarkerConfiguration" and "CameraCalibrationSettings".
    void configure(const Properties* properties) override;
    void configuration(Properties* properties) const override;

protected:
    int run() override;
    std::string logCategory() const override;

private:
    void clearResults();

    SharedImageSet* m_images = nullptr;

    std::vector<int> m_usableImages;
    std::vector<int> m_usedImages;
    std::vector<Eigen::Matrix4d> m_poses;
    std::vector<double> m_viewErrors;
    std::vector<std::vector<Eigen::Vector2d>> m_imagePoints;
    std::vector<std::vector<Eigen::Vector2d>> m_reprojected;
    std::vector<std::vector<Eigen::Vector3d>> m_objectPoints;
    std::vector<std::vector<int>> m_pointIds;
    Eigen::Matrix3d m_K = Eigen::Matrix3d::Identity();
    Eigen::Matrix<double, 5, 1> m_distortion = Eigen::Matrix<double, 5, 1>::Zero();
    double m_mre = 0.0;
    Eigen::Vector4d m_stdK = Eigen::Vector4d::Zero();
    Eigen::Matrix<double, 5, 1> m_stdDistortion = Eigen::Matrix<double, 5, 1>::Zero();
};

}  // namespace Tervalon
