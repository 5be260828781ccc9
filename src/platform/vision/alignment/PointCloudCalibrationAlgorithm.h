#pragma once

#include "platform/data/Algorithm.h"

#include <Eigen/Core>

#include <string>
#include <vector>

namespace Tervalon {

class PointCloud;

/// The pinhole camera behind a dense point cloud.
///
/// A dense cloud was sampled on a width x height grid (a depth map): the point of grid cell
/// (column u, row v) was seen at pixel (u, v), pixel centres at integer coordinates. From these
/// pixel-to-point pairs the run estimates the 3x4 projection matrix by normalised DLT, splits it
/// into intrinsics and pose with OpenCV's `decomposeProjectionMatrix`, and (with
/// `refineByReprojection`) refines focal lengths, principal point and pose by least squares on
/// the reprojection error (Ceres, zero skew). Non-finite points are skipped.
///
/// The result is the transformation that was applied to the camera-frame points to give the
/// cloud's points (`appliedTransformation`, points_from_camera), with the intrinsic matrix and
/// the RMS reprojection error in pixels. A run refuses what has no single answer: fewer than
/// 12 valid points, points that lie on one plane, a projection whose camera is mirrored; it
/// then fails with the reason logged and clears the results.
///
/// The point cloud is borrowed: it must outlive the algorithm's last run.
class PointCloudCalibrationAlgorithm : public Algorithm {
public:
    explicit PointCloudCalibrationAlgorithm(const PointCloud* cloud);
    ~PointCloudCalibrationAlgorithm() override;

    /// True for one dense, non-empty point cloud: a sparse cloud has no pixels.
    static bool createCompatible(const DataList& data, Algorithm** algorithm);

    /// Use every valid point; otherwise a regular selection of about 4096 of them.
    bool useAllPoints = false;
    /// Refine the DLT solution by reprojection least squares.
    bool refineByReprojection = true;

    /// points_from_camera of the last successful run (identity otherwise).
    Eigen::Matrix4d appliedTransformation() const { return m_pointsFromCamera; }
    const Eigen::Matrix3d& intrinsicMatrix() const { return m_intrinsics; }
    /// Pixel from point (homogeneous), scaled so that its last row has unit length.
    const Eigen::Matrix<double, 3, 4>& projectionMatrix() const { return m_projection; }
    /// Root mean square reprojection error over the points used, in pixels.
    double reprojectionError() const { return m_reprojectionError; }
    int pointsUsed() const { return m_pointsUsed; }

    /// "useAllPoints" and "refineByReprojection".
    void configure(const Properties* properties) override;
    void configuration(Properties* properties) const override;
    void configureDefaults() override;
    /// The settings as (key, parameter) pairs, in the order configuration() writes them; the
    /// Python binding takes its keywords from the same list.
    template <class Self, class Visit>
    static void visitParameters(Self& self, Visit&& visit);

protected:
    int run() override;

private:
    const PointCloud* m_cloud = nullptr;
    Eigen::Matrix4d m_pointsFromCamera = Eigen::Matrix4d::Identity();
    Eigen::Matrix3d m_intrinsics = Eigen::Matrix3d::Identity();
    Eigen::Matrix<double, 3, 4> m_projection = Eigen::Matrix<double, 3, 4>::Zero();
    double m_reprojectionError = 0.0;
    int m_pointsUsed = 0;
};

/// The 3x4 matrix P with pixel ~ P * point by normalised DLT over the pairs. False with a
/// reason for fewer than 6 pairs, non-finite values, or points that lie on one plane (the
/// matrix is then not determined).
bool estimateProjection(const std::vector<Eigen::Vector3d>& points, const std::vector<Eigen::Vector2d>& pixels,
                        Eigen::Matrix<double, 3, 4>& projection, std::string& reason);

/// The projection of a dense cloud's grid: pixel of cell (u, v) ~ P * point, from up to
/// `maxPoints` valid cells spread over the grid (all for <= 0).
bool estimateGridProjection(const PointCloud& cloud, int maxPoints, Eigen::Matrix<double, 3, 4>& projection,
                            std::string& reason);

template <class Self, class Visit>
void PointCloudCalibrationAlgorithm::visitParameters(Self& self, Visit&& visit) {
    visit("useAllPoints", self.useAllPoints);
    visit("refineByReprojection", self.refineByReprojection);
}

}  // namespace Tervalon
