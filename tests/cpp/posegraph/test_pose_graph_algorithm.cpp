/*
 * Tests pose-graph optimisation over point clouds and over explicit graphs. A loop of four true
 * poses is built, and four partial views of one sampled surface are cut from it; each view is
 * stored in its own frame with a perturbed world matrix, and both solver modes must bring every
 * cloud back onto its true pose. Invalid settings must fail without moving any cloud. An explicit
 * constraint loop must be solved from identity starts. The motion-averaging solution must weight
 * two conflicting measurements of one edge by their information.
 */
#include "alignment/SurfaceSamples.h"

#include "platform/data/DataList.h"
#include "platform/data/PointCloud.h"
#include "platform/data/SharedImageSet.h"
#include "platform/vision/posegraph/MotionAveragingPoseGraphSolution.h"
#include "platform/vision/posegraph/PoseGraphOptimizationAlgorithm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

using namespace Tervalon;
using namespace Tervalon::TestSurfaces;
using Mode = PoseGraphOptimizationAlgorithm::Mode;

namespace {

/// The true poses of a loop of four views.
std::vector<Eigen::Matrix4d> loopPoses() {
    // These four poses are the nodes of the loop 0-1-2-3-0 used by every test below.
    std::vector<Eigen::Matrix4d> poses;
    for (int k = 0; k < 4; ++k)
        poses.push_back(
            pose(Eigen::Vector3d(0.2 * k, 0.1, 1.0), 10.0 * k, Eigen::Vector3d(5.0 * k, -3.0 * k, 2.0 * k)));
    return poses;
}

/// Four partial views of the compound (azimuth windows of 220 degrees, 90 degrees apart), each
/// in its own frame; view 0 starts at its true pose, the others off by 2 degrees and 1.5 mm.
std::vector<std::unique_ptr<PointCloud>> loopViews(const std::vector<Eigen::Matrix4d>& truth) {
    std::vector<Eigen::Vector3d> points, normals;
    // compound fills points and normals in world coordinates, and the same sample is cut into all
    // four views, so neighbouring views share identical points.
    compound(2500, points, normals);
    const Eigen::Matrix4d offset = pose(Eigen::Vector3d(1, 1, 0), 2.0, Eigen::Vector3d(1.0, -1.0, 0.5));
    std::vector<std::unique_ptr<PointCloud>> views;
    for (int k = 0; k < 4; ++k) {
        // Window centres are -180, -90, 0 and 90 degrees; with 220-degree windows, neighbouring
        // views share 130 degrees of azimuth and opposite views share 40.
        const double centre = -180.0 + 90.0 * k;
        const Eigen::Matrix4d viewFromWorld = truth[k].inverse();
        std::vector<Eigen::Vector3d> local, localNormals;
        for (size_t i = 0; i < points.size(); ++i) {
            const double azimuth = std::atan2(points[i].y(), points[i].x()) * 180.0 / M_PI;
            // remainder wraps the difference into [-180, 180], so windows across the ±180 seam
            // work: azimuth 170 with centre -180 gives 350, which wraps to -10 and is kept.
            if (std::abs(std::remainder(azimuth - centre, 360.0)) >= 110.0) continue;
            // Points go into the view's own frame through the inverse of its true pose; normals
            // take only the rotation block.
            local.push_back((viewFromWorld * points[i].homogeneous()).head<3>());
            localNormals.push_back(viewFromWorld.topLeftCorner<3, 3>() * normals[i]);
        }
        views.push_back(std::make_unique<PointCloud>(local, localNormals, std::vector<Eigen::Vector3d>{}, 0, 0, ""));
        // The stored world matrix is the perturbed one for views 1 to 3, so the registration has
        // to recover the truth from it.
        views.back()->setMatrixToWorld(k == 0 ? truth[k] : Eigen::Matrix4d(offset * truth[k]));
    }
    return views;
}

}  // namespace

TEST(PoseGraphOptimizationAlgorithm, NoiseFreeLoopOfCloudsReachesTheTruth) {
    const std::vector<Eigen::Matrix4d> truth = loopPoses();
    for (const Mode mode : {Mode::MOTION_AVERAGING, Mode::LEAST_SQUARES}) {
        SCOPED_TRACE(mode);
        // Fresh views for each mode, because compute changes the clouds' world matrices and the
        // second mode must start from the same perturbation.
        auto views = loopViews(truth);
        std::vector<PointCloud*> clouds;
        for (auto& view : views) clouds.push_back(view.get());
        PoseGraphOptimizationAlgorithm algorithm(clouds);
        algorithm.setMode(mode);
        // Asks for one pose-update image per cloud among the outputs, which are checked at the
        // end.
        algorithm.setExportPoseUpdateMap(true);
        algorithm.compute();
        ASSERT_EQ(algorithm.status(), Algorithm::Success);
        // Closing the cycle 0-1-2-3-0 needs at least one constraint per edge, so at least four.
        EXPECT_GE(algorithm.graphConstraints().size(), 4u) << "the loop closes";
        for (int k = 0; k < 4; ++k) {
            // The views are noise-free and share exact points, so both rotation and translation
            // are held to 1e-6.
            EXPECT_LT(rotationDegrees(clouds[k]->matrixToWorld(), truth[k]), 1e-6) << k;
            EXPECT_LT(Eigen::Vector3d((clouds[k]->matrixToWorld() - truth[k]).block(0, 3, 3, 1)).norm(), 1e-6) << k;
        }
        OwningDataList outputs = algorithm.takeOutput();
        const auto maps = outputs.extractAll<SharedImageSet>();
        ASSERT_EQ(maps.size(), 4u);
        EXPECT_EQ(maps[0]->name(), "Pose update 0");
    }
}

