/*
 * Turns point clouds, optional starting poses and optional extra constraints into consistent cloud
 * placements. run checks the parameters and builds start poses from each cloud's world matrix,
 * overridden by any given poses. buildIcpConstraints then measures overlap at those poses and
 * registers every sufficiently overlapping pair with point-to-plane ICP, yielding a relative
 * transform and an information matrix per pair. The constraints feed a least-squares or
 * motion-averaging pose graph with no fixed nodes, so each connected group keeps the pose of its
 * smallest id. Cloud matrices change only after optimisation, validation and a final interruption
 * check all pass.
 */
#include "platform/vision/posegraph/PoseGraphOptimizationAlgorithm.h"
#include "platform/data/LibraryFailure.h"

#include "platform/core/CrossProduct.h"
#include "platform/core/Interruption.h"
#include "platform/core/Log.h"
#include "platform/core/ParameterTable.h"
#include "platform/core/Properties.h"
#include "platform/core/RigidTransform.h"
#include "platform/data/DataList.h"
#include "platform/data/MemImage.h"
#include "platform/data/PointCloud.h"
#include "platform/data/SharedImageSet.h"
#include "platform/vision/alignment/RigidRegistration.h"
#include "platform/vision/overlap/PointCloudOverlapAlgorithm.h"
#include "platform/vision/posegraph/MotionAveragingPoseGraphSolution.h"

#include <open3d/geometry/PointCloud.h>

#include <Eigen/Geometry>
#include <fmt/format.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <memory>

namespace Tervalon {

namespace {

using Matrix6d = Eigen::Matrix<double, 6, 6>;

/// The mean of two rigid transforms: half-way rotation, mean translation.
Eigen::Matrix4d average(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b) {
    // Spherical interpolation at 0.5 gives the half-way rotation; translations are averaged
    // linearly.
    const Eigen::Quaterniond qa(Eigen::Matrix3d(a.topLeftCorner<3, 3>()));
    const Eigen::Quaterniond qb(Eigen::Matrix3d(b.topLeftCorner<3, 3>()));
    Eigen::Matrix4d mean = Eigen::Matrix4d::Identity();
    mean.topLeftCorner<3, 3>() = qa.slerp(0.5, qb).toRotationMatrix();
    mean.topRightCorner<3, 1>() = 0.5 * (a.topRightCorner<3, 1>() + b.topRightCorner<3, 1>());
    return mean;
}

}  // namespace

// The kernel delta starts from the least-squares solution's default, so both constructors agree
// with configureDefaults.
PoseGraphOptimizationAlgorithm::PoseGraphOptimizationAlgorithm()
    : m_robustKernelDelta(LeastSquaresPoseGraphSolution::defaultRobustKernelDelta()) {}

PoseGraphOptimizationAlgorithm::PoseGraphOptimizationAlgorithm(std::vector<PointCloud*> clouds)
    : Algorithm(static_cast<int>(clouds.size())),
      m_clouds(std::move(clouds)),
      m_robustKernelDelta(LeastSquaresPoseGraphSolution::defaultRobustKernelDelta()) {}

PoseGraphOptimizationAlgorithm::~PoseGraphOptimizationAlgorithm() = default;

// With a null algorithm pointer this only checks the inputs; otherwise it also allocates the
// algorithm. It needs at least two inputs, each a non-empty point cloud, and messages name the
// position of the first failing input.
bool PoseGraphOptimizationAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm) {
    if (data.size() < 2) return refuse(fmt::format("at least two point clouds are needed, got {}", data.size()));
    std::vector<PointCloud*> clouds;
    for (Data* entry : data) {
        auto* cloud = dynamic_cast<PointCloud*>(entry);
        if (!cloud) return refuse(fmt::format("input {} is not a point cloud", clouds.size()));
        if (cloud->empty()) return refuse(fmt::format("point cloud {} is empty", clouds.size()));
        clouds.push_back(cloud);
    }
    if (algorithm) *algorithm = new PoseGraphOptimizationAlgorithm(std::move(clouds));
    return true;
}

