#pragma once

#include "platform/data/Algorithm.h"
#include "platform/vision/posegraph/LeastSquaresPoseGraphSolution.h"

#include <Eigen/Core>

#include <map>
#include <vector>

namespace Tervalon {

class PointCloud;

/// Pose-graph optimization of point clouds or of an explicit pose graph.
///
/// With point clouds, node i is cloud i, starting at its matrixToWorld. The graph's
/// constraints come from pairwise ICP: the overlap of every pair is measured with
/// PointCloudOverlapAlgorithm (`maxMatchDist` mm, `maxMatchAngle` degrees, the larger of the two
/// directions); a pair overlapping by at least `minOverlap` is registered by point-to-plane ICP
/// (`iterations` steps, same match limits), the later cloud onto the earlier, optionally both ways
/// and averaged (`computeBidirectionalRelativeMotion`). With `recomputeOverlap` the overlap is
/// measured again at the registered pose and a pair that then falls below `minOverlap` is
/// dropped. Each constraint's information matrix is the Gauss-Newton matrix of its final
/// matches, scaled by their mean squared distance. Poses and constraints set explicitly join
/// the graph: a pose replaces the start of the cloud with its id, a constraint is added to the
/// ICP ones.
///
/// Without point clouds the graph is the poses and constraints set explicitly.
///
/// The graph is then solved by `mode`: MOTION_AVERAGING (MotionAveragingPoseGraphSolution) or
/// LEAST_SQUARES (LeastSquaresPoseGraphSolution with `robustKernel`, `robustKernelDelta`,
/// `applySpanningTreeInitialization`, `poseGraphOptimizerIterations` and `gainThreshold`).
///
/// Only a successful run changes anything: it then writes the optimized poses to the clouds'
/// matrixToWorld, keeps them in optimizedPoses(), and with `exportPoseUpdateMap` outputs, per
/// node in ascending id order, a SharedImageSet of one 4x4 single-channel float64 image holding
/// the node's pose update (new_world_from_node * old_world_from_node^-1, row-major). A failed
/// run logs why and leaves every cloud as it was.
///
/// The point clouds are borrowed: they must outlive the algorithm's last run.
class PoseGraphOptimizationAlgorithm : public Algorithm {
public:
    enum Mode { MOTION_AVERAGING = 0, LEAST_SQUARES = 1 };
    using Constraint = PoseGraphOptimization::Constraint;
    using RobustKernel = LeastSquaresPoseGraphSolution::RobustKernel;

    PoseGraphOptimizationAlgorithm();
    explicit PoseGraphOptimizationAlgorithm(std::vector<PointCloud*> clouds);
    ~PoseGraphOptimizationAlgorithm() override;

    /// True for at least two entries that are all non-empty point clouds.
    static bool createCompatible(const DataList& data, Algorithm** algorithm);

    void setPoses(std::map<int, Eigen::Matrix4d> poses) { m_poses = std::move(poses); }
    void setConstraints(std::vector<Constraint> constraints) { m_constraints = std::move(constraints); }

    Mode mode() const { return m_mode; }
    void setMode(Mode value) { m_mode = value; }
    int iterations() const { return m_iterations; }
    void setIterations(int value) { m_iterations = value; }
    int poseGraphOptimizerIterations() const { return m_optimizerIterations; }
    void setPoseGraphOptimizerIterations(int value) { m_optimizerIterations = value; }
    bool exportPoseUpdateMap() const { return m_exportPoseUpdateMap; }
    void setExportPoseUpdateMap(bool value) { m_exportPoseUpdateMap = value; }
    bool recomputeOverlap() const { return m_recomputeOverlap; }
    void setRecomputeOverlap(bool value) { m_recomputeOverlap = value; }
    bool computeBidirectionalRelativeMotion() const { return m_bidirectional; }
    void setComputeBidirectionalRelativeMotion(bool value) { m_bidirectional = value; }
    double maxMatchDist() const { return m_maxMatchDist; }
    void setMaxMatchDist(double value) { m_maxMatchDist = value; }
    double maxMatchAngle() const { return m_maxMatchAngle; }
    void setMaxMatchAngle(double value) { m_maxMatchAngle = value; }
    double minOverlap() const { return m_minOverlap; }
    void setMinOverlap(double value) { m_minOverlap = value; }
    RobustKernel robustKernel() const { return m_robustKernel; }
    void setRobustKernel(RobustKernel value) { m_robustKernel = value; }
    double robustKernelDelta() const { return m_robustKernelDelta; }
    void setRobustKernelDelta(double value) { m_robustKernelDelta = value; }
    bool applySpanningTreeInitialization() const { return m_applySpanningTreeInitialization; }
    void setApplySpanningTreeInitialization(bool value) { m_applySpanningTreeInitialization = value; }
    double gainThreshold() const { return m_gainThreshold; }
    void setGainThreshold(double value) { m_gainThreshold = value; }

    /// The optimized poses of the last successful run, by node id (empty otherwise).
    const std::map<int, Eigen::Matrix4d>& optimizedPoses() const { return m_optimized; }
    /// The constraints the last run optimized (ICP ones first, then the explicit ones).
    const std::vector<Constraint>& graphConstraints() const { return m_graphConstraints; }

    void configure(const Properties* properties) override;
    void configuration(Properties* properties) const override;
    void configureDefaults() override;

protected:
    int run() override;

private:
    /// The parameters as (key, member) pairs, in the order configuration() writes them.
    template <class Self, class Visit>
    static void visitParameters(Self& self, Visit&& visit);
    int buildIcpConstraints(const std::map<int, Eigen::Matrix4d>& start, std::vector<Constraint>& constraints);

    std::vector<PointCloud*> m_clouds;
    std::map<int, Eigen::Matrix4d> m_poses;
    std::vector<Constraint> m_constraints;

    Mode m_mode = LEAST_SQUARES;
    int m_iterations = 50;
    int m_optimizerIterations = 100;
    bool m_exportPoseUpdateMap = false;
    bool m_recomputeOverlap = false;
    bool m_bidirectional = false;
    double m_maxMatchDist = 10.0;
    double m_maxMatchAngle = 45.0;
    double m_minOverlap = 0.3;
    RobustKernel m_robustKernel = LeastSquaresPoseGraphSolution::HUBER;
    double m_robustKernelDelta;
    bool m_applySpanningTreeInitialization = true;
    double m_gainThreshold = 1e-6;

    std::map<int, Eigen::Matrix4d> m_optimized;
    std::vector<Constraint> m_graphConstraints;
};

}  // namespace Tervalon
