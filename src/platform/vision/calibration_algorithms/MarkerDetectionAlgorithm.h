#pragma once

#include "platform/data/Algorithm.h"
#include "platform/vision/markers/MarkerConfiguration.h"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <vector>

namespace Tervalon {

class SharedImageSet;

/// Finds a calibration target (any marker type but STags) in every image of a set of 2-D
/// 8-bit grayscale, RGB or RGBA images. The images are searched in parallel; the results
/// do not depend on the order in which they finish.
///
/// Per image it reports the detected points, their target points and their indices in
/// MarkerConfiguration::markerPoints() (empty lists for an image where the target was not
/// found). When the image set carries a CameraCalibrationDataComponent, it also estimates
/// the camera pose of every image with a detection (PnP, refined by Levenberg-Marquardt)
/// and reprojects the target points with it.
///
/// A run fails when the configuration is not valid or cannot be detected (STags), when an
/// image is not supported, when the calibration does not fit the images, and when the
/// target was found in none of the images.
///
/// The image set is borrowed: it must outlive the algorithm's last run.
class MarkerDetectionAlgorithm : public Algorithm {
public:
    explicit MarkerDetectionAlgorithm(SharedImageSet* images);
    ~MarkerDetectionAlgorithm() override;

    /// True for one non-empty image set of 2-D 8-bit images with 1, 3 or 4 channels.
    static bool createCompatible(const DataList& data, Algorithm** algorithm);

    void setMarkerConfig(const MarkerConfiguration& config) { m_markerConfig = config; }
    const MarkerConfiguration& markerConfig() const { return m_markerConfig; }

    /// Whether a successful run also outputs a colour copy of the images with the detected
    /// points drawn (green) and, with poses, the reprojected points (red crosses).
    bool outputVisualization = true;

    /// Poses of the images with an estimated pose, from target (world) to camera, in image
    /// order; `reprojectionErrors` receives the mean reprojection error of each in pixels.
    std::vector<Eigen::Isometry3d> cameraPoses(std::vector<double>* reprojectionErrors = nullptr) const;
    /// Index of the image of each pose of cameraPoses().
    const std::vector<int>& poseImageIndices() const { return m_poseImages; }

    /// Per image: detected points (pixels, pixel centres at integers).
    const std::vector<std::vector<Eigen::Vector2d>>& imagePoints() const { return m_imagePoints; }
    /// Per image: the target points reprojected with the estimated pose (empty without pose).
    const std::vector<std::vector<Eigen::Vector2d>>& reprojectedImagePoints() const { return m_reprojected; }
    /// Per image: the target points of the detected points.
    const std::vector<std::vector<Eigen::Vector3d>>& objectPoints() const { return m_objectPoints; }
    /// Per image: indices of the detected points in MarkerConfiguration::markerPoints().
    const std::vector<std::vector<int>>& pointIds() const { return m_pointIds; }
    /// Per image: ids of the square markers found (empty for chessboards and circle boards).
    const std::vector<std::vector<int>>& markerIds() const { return m_markerIds; }

    /// Key "outputVisualization" and the sub-block "MarkerConfiguration".
    void configure(const Properties* properties) override;
    void configuration(Properties* properties) const override;

protected:
    int run() override;
    std::string logCategory() const override;

private:
    /// The parameters as (key, parameter) pairs, in the order configuration() writes them.
    template <class Self, class Visit>
    static void visitParameters(Self& self, Visit&& visit);

    void clearResults();

    SharedImageSet* m_images = nullptr;
    MarkerConfiguration m_markerConfig;

    std::vector<std::vector<Eigen::Vector2d>> m_imagePoints;
    std::vector<std::vector<Eigen::Vector2d>> m_reprojected;
    std::vector<std::vector<Eigen::Vector3d>> m_objectPoints;
    std::vector<std::vector<int>> m_pointIds;
    std::vector<std::vector<int>> m_markerIds;
    std::vector<Eigen::Isometry3d> m_poses;
    std::vector<double> m_poseErrors;
    std::vector<int> m_poseImages;
};

}  // namespace Tervalon