// One list of names serves both reading and writing, so configure and configuration always use the
// same keys; Self is const for writing.
template <class Self, class Visit>
void PoseGraphOptimizationAlgorithm::visitParameters(Self& self, Visit&& visit) {
    visit("mode", self.m_mode);
    visit("iterations", self.m_iterations);
    visit("poseGraphOptimizerIterations", self.m_optimizerIterations);
    visit("exportPoseUpdateMap", self.m_exportPoseUpdateMap);
    visit("recomputeOverlap", self.m_recomputeOverlap);
    visit("computeBidirectionalRelativeMotion", self.m_bidirectional);
    visit("maxMatchDist", self.m_maxMatchDist);
    visit("maxMatchAngle", self.m_maxMatchAngle);
    visit("minOverlap", self.m_minOverlap);
    visit("robustKernel", self.m_robustKernel);
    visit("robustKernelDelta", self.m_robustKernelDelta);
    visit("applySpanningTreeInitialization", self.m_applySpanningTreeInitialization);
    visit("gainThreshold", self.m_gainThreshold);
}

void PoseGraphOptimizationAlgorithm::configure(const Properties* properties) {
    if (properties) visitParameters(*this, ParameterReader{properties});
}

void PoseGraphOptimizationAlgorithm::configuration(Properties* properties) const {
    if (properties) visitParameters(*this, ParameterWriter{properties});
}

void PoseGraphOptimizationAlgorithm::configureDefaults() {
    m_mode = LEAST_SQUARES;
    m_iterations = 50;
    m_optimizerIterations = 100;
    m_exportPoseUpdateMap = false;
    m_recomputeOverlap = false;
    m_bidirectional = false;
    m_maxMatchDist = 10.0;
    m_maxMatchAngle = 45.0;
    m_minOverlap = 0.3;
    m_robustKernel = LeastSquaresPoseGraphSolution::HUBER;
    m_robustKernelDelta = LeastSquaresPoseGraphSolution::defaultRobustKernelDelta();
    m_applySpanningTreeInitialization = true;
    m_gainThreshold = 1e-6;
}

