#pragma once

#include "platform/data/Algorithm.h"

#include <Eigen/Core>

#include <utility>
#include <vector>

namespace Tervalon {

/// Rigid alignment of point clouds and meshes (a mesh takes part through its vertices).
///
/// The last input is the reference; the others are aligned one after the other, each to the
/// input after it as that one has been placed: of three inputs the second is aligned to the
/// third, then the first to the second. Inputs are compared in world coordinates (each
/// input's matrixToWorld), and an aligned input gets a new matrixToWorld. Distances are in
/// the data's unit (mm).
///
/// Methods: point-to-point, point-to-plane and projective point-to-plane ICP run our own loop
/// (see Registration::icp) with the correspondence distance, normal angle, mutual matches,
/// overlap ratio and parameter tolerance applied; projective ICP needs a dense target and
/// finds a point's match at the pixel where the target's own camera (estimated from its grid)
/// sees it. Generalized ICP runs the same loop with Open3D's plane-to-plane step, each point a
/// flat disc across its normal. The two global methods (FPFH features with our seeded RANSAC, or Open3D's
/// fast global registration) find a coarse pose from any start, which point-to-plane ICP
/// then refines from coarse to fine: at twice the feature voxel, then at half the distance
/// of the stage before while that stays above the correspondence distance, and last at the
/// correspondence distance (at that distance alone where it is the larger), each stage with
/// up to maxICPIterations steps. Manual correspondences: the k-th point given for input i (in its own
/// coordinates) matches the k-th point given for input i+1; the pose is the closed-form rigid
/// fit. Point-to-plane methods estimate normals where the data has none.
///
/// Non-finite points are left out. `voxelSize` > 0 reduces the points to one per voxel before
/// ICP (not for projective ICP, whose target keeps its grid) and sets the feature scale of the
/// global methods (else a 40th of the target's extent). There is no GPU code: `useGPU` is
/// accepted and the work runs on the CPU.
///
/// Only a run that aligned every input changes the inputs: the new matrices are written at
/// its very end. A failed run logs why and leaves every input as it was.
///
/// The inputs are borrowed: they must outlive the algorithm's last run.
class MeshAlignmentAlgorithm : public Algorithm {
public:
    enum class ICPAlgorithm {
        PROJECTIVE_POINT_TO_PLANE_ICP = 1,
        POINT_TO_POINT_ICP = 2,
        POINT_TO_PLANE_ICP = 3,
        GENERALIZED_ICP = 4,
        RANSAC_GLOBAL_REGISTRATION = 10,
        FAST_GLOBAL_REGISTRATION = 11,
        MANUAL_CORRESPONDENCES = 12
    };

    explicit MeshAlignmentAlgorithm(const DataList& data);
    ~MeshAlignmentAlgorithm() override;

    /// True for at least two entries that are all non-empty point clouds or meshes.
    static bool createCompatible(const DataList& data, Algorithm** algorithm);

    bool useGPU() const { return m_useGPU; }
    void setUseGPU(bool value) { m_useGPU = value; }
    int maxICPIterations() const { return m_maxICPIterations; }
    void setMaxICPIterations(int value) { m_maxICPIterations = value; }
    ICPAlgorithm icpAlgorithm() const { return m_icpAlgorithm; }
    void setIcpAlgorithm(ICPAlgorithm value) { m_icpAlgorithm = value; }
    bool useReciprocalCorrespondences() const { return m_useReciprocalCorrespondences; }
    void setUseReciprocalCorrespondences(bool value) { m_useReciprocalCorrespondences = value; }
    /// Matches farther apart are not used (data units, > 0).
    double maxCorrespondenceDistance() const { return m_maxCorrespondenceDistance; }
    void setMaxCorrespondenceDistance(double value) { m_maxCorrespondenceDistance = value; }
    /// Matches whose normals differ by more degrees are not used; 180 or more: no test.
    double maxCorrespondenceAngle() const { return m_maxCorrespondenceAngle; }
    void setMaxCorrespondenceAngle(double value) { m_maxCorrespondenceAngle = value; }
    /// ICP stops when a step rotates by less than this (radians) and moves by less than this
    /// times the target's extent.
    double abortParameterTolerance() const { return m_abortParameterTolerance; }
    void setAbortParameterTolerance(double value) { m_abortParameterTolerance = value; }
    /// A ratio r in (0, 1) lowers the correspondence distance to the distance of the r-th of
    /// the first ICP step's matches sorted by distance; other values leave it as it is.
    double overlapRatio() const { return m_overlapRatio; }
    void setOverlapRatio(double value) { m_overlapRatio = value; }
    /// Edge of the voxels the points are reduced to before ICP; 0: no reduction.
    double voxelSize() const { return m_voxelSize; }
    void setVoxelSize(double value) { m_voxelSize = value; }

    /// Per input, the points of MANUAL_CORRESPONDENCES in the input's own coordinates.
    void setPointCorrespondences(std::vector<std::vector<Eigen::Vector3d>> correspondences) {
        m_correspondences = std::move(correspondences);
    }

    /// Per aligned input, in input order (all but the last): the error before and after its
    /// alignment to the input after it, over the pairs that count for the alignment: the root
    /// mean square distance from its points to the nearest points of that input, over the
    /// points whose nearest lies within the correspondence distance (the overlap ratio does not
    /// lower it here), as Open3D's inlier RMSE. +infinity where no point lies that close (two scans far apart
    /// before alignment): never 0, which would read as a perfect fit. For manual
    /// correspondences: between the corresponding points. Empty after a failed run.
    std::vector<std::pair<double, double>> rmsErrorsBeforeAndAfterAlignment() const { return m_rms; }

    void configure(const Properties* properties) override;
    void configuration(Properties* properties) const override;
    void configureDefaults() override;

protected:
    int run() override;

private:
    /// The parameters as (key, member) pairs, in the order configuration() writes them.
    template <class Self, class Visit>
    static void visitParameters(Self& self, Visit&& visit);

    std::vector<Data*> m_data;
    bool m_useGPU = false;
    int m_maxICPIterations = 50;
    ICPAlgorithm m_icpAlgorithm = ICPAlgorithm::POINT_TO_PLANE_ICP;
    bool m_useReciprocalCorrespondences = false;
    double m_maxCorrespondenceDistance = 10.0;
    double m_maxCorrespondenceAngle = 180.0;
    double m_abortParameterTolerance = 1e-6;
    double m_overlapRatio = 1.0;
    double m_voxelSize = 0.0;
    std::vector<std::vector<Eigen::Vector3d>> m_correspondences;
    std::vector<std::pair<double, double>> m_rms;
};

}  // namespace Tervalon
