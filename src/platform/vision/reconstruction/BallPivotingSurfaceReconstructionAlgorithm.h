#pragma once

#include "platform/data/Algorithm.h"

#include <vector>

namespace Tervalon {

class PointCloud;

/// Mesh from a point cloud with normals by ball pivoting (Open3D's
/// `CreateFromPointCloudBallPivoting`): a ball rolled over the points spans a triangle
/// wherever it touches three of them without holding another.
///
/// The ball radii are chosen from the cloud: 1, 2 and 4 times the mean distance from a point
/// to its nearest neighbour, so that the smallest ball closes evenly sampled regions and the
/// larger ones bridge sparser spots. `radii` (key "Radii", in the cloud's unit) replaces
/// them when it is not empty. Points without a finite position or without a finite,
/// non-zero normal take no part. The mesh carries the normals and colours of the points it
/// interpolates and the cloud's matrixToWorld.
///
/// A run fails (nothing is output) for fewer than three usable points, a radius that is
/// not a positive number, and when no triangle could be spanned. The cloud is borrowed: it
/// must outlive the algorithm's last run.
class BallPivotingSurfaceReconstructionAlgorithm : public Algorithm {
public:
    explicit BallPivotingSurfaceReconstructionAlgorithm(const PointCloud* cloud);
    ~BallPivotingSurfaceReconstructionAlgorithm() override;

    /// True for one point cloud with normals and at least three points.
    static bool createCompatible(const DataList& data, Algorithm** algorithm);

    /// Ball radii in the cloud's unit; empty (the default) chooses them from the cloud.
    const std::vector<double>& radii() const { return m_radii; }
    void setRadii(std::vector<double> radii) { m_radii = std::move(radii); }

    void configure(const Properties* properties) override;
    void configuration(Properties* properties) const override;
    void configureDefaults() override;

protected:
    int run() override;
    std::string runName() const override;

private:
    /// The parameters as (key, member) pairs, in the order configuration() writes them.
    template <class Self, class Visit>
    static void visitParameters(Self& self, Visit&& visit);

    const PointCloud* m_cloud = nullptr;
    std::vector<double> m_radii;
};

}  // namespace Tervalon