TEST(PoseGraphOptimizationAlgorithm, FailedRunLeavesTheCloudsWhereTheyWere) {
    const std::vector<Eigen::Matrix4d> truth = loopPoses();
    auto views = loopViews(truth);
    std::vector<PointCloud*> clouds;
    for (auto& view : views) clouds.push_back(view.get());
    std::vector<Eigen::Matrix4d> before;
    for (PointCloud* cloud : clouds) before.push_back(cloud->matrixToWorld());

    // A plain function pointer is enough because none of the lambdas captures anything.
    struct Case {
        void (*apply)(PoseGraphOptimizationAlgorithm&);
        const char* what;
    };
    const Case cases[] = {
        {[](PoseGraphOptimizationAlgorithm& a) { a.setMaxMatchDist(std::nan("")); }, "NaN match distance"},
        {[](PoseGraphOptimizationAlgorithm& a) { a.setMinOverlap(1.5); }, "overlap above 1"},
        {[](PoseGraphOptimizationAlgorithm& a) {
             a.setPoses({{7, Eigen::Matrix4d::Identity()}});
         },
         "pose of no cloud"},
        {[](PoseGraphOptimizationAlgorithm& a) { a.setRobustKernelDelta(-1.0); }, "negative kernel delta"},
        {[](PoseGraphOptimizationAlgorithm& a) {
             a.setConstraints({{0, 9, Eigen::Matrix4d::Identity(), Eigen::Matrix<double, 6, 6>::Identity()}});
         },
         "constraint to a missing node"},
    };
    // The same clouds serve every case, so a case that moved them would also spoil the later ones;
    // each case gets a fresh algorithm, so only its one bad setting applies.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PoseGraphOptimizationAlgorithm algorithm(clouds);
        c.apply(algorithm);
        algorithm.compute();
        EXPECT_NE(algorithm.status(), Algorithm::Success);
        // Exact equality: a failed run must leave every world matrix bit-for-bit unchanged.
        for (size_t k = 0; k < clouds.size(); ++k) EXPECT_EQ(clouds[k]->matrixToWorld(), before[k]);
        EXPECT_TRUE(algorithm.optimizedPoses().empty());
    }
}

TEST(PoseGraphOptimizationAlgorithm, ExplicitGraphIsSolvedByEitherMode) {
    const std::vector<Eigen::Matrix4d> truth = loopPoses();
    std::vector<PoseGraphOptimization::Constraint> constraints;
    for (int k = 0; k < 4; ++k) {
        const int next = (k + 1) % 4;
        // Edge k runs to k+1 and wraps from 3 to 0, carrying the exact relative transform
        // inverse(T_k)·T_next, so all constraints agree and the optimum is the truth.
        constraints.push_back({k, next, truth[k].inverse() * truth[next], Eigen::Matrix<double, 6, 6>::Identity()});
    }
    std::map<int, Eigen::Matrix4d> start;
    // Only node 0 starts at its true pose; the other nodes start at identity, far from the answer.
    for (int k = 0; k < 4; ++k) start[k] = k == 0 ? truth[0] : Eigen::Matrix4d::Identity();
    for (const Mode mode : {Mode::MOTION_AVERAGING, Mode::LEAST_SQUARES}) {
        SCOPED_TRACE(mode);
        // No clouds: the graph comes only from setPoses and setConstraints.
        PoseGraphOptimizationAlgorithm algorithm;
        algorithm.setMode(mode);
        algorithm.setPoses(start);
        algorithm.setConstraints(constraints);
        algorithm.compute();
        ASSERT_EQ(algorithm.status(), Algorithm::Success);
        for (int k = 0; k < 4; ++k) EXPECT_TRUE(algorithm.optimizedPoses().at(k).isApprox(truth[k], 1e-8)) << k;
    }
    PoseGraphOptimizationAlgorithm withoutConstraints;
    withoutConstraints.setPoses(start);
    withoutConstraints.compute();
    // Poses with no constraints and no clouds are reported as incomplete input, not as success.
    EXPECT_EQ(withoutConstraints.status(), Algorithm::IncompleteInput);
}

TEST(MotionAveragingPoseGraphSolution, AveragesInconsistentMeasurementsByWeight) {
    // Two measurements of the same edge, 2 mm apart along x; the one with three times the
    // information wins three quarters of the way.
    MotionAveragingPoseGraphSolution graph;
    graph.addPose(0, Eigen::Matrix4d::Identity(), true);
    graph.addPose(1, Eigen::Matrix4d::Identity());
    Eigen::Matrix<double, 6, 6> strong = 3.0 * Eigen::Matrix<double, 6, 6>::Identity();
    graph.addConstraint(0, 1, pose(Eigen::Vector3d::UnitZ(), 0.0, Eigen::Vector3d(10, 0, 0)),
                        Eigen::Matrix<double, 6, 6>::Identity());
    graph.addConstraint(0, 1, pose(Eigen::Vector3d::UnitZ(), 0.0, Eigen::Vector3d(12, 0, 0)), strong);
    ASSERT_TRUE(graph.runOptimization());
    // Worked number: the information-weighted mean of x is (1·10 + 3·12) / (1 + 3) = 46 / 4 =
    // 11.5.
    EXPECT_NEAR(graph.poses().at(1)(0, 3), 11.5, 1e-9);
    // Node 0 was added with the third argument true and must come out exactly unchanged.
    EXPECT_EQ(graph.poses().at(0), Eigen::Matrix4d::Identity());
}