// Returns Success or the status given to fail. For each pair i < j, a constraint is appended only
// when the pair passes the overlap gate, ICP succeeds and, if enabled, the match-fraction gate
// passes.
int PoseGraphOptimizationAlgorithm::buildIcpConstraints(const std::map<int, Eigen::Matrix4d>& start,
                                                        std::vector<Constraint>& constraints) {
    const int n = static_cast<int>(m_clouds.size());

    // The overlap gate sees the clouds where the graph starts them.
    std::vector<std::unique_ptr<PointCloud>> placed;
    std::vector<const PointCloud*> views;
    for (int i = 0; i < n; ++i) {
        // A cloud already at its start pose is used as it is. Otherwise a copy moved to the start
        // pose stands in, kept alive by placed for as long as the overlap algorithm points at it.
        if (start.at(i) == m_clouds[i]->matrixToWorld()) {
            views.push_back(m_clouds[i]);
            continue;
        }
        placed.push_back(std::make_unique<PointCloud>(*m_clouds[i]));
        placed.back()->setMatrixToWorld(start.at(i));
        views.push_back(placed.back().get());
    }
    PointCloudOverlapAlgorithm overlap(views);
    overlap.setMatchingDistanceThreshold(m_maxMatchDist);
    overlap.setMatchingAngleThreshold(m_maxMatchAngle);
    // Both directions are computed because the gate below takes the larger of the two.
    overlap.setComputeBidirectionalOverlap(true);
    overlap.setComputeOverlapMap(true);
    overlap.compute();
    if (overlap.status() != Success) {
        return fail(overlap.status(), "the overlap of the point clouds could not be measured");
    }

    std::vector<Registration::WorldPoints> world(n);
    for (int i = 0; i < n; ++i) {
        // Normals of a dense cloud take a few tenths of a second: forty of them, many seconds.
        Interruption::check();
        world[i] = Registration::worldPoints(*m_clouds[i], start.at(i));
        // Clouds with fewer than six finite points at the start pose abort the whole run.
        if (world[i].cloud->points_.size() < 6) {
            return fail(InvalidInput, fmt::format("point cloud {} has fewer than 6 finite points", i));
        }
        Registration::ensureNormals(world[i]);
    }

    Registration::IcpOptions options;
    options.method = Registration::Method::PointToPlane;
    options.maxIterations = m_iterations;
    options.maxCorrespondenceDistance = m_maxMatchDist;
    options.maxCorrespondenceAngle = m_maxMatchAngle;
    // Clouds overlap only in part: a point beyond the shared region would pull towards the
    // nearest point of the other cloud's edge, so only mutual nearest neighbours are matched.
    options.reciprocal = true;

    for (int i = 0; i < n; ++i) {
        for (int j = i + 1; j < n; ++j) {
            Interruption::check();
            // A pair counts when either direction reaches minOverlap. For example, overlaps of 0.2
            // and 0.4 with minOverlap 0.3 pass.
            const double shared = std::max(overlap.overlap(i, j), overlap.overlap(j, i));
            if (shared < m_minOverlap) continue;
            std::string reason;
            Registration::IcpResult forward;
            // Both point sets are already in world coordinates at their start poses, so ICP starts
            // from identity. Its result is a world-frame correction that moves cloud j (source)
            // onto cloud i (target).
            if (!Registration::icp(world[j], world[i], options, Eigen::Matrix4d::Identity(), forward, reason)) {
                Log::warning(
                    fmt::format("Pose graph optimization: clouds {} and {} overlap but could not be "
                                "registered ({}); the pair is left out",
                                i, j, reason));
                continue;
            }
            const Eigen::Matrix4d iFromWorld = start.at(i).inverse();
            // start_i⁻¹ · correction · start_j is the corrected world pose of j expressed in i's
            // frame. With an identity correction it equals the relative start pose.
            Eigen::Matrix4d iFromJ = iFromWorld * forward.targetFromSource * start.at(j);
            if (m_bidirectional) {
                Registration::IcpResult backward;
                // The reverse run moves i onto j, so its inverse is a second estimate of the
                // correction of j, and the two are averaged. If the reverse run fails, the forward
                // estimate stands alone.
                if (Registration::icp(world[i], world[j], options, Eigen::Matrix4d::Identity(), backward, reason))
                    iFromJ = average(iFromJ, iFromWorld * backward.targetFromSource.inverse() * start.at(j));
            }
            if (m_recomputeOverlap) {
                // This is the fraction of j's points matched by the forward run. Below minOverlap,
                // the pair is dropped even though it registered.
                const double matched = double(forward.matches.size()) / double(world[j].cloud->points_.size());
                if (matched < m_minOverlap) continue;
            }

            // Information: the Gauss-Newton matrix of the final matches in cloud j's frame, per
            // match and over their mean squared distance, in the order (t, quaternion vector).
            const Eigen::Matrix4d jFromWorld = start.at(j).inverse();
            Matrix6d information = Matrix6d::Zero();
            double squared = 0.0;
            const auto& source = world[j].cloud->points_;
            const auto& target = world[i].cloud->points_;
            for (const Eigen::Vector2i& match : forward.matches) {
                // The residual of each match is taken after the forward correction.
                const Eigen::Vector3d moved = (forward.targetFromSource * source[match(0)].homogeneous()).head<3>();
                squared += (moved - target[match(1)]).squaredNorm();
                const Eigen::Vector3d p = (jFromWorld * source[match(0)].homogeneous()).head<3>();
                Eigen::Matrix<double, 3, 6> jacobian;
                // For a small rotation with quaternion vector q, R p ≈ p + 2 q × p = p − 2[p]× q.
                // Hence the Jacobian with respect to (t, q) for a point p in j's frame is [I,
                // −2[p]×].
                jacobian << Eigen::Matrix3d::Identity(), -2.0 * crossProductMatrix(p);
                information.noalias() += jacobian.transpose() * jacobian;
            }
            const double count = double(forward.matches.size());
            const double floor = 1e-3 * m_maxMatchDist;
            // The variance is the mean squared residual, floored at (1e-3 · maxMatchDist)². For
            // example, maxMatchDist 10 gives a floor of 1e-4, so a perfect fit cannot produce
            // unbounded information.
            const double variance = std::max(squared / count, floor * floor);
            // Dividing by the match count as well makes the matrix the mean per-match information
            // over the variance, independent of how many points matched.
            information /= count * variance;
            // Averaging with the transpose removes rounding asymmetry.
            information = 0.5 * (information + information.transpose()).eval();
            constraints.push_back({i, j, iFromJ, information});
        }
    }
    return Success;
}

int PoseGraphOptimizationAlgorithm::run() {
    // Outputs of an earlier run are cleared first, so a failed run leaves none behind.
    m_optimized.clear();
    m_graphConstraints.clear();

    const int n = static_cast<int>(m_clouds.size());
    for (int i = 0; i < n; ++i)
        if (!m_clouds[i]) return fail(IncompleteInput, fmt::format("point cloud {} is missing", i));
    // Without clouds, the graph comes only from the given poses and constraints, so both are
    // required.
    if (n == 0 && (m_poses.empty() || m_constraints.empty()))
        return fail(IncompleteInput, "without point clouds, poses and constraints must both be given");
    if (m_mode != MOTION_AVERAGING && m_mode != LEAST_SQUARES)
        return fail(InvalidInput, fmt::format("unknown optimization mode {}", static_cast<int>(m_mode)));
    // The ICP settings are checked only when there are clouds to register.
    if (n > 0) {
        if (m_iterations < 1)
            return fail(InvalidInput, fmt::format("the ICP iterations must be at least 1, got {}", m_iterations));
        if (m_iterations > Registration::kMaxIcpIterations)
            return fail(InvalidInput, fmt::format("the ICP iterations must be at most {}, got {}",
                                                  Registration::kMaxIcpIterations, m_iterations));
        if (!std::isfinite(m_maxMatchDist) || m_maxMatchDist <= 0.0)
            return fail(InvalidInput,
                        fmt::format("the match distance must be a positive number, got {}", m_maxMatchDist));
        if (std::isnan(m_maxMatchAngle) || m_maxMatchAngle < 0.0)
            return fail(InvalidInput,
                        fmt::format("the match angle must be at least 0 degrees, got {}", m_maxMatchAngle));
        // The negated form also rejects NaN.
        if (!(m_minOverlap >= 0.0 && m_minOverlap <= 1.0))
            return fail(InvalidInput, fmt::format("the minimum overlap must lie in [0, 1], got {}", m_minOverlap));
    }
    if (m_mode == LEAST_SQUARES && m_optimizerIterations < 1)
        return fail(InvalidInput,
                    fmt::format("the optimizer iterations must be at least 1, got {}", m_optimizerIterations));
    // The optimiser's iteration cap uses the same constant as the ICP cap.
    if (m_mode == LEAST_SQUARES && m_optimizerIterations > Registration::kMaxIcpIterations)
        return fail(InvalidInput, fmt::format("the optimizer iterations must be at most {}, got {}",
                                              Registration::kMaxIcpIterations, m_optimizerIterations));
    if (std::isnan(m_gainThreshold) || m_gainThreshold < 0.0)
        return fail(InvalidInput, fmt::format("the gain threshold must not be negative, got {}", m_gainThreshold));

    std::map<int, Eigen::Matrix4d> start;
    // Node ids are cloud indices.
    for (int i = 0; i < n; ++i) start[i] = m_clouds[i]->matrixToWorld();
    for (const auto& [id, pose] : m_poses) {
        // With clouds, given poses may only replace the start of an existing cloud id; without
        // clouds, any id becomes a node.
        if (n > 0 && (id < 0 || id >= n))
            return fail(InvalidInput, fmt::format("pose {} names no point cloud (ids 0 to {})", id, n - 1));
        if (!isRigidTransform(pose, 1e-4))
            return fail(InvalidInput, fmt::format("the pose of node {} is not a finite rigid transform", id));
        start[id] = pose;
    }

    std::vector<Constraint> constraints;
    // An exception thrown while building the ICP constraints becomes an Error status carrying the
    // library's message.
    try {
        if (n > 0) {
            const int status = buildIcpConstraints(start, constraints);
            if (status != Success) return status;
        }
    } catch (const std::exception& e) {
        return fail(Error, std::string("the pairwise registration failed: ") + libraryFailure(e));
    }
    // ICP constraints come first, followed by the constraints given by the caller.
    constraints.insert(constraints.end(), m_constraints.begin(), m_constraints.end());

    std::unique_ptr<PoseGraphOptimization> graph;
    if (m_mode == LEAST_SQUARES) {
        auto solution = std::make_unique<LeastSquaresPoseGraphSolution>();
        solution->setRobustKernel(m_robustKernel);
        solution->setRobustKernelDelta(m_robustKernelDelta);
        solution->setApplySpanningTreeInitialization(m_applySpanningTreeInitialization);
        graph = std::move(solution);
    } else {
        graph = std::make_unique<MotionAveragingPoseGraphSolution>();
    }
    graph->setMaximumIterations(m_optimizerIterations);
    graph->setGainThreshold(m_gainThreshold);
    // No node is fixed, so anchorNodes pins the smallest id of each component, as the warning
    // below states. The ids are the unique keys of start, so no addPose call is rejected.
    for (const auto& [id, pose] : start) graph->addPose(id, pose, false);
    for (const Constraint& c : constraints)
        if (!graph->addConstraint(c))
            return fail(InvalidInput, fmt::format("constraint {}->{} names a missing node", c.from, c.to));
    if (n > 0 && !graph->isComplete())
        Log::warning(
            fmt::format("Pose graph optimization: the clouds form {} unconnected groups; each keeps the "
                        "placement of its first cloud",
                        graph->numConnectedComponents()));
    // The graph's own failure reason is passed on as the message.
    if (!graph->runOptimization()) return fail(Error, graph->failureReason());

    const std::map<int, Eigen::Matrix4d> optimized = graph->poses();
    for (const auto& [id, pose] : optimized)
        if (!isRigidTransform(pose, 1e-4))
            return fail(Error, fmt::format("the optimized pose of node {} is not a rigid transform", id));

    // Each update is stored as a 4×4 double image in its own image set, one per node.
    if (m_exportPoseUpdateMap) {
        for (const auto& [id, pose] : optimized) {
            // update · start = optimized, so the update is the correction applied on the world
            // side.
            const Eigen::Matrix4d update = pose * start.at(id).inverse();
            cv::Mat image(4, 4, CV_64F);
            for (int r = 0; r < 4; ++r)
                for (int c = 0; c < 4; ++c) image.at<double>(r, c) = update(r, c);
            auto set = std::make_unique<SharedImageSet>(MemImage::fromMat(image));
            set->setName(fmt::format("Pose update {}", id));
            m_output.add(std::move(set));
        }
    }
    // A Ctrl-C that came while this ran is heard before the inputs change, not after: heard
    // once the call has returned, it raised with the inputs already changed.
    Interruption::check();
    // Clouds are moved only after every check has passed. With clouds, every node id is a cloud
    // index, so optimized holds an entry for each cloud.
    for (int i = 0; i < n; ++i) m_clouds[i]->setMatrixToWorld(optimized.at(i));
    m_optimized = optimized;
    m_graphConstraints = std::move(constraints);
    return Success;
}

}  // namespace Tervalon
