/*
 * Tests a least-squares pose-graph solver with selectable robust kernels. A noisy ten-node loop
 * with known true poses is loaded by fill() and optimised by runOptimization(). The returned poses
 * are then compared with the truth by their largest translation and rotation errors. Other tests
 * cover spanning-tree initialisation, fixed and held nodes, connected components, partly
 * informative constraints, invalid input that must leave the poses unchanged and log a reason, and
 * the value and slope of each kernel. Poses are 4x4 rigid matrices, and each constraint carries
 * the relative pose from one node to another with a 6x6 information matrix.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "platform/core/Log.h"
#include "platform/vision/posegraph/LeastSquaresPoseGraphSolution.h"

namespace Tervalon {
namespace {

using Matrix6d = Eigen::Matrix<double, 6, 6>;
using Kernel = LeastSquaresPoseGraphSolution::RobustKernel;

constexpr double kTranslationSigma = 0.01;  // metres
constexpr double kRotationSigma = 0.0025;   // quaternion vector part (about half the angle in radians)

Eigen::Matrix4d makePose(const Eigen::Matrix3d& rotation, const Eigen::Vector3d& translation) {
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    pose.topLeftCorner<3, 3>() = rotation;
    pose.topRightCorner<3, 1>() = translation;
    return pose;
}

// Inverts a rigid transform by transposing the rotation and rotating the negated translation; this
// holds only for orthonormal rotation parts.
Eigen::Matrix4d inverse(const Eigen::Matrix4d& pose) {
    return makePose(pose.topLeftCorner<3, 3>().transpose(),
                    -pose.topLeftCorner<3, 3>().transpose() * pose.topRightCorner<3, 1>());
}

// The distance between the two translation columns, in the units of the poses.
double translationError(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b) {
    return (a.topRightCorner<3, 1>() - b.topRightCorner<3, 1>()).norm();
}

double rotationError(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b) {
    // The angle of the relative rotation a^T * b in radians, between 0 and pi.
    return Eigen::AngleAxisd(Eigen::Matrix3d(a.topLeftCorner<3, 3>().transpose() * b.topLeftCorner<3, 3>())).angle();
}

// Information is the inverse variance of each component: the first three entries are 1 / 0.01^2 =
// 10000 for translation, and the last three are 1 / 0.0025^2 = 160000 for rotation.
Matrix6d measurementInformation() {
    Eigen::Matrix<double, 6, 1> diagonal;
    diagonal << Eigen::Vector3d::Constant(1.0 / (kTranslationSigma * kTranslationSigma)),
        Eigen::Vector3d::Constant(1.0 / (kRotationSigma * kRotationSigma));
    return diagonal.asDiagonal();
}

/// Ten keyframes on a circle of radius 5 m, each turned towards the centre and slightly
/// tilted, with odometry between neighbours (closing the loop) and chords skipping one node.
/// Measurements carry Gaussian noise matching their information matrix.
struct CircleLoop {
    static constexpr int nodeCount = 10;
    // True poses, indexed by node id 0 to 9.
    std::vector<Eigen::Matrix4d> worldFromNode;
    // Ten neighbour edges i -> i+1, the last one closing back to 0, followed by five chords i ->
    // i+2 for even i.
    std::vector<PoseGraphOptimization::Constraint> constraints;

    explicit CircleLoop(unsigned seed = 7) {
        std::mt19937 random(seed);
        std::normal_distribution<double> unit(0.0, 1.0);
        for (int i = 0; i < nodeCount; ++i) {
            // Node i sits at angle 2 * pi * i / 10, 36 degrees apart. The tilt about x follows
            // sin(3 * angle) and the height follows sin(2 * angle).
            const double angle = 2.0 * M_PI * i / nodeCount;
            const Eigen::Matrix3d rotation =
                (Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitZ()) *
                 Eigen::AngleAxisd(0.1 * std::sin(3.0 * angle), Eigen::Vector3d::UnitX()))
                    .toRotationMatrix();
            worldFromNode.push_back(makePose(
                rotation, Eigen::Vector3d(5.0 * std::cos(angle), 5.0 * std::sin(angle), 0.3 * std::sin(2.0 * angle))));
        }
        auto measure = [&](int from, int to) {
            // The exact relative pose, such that worldFromNode[from] * truth = worldFromNode[to].
            const Eigen::Matrix4d truth = inverse(worldFromNode[from]) * worldFromNode[to];
            const Eigen::Vector3d translationNoise(unit(random), unit(random), unit(random));
            const Eigen::Vector3d rotationNoise(unit(random), unit(random), unit(random));
            // A quaternion vector part v has rotation angle about 2|v|.
            const Eigen::Vector3d angleAxis = 2.0 * kRotationSigma * rotationNoise;
            const Eigen::Matrix3d noiseRotation =
                Eigen::AngleAxisd(angleAxis.norm(), angleAxis.normalized()).toRotationMatrix();
            const Eigen::Matrix4d noise = makePose(noiseRotation, kTranslationSigma * translationNoise);
            // The noise is multiplied on the right, so it perturbs the measurement in the frame of
            // node `to`.
            constraints.push_back({from, to, truth * noise, measurementInformation()});
        };
        for (int i = 0; i < nodeCount; ++i) measure(i, (i + 1) % nodeCount);
        // Chords start at i = 0, 2, 4, 6 and 8, the last being 8 -> 0. With the ten neighbour
        // edges this makes 15 constraints.
        for (int i = 0; i < nodeCount; i += 2) measure(i, (i + 2) % nodeCount);
    }

    /// A constraint 3->7 that is off by 5 m and a quarter turn.
    PoseGraphOptimization::Constraint outlier() const {
        // Multiplying on the right puts node 7 at its true pose moved by (5, -2, 1) and 90 degrees
        // about y, in node 7's own frame.
        const Eigen::Matrix4d truth = inverse(worldFromNode[3]) * worldFromNode[7];
        const Eigen::Matrix4d wrong =
            makePose(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitY()).toRotationMatrix(), Eigen::Vector3d(5, -2, 1));
        return {3, 7, truth * wrong, measurementInformation()};
    }

    /// Fills a graph: node 0 at its true pose and fixed, the others at `initial`.
    void fill(PoseGraphOptimization& graph, const std::vector<Eigen::Matrix4d>& initial) const {
        // Fixing node 0 at its true pose pins the frame, so results can be compared with
        // worldFromNode directly. An ASSERT inside this void helper only returns from fill(), not
        // from the calling test.
        for (int i = 0; i < nodeCount; ++i) ASSERT_TRUE(graph.addPose(i, i == 0 ? worldFromNode[0] : initial[i], i == 0));
        for (const auto& c : constraints) ASSERT_TRUE(graph.addConstraint(c));
    }

    // The map's ids index worldFromNode, so they must lie between 0 and 9.
    double maxTranslationError(const std::map<int, Eigen::Matrix4d>& poses) const {
        double worst = 0.0;
        for (const auto& [id, pose] : poses) worst = std::max(worst, translationError(pose, worldFromNode[id]));
        return worst;
    }
    double maxRotationError(const std::map<int, Eigen::Matrix4d>& poses) const {
        double worst = 0.0;
        for (const auto& [id, pose] : poses) worst = std::max(worst, rotationError(pose, worldFromNode[id]));
        return worst;
    }
};

std::vector<Eigen::Matrix4d> identities(int count) {
    // Every node starts at the identity, with no hint of its position.
    std::vector<Eigen::Matrix4d> poses(count, Eigen::Matrix4d::Identity());
    return poses;
}

/// Silences the error log of the failure cases.
class QuietLog {
public:
    // Sets the global log level to 5 for the object's lifetime and restores the saved level on
    // destruction.
    QuietLog() : m_level(Log::g_globalLevel) { Log::g_globalLevel = 5; }
    ~QuietLog() { Log::g_globalLevel = m_level; }

private:
    int m_level;
};

// The eleven kernels that the loop test and the kernel-shape test each run through.
const Kernel kAllKernels[] = {
    LeastSquaresPoseGraphSolution::NONE,        LeastSquaresPoseGraphSolution::CAUCHY,
    LeastSquaresPoseGraphSolution::DCS,         LeastSquaresPoseGraphSolution::GEMAN_MC_CLURE,
    LeastSquaresPoseGraphSolution::FAIR,        LeastSquaresPoseGraphSolution::HUBER,
    LeastSquaresPoseGraphSolution::PSEUDO_HUBER, LeastSquaresPoseGraphSolution::SATURATED,
    LeastSquaresPoseGraphSolution::SCALE_DELTA, LeastSquaresPoseGraphSolution::TUKEY,
    LeastSquaresPoseGraphSolution::WELSCH};

TEST(LeastSquaresPoseGraph, DefaultsFollowChiSquareQuantile) {
    const LeastSquaresPoseGraphSolution graph;
    EXPECT_EQ(graph.robustKernel(), LeastSquaresPoseGraphSolution::HUBER);
    // The default Huber delta is sqrt(7.815), so delta squared, the bend point in squared error,
    // is 7.815.
    EXPECT_DOUBLE_EQ(graph.robustKernelDelta(), std::sqrt(7.815));
    EXPECT_TRUE(graph.applySpanningTreeInitialization());
    EXPECT_GT(graph.maximumIterations(), 0);
    EXPECT_GT(graph.gainThreshold(), 0.0);
}

TEST(LeastSquaresPoseGraph, NoisyLoopComesBackCloseToTruthWithEveryKernel) {
    const CircleLoop loop;
    for (Kernel kernel : kAllKernels) {
        // to_string prints the kernel's numeric value, which labels any failure.
        SCOPED_TRACE("kernel " + std::to_string(kernel));
        // From identity poses: only the spanning tree can bring the nodes near their places.
        LeastSquaresPoseGraphSolution graph;
        graph.setRobustKernel(kernel);
        // With delta 5 the kernels bend only at a squared error of 25, well above the errors that
        // noisy inlier edges are expected to reach.
        graph.setRobustKernelDelta(5.0);
        loop.fill(graph, identities(CircleLoop::nodeCount));
        ASSERT_TRUE(graph.runOptimization()) << graph.failureReason();
        const auto poses = graph.poses();
        // The bounds, 6 cm and 0.02 rad (about 1.1 degrees), leave room for the measurement noise.
        EXPECT_LT(loop.maxTranslationError(poses), 0.06);
        EXPECT_LT(loop.maxRotationError(poses), 0.02);
        // The solver must not end with a higher cost than it started with.
        EXPECT_LE(graph.finalCost(), graph.initialCost());
    }
}

TEST(LeastSquaresPoseGraph, OptimisationBeatsOdometryChain) {
    const CircleLoop loop;
    LeastSquaresPoseGraphSolution graph;
    // With zero iterations only the spanning-tree placement is applied, and its error serves as
    // the baseline.
    graph.setMaximumIterations(0);  // spanning tree only
    loop.fill(graph, identities(CircleLoop::nodeCount));
    ASSERT_TRUE(graph.runOptimization()) << graph.failureReason();
    const double chainError = loop.maxTranslationError(graph.poses());

    LeastSquaresPoseGraphSolution optimised;
    loop.fill(optimised, identities(CircleLoop::nodeCount));
    ASSERT_TRUE(optimised.runOptimization());
    // Full optimisation must bring the largest translation error below 70 percent of that
    // baseline.
    EXPECT_LT(loop.maxTranslationError(optimised.poses()), 0.7 * chainError);
}

TEST(LeastSquaresPoseGraph, WithoutSpanningTreeStartsFromGivenPoses) {
    const CircleLoop loop;
    std::vector<Eigen::Matrix4d> initial = loop.worldFromNode;
    for (int i = 1; i < CircleLoop::nodeCount; ++i)
        initial[i] = initial[i] * makePose(Eigen::AngleAxisd(0.15, Eigen::Vector3d(1, 1, 0).normalized()).toRotationMatrix(),
                                           Eigen::Vector3d(0.3, -0.2, 0.1));
    LeastSquaresPoseGraphSolution graph;
    // Without the spanning tree the iterations start from these perturbed poses and must still
    // reach the truth.
    graph.setApplySpanningTreeInitialization(false);
    loop.fill(graph, initial);
    ASSERT_TRUE(graph.runOptimization()) << graph.failureReason();
    EXPECT_LT(loop.maxTranslationError(graph.poses()), 0.06);
    EXPECT_LT(loop.maxRotationError(graph.poses()), 0.02);

    // With no iterations and no spanning tree nothing moves.
    LeastSquaresPoseGraphSolution idle;
    idle.setApplySpanningTreeInitialization(false);
    idle.setMaximumIterations(0);
    loop.fill(idle, initial);
    ASSERT_TRUE(idle.runOptimization());
    // With neither stage active, each pose must come back equal to its input within a relative
    // 1e-12.
    for (const auto& [id, pose] : idle.poses()) EXPECT_TRUE(pose.isApprox(initial[id], 1e-12)) << id;
}

TEST(LeastSquaresPoseGraph, RobustKernelsRejectOutlierTrivialKernelsDoNot) {
    const CircleLoop loop;
    auto solve = [&](Kernel kernel, bool withOutlier) {
        LeastSquaresPoseGraphSolution graph;
        graph.setRobustKernel(kernel);
        graph.setRobustKernelDelta(5.0);
        loop.fill(graph, identities(CircleLoop::nodeCount));
        if (withOutlier) {
            // The outlier becomes a sixteenth constraint, after the fifteen of the loop.
            EXPECT_TRUE(graph.addConstraint(loop.outlier()));
        }
        EXPECT_TRUE(graph.runOptimization()) << graph.failureReason();
        return loop.maxTranslationError(graph.poses());
    };
    const double clean = solve(LeastSquaresPoseGraphSolution::NONE, false);
    const double quadratic = solve(LeastSquaresPoseGraphSolution::NONE, true);
    // The outlier must raise the error more than 20-fold; otherwise the three expectations below
    // could not tell the kernels apart.
    ASSERT_GT(quadratic, 20.0 * clean);  // the outlier really spoils a plain least-squares fit

    enum Expectation { Spoiled, Bounded, Rejected };
    const std::pair<Kernel, Expectation> cases[] = {
        {LeastSquaresPoseGraphSolution::SCALE_DELTA, Spoiled},   {LeastSquaresPoseGraphSolution::HUBER, Bounded},
        {LeastSquaresPoseGraphSolution::PSEUDO_HUBER, Bounded},  {LeastSquaresPoseGraphSolution::FAIR, Bounded},
        {LeastSquaresPoseGraphSolution::CAUCHY, Rejected},       {LeastSquaresPoseGraphSolution::DCS, Rejected},
        {LeastSquaresPoseGraphSolution::GEMAN_MC_CLURE, Rejected}, {LeastSquaresPoseGraphSolution::SATURATED, Rejected},
        {LeastSquaresPoseGraphSolution::TUKEY, Rejected},        {LeastSquaresPoseGraphSolution::WELSCH, Rejected},
    };
    for (const auto& [kernel, expectation] : cases) {
        SCOPED_TRACE("kernel " + std::to_string(kernel));
        // Each kernel is solved with the outlier present, and its error is checked against the
        // threshold of its class.
        const double error = solve(kernel, true);
        switch (expectation) {
            // Quadratic cost: the outlier pulls as hard as without a kernel.
            case Spoiled: EXPECT_NEAR(error, quadratic, 1e-3 * quadratic); break;
            // Bounded influence: the outlier still pulls, but with a fixed force.
            case Bounded: EXPECT_LT(error, 0.15 * quadratic); break;
            // Redescending: the result is that of the graph without the outlier.
            case Rejected: EXPECT_LT(error, 1.5 * clean); break;
        }
    }
}

TEST(LeastSquaresPoseGraph, FixedNodesStayExactlyWhereTheyAre) {
    const CircleLoop loop;
    // Node 4 is fixed at a pose 10 cm away from the truth; the others must follow it.
    std::vector<Eigen::Matrix4d> initial = identities(CircleLoop::nodeCount);
    initial[0] = loop.worldFromNode[0];
    initial[4] = loop.worldFromNode[4];
    // Node 4 is moved 10 cm along world x before it is fixed.
    initial[4](0, 3) += 0.1;
    LeastSquaresPoseGraphSolution graph;
    // Nodes 0 and 4 are fixed, and the others start at the identity.
    for (int i = 0; i < CircleLoop::nodeCount; ++i) ASSERT_TRUE(graph.addPose(i, initial[i], i == 0 || i == 4));
    for (const auto& c : loop.constraints) ASSERT_TRUE(graph.addConstraint(c));
    ASSERT_TRUE(graph.runOptimization()) << graph.failureReason();
    const auto poses = graph.poses();
    // Exact equality: a fixed pose may not change even by rounding.
    EXPECT_EQ(poses.at(0), initial[0]);
    EXPECT_EQ(poses.at(4), initial[4]);
    // Node 3 is linked to the shifted node 4, so it is allowed up to 15 cm from the truth.
    EXPECT_LT(translationError(poses.at(3), loop.worldFromNode[3]), 0.15);
}

TEST(LeastSquaresPoseGraph, SmallestIdIsHeldWhenNothingIsFixed) {
    const CircleLoop loop;
    // The world frame is free: the graph keeps node 0 (the smallest id) where it is, so the
    // result is the truth moved by node 0's offset.
    const Eigen::Matrix4d offset =
        makePose(Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitZ()).toRotationMatrix(), Eigen::Vector3d(1, 2, 3));
    LeastSquaresPoseGraphSolution graph;
    for (int i = 0; i < CircleLoop::nodeCount; ++i)
        ASSERT_TRUE(graph.addPose(i, i == 0 ? Eigen::Matrix4d(offset * loop.worldFromNode[0]) : Eigen::Matrix4d::Identity()));
    for (const auto& c : loop.constraints) ASSERT_TRUE(graph.addConstraint(c));
    ASSERT_TRUE(graph.runOptimization()) << graph.failureReason();
    const auto poses = graph.poses();
    // The held node is returned bit for bit.
    EXPECT_EQ(poses.at(0), Eigen::Matrix4d(offset * loop.worldFromNode[0]));
    for (const auto& [id, pose] : poses)
        EXPECT_LT(translationError(pose, offset * loop.worldFromNode[id]), 0.06) << id;
}

TEST(PoseGraph, RefusesDuplicateNodesAndDanglingConstraints) {
    LeastSquaresPoseGraphSolution graph;
    EXPECT_TRUE(graph.addPose(3, Eigen::Matrix4d::Identity()));
    // A second pose with id 3 is refused; the first pose and its free state stay as they were.
    EXPECT_FALSE(graph.addPose(3, 2.0 * Eigen::Matrix4d::Identity(), true));
    EXPECT_EQ(graph.poses().at(3), Eigen::Matrix4d::Identity());
    EXPECT_FALSE(graph.isFixed(3));
    // Constraints naming an id not yet added, here 0 and then 5, are refused, and nothing is
    // stored.
    EXPECT_FALSE(graph.addConstraint(0, 3, Eigen::Matrix4d::Identity(), Matrix6d::Identity()));
    EXPECT_FALSE(graph.addConstraint(3, 5, Eigen::Matrix4d::Identity(), Matrix6d::Identity()));
    EXPECT_TRUE(graph.constraints().empty());
    EXPECT_TRUE(graph.addPose(5, Eigen::Matrix4d::Identity()));
    EXPECT_TRUE(graph.addConstraint(3, 5, Eigen::Matrix4d::Identity(), 2.0 * Matrix6d::Identity()));
    ASSERT_EQ(graph.constraints().size(), 1u);
    EXPECT_EQ(graph.constraints()[0].from, 3);
    EXPECT_EQ(graph.constraints()[0].to, 5);
    // The stored constraint keeps its endpoints and its information matrix as given.
    EXPECT_EQ(graph.constraints()[0].information, 2.0 * Matrix6d::Identity());
}

TEST(PoseGraph, ConnectedComponentsByDisjointSets) {
    LeastSquaresPoseGraphSolution graph;
    // An empty graph has no components and does not count as complete.
    EXPECT_EQ(graph.numConnectedComponents(), 0);
    EXPECT_FALSE(graph.isComplete());
    // Components: {1, 4, 9}, {2, 7}, {5}; numbered by smallest id.
    for (int id : {9, 1, 2, 4, 5, 7}) ASSERT_TRUE(graph.addPose(id, Eigen::Matrix4d::Identity()));
    ASSERT_TRUE(graph.addConstraint(9, 4, Eigen::Matrix4d::Identity(), Matrix6d::Identity()));
    ASSERT_TRUE(graph.addConstraint(7, 2, Eigen::Matrix4d::Identity(), Matrix6d::Identity()));
    ASSERT_TRUE(graph.addConstraint(1, 9, Eigen::Matrix4d::Identity(), Matrix6d::Identity()));
    EXPECT_EQ(graph.connectedComponents(), (std::vector<int>{0, 1, 0, 2, 1, 0}));
    EXPECT_EQ(graph.numConnectedComponents(), 3);
    EXPECT_FALSE(graph.isComplete());
    ASSERT_TRUE(graph.addConstraint(5, 2, Eigen::Matrix4d::Identity(), Matrix6d::Identity()));
    ASSERT_TRUE(graph.addConstraint(4, 7, Eigen::Matrix4d::Identity(), Matrix6d::Identity()));
    // The constraint 5-2 joins {5} to {2, 7}, and 4-7 joins that group to {1, 4, 9}, leaving one
    // component, so the graph is complete.
    EXPECT_EQ(graph.numConnectedComponents(), 1);
    EXPECT_TRUE(graph.isComplete());
}

TEST(LeastSquaresPoseGraph, EachComponentKeepsItsOwnFrame) {
    // Two separate pairs, nothing fixed: the first node of each pair stays, the second is
    // placed by its constraint.
    const Eigen::Matrix4d step = makePose(Eigen::Matrix3d::Identity(), Eigen::Vector3d(1, 0, 0));
    const Eigen::Matrix4d farAway = makePose(Eigen::Matrix3d::Identity(), Eigen::Vector3d(0, 10, 0));
    LeastSquaresPoseGraphSolution graph;
    ASSERT_TRUE(graph.addPose(0, Eigen::Matrix4d::Identity()));
    ASSERT_TRUE(graph.addPose(1, Eigen::Matrix4d::Identity()));
    ASSERT_TRUE(graph.addPose(2, farAway));
    ASSERT_TRUE(graph.addPose(3, Eigen::Matrix4d::Identity()));
    ASSERT_TRUE(graph.addConstraint(0, 1, step, Matrix6d::Identity()));
    ASSERT_TRUE(graph.addConstraint(2, 3, step, Matrix6d::Identity()));
    ASSERT_TRUE(graph.runOptimization()) << graph.failureReason();
    const auto poses = graph.poses();
    // Nodes 0 and 2 are the smallest ids of their components, so each is held exactly where it
    // started, 10 m apart.
    EXPECT_EQ(poses.at(0), Eigen::Matrix4d::Identity());
    EXPECT_EQ(poses.at(2), farAway);
    EXPECT_TRUE(poses.at(1).isApprox(step, 1e-6));
    // Node 3 is placed relative to node 2: farAway * step puts it at (1, 10, 0).
    EXPECT_TRUE(poses.at(3).isApprox(farAway * step, 1e-6));
}

TEST(LeastSquaresPoseGraph, SingularInformationIgnoresUnmeasuredDirections) {
    // Only x translation is measured: y, z and the rotation of node 1 keep their start.
    Matrix6d information = Matrix6d::Zero();
    // Only the first diagonal entry, x translation, carries information, so the matrix is positive
    // semi-definite but singular.
    information(0, 0) = 1.0;
    const Eigen::Matrix4d start = makePose(Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitZ()).toRotationMatrix(),
                                           Eigen::Vector3d(0, 0.5, 0.25));
    LeastSquaresPoseGraphSolution graph;
    graph.setApplySpanningTreeInitialization(false);
    ASSERT_TRUE(graph.addPose(0, Eigen::Matrix4d::Identity(), true));
    ASSERT_TRUE(graph.addPose(1, start));
    // Node 0 is fixed at the identity, and the constraint measures an x offset of 2.
    ASSERT_TRUE(graph.addConstraint(0, 1, makePose(Eigen::Matrix3d::Identity(), Eigen::Vector3d(2, 0, 0)), information));
    ASSERT_TRUE(graph.runOptimization()) << graph.failureReason();
    const Eigen::Matrix4d result = graph.poses().at(1);
    // x moves to the measured 2, while y and z keep their start values 0.5 and 0.25.
    EXPECT_NEAR(result(0, 3), 2.0, 1e-6);
    EXPECT_NEAR(result(1, 3), 0.5, 1e-6);
    EXPECT_NEAR(result(2, 3), 0.25, 1e-6);
}

TEST(LeastSquaresPoseGraph, InvalidInputFailsAndLeavesPosesUnchanged) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::string name;
        std::function<void(LeastSquaresPoseGraphSolution&)> spoil;
        std::string reasonPart;
    };
    // Each case breaks one thing after a valid loop has been filled: a pose, a constraint or a
    // solver setting. The failure reason must contain the given part, such as the node id or the
    // constraint's endpoints.
    const std::vector<Case> cases = {
        {"non-finite pose", [&](auto& g) { g.addPose(10, Eigen::Matrix4d::Constant(nan)); }, "node 10"},
        {"scaled pose", [](auto& g) { g.addPose(11, 2.0 * Eigen::Matrix4d::Identity()); }, "node 11"},
        {"non-finite transform",
         [&](auto& g) {
             // Only the x translation is NaN; the rest is a valid identity.
             Eigen::Matrix4d t = Eigen::Matrix4d::Identity();
             t(0, 3) = nan;
             g.addConstraint(0, 1, t, Matrix6d::Identity());
         },
         "constraint 0->1"},
        {"non-finite information",
         [&](auto& g) { g.addConstraint(0, 1, Eigen::Matrix4d::Identity(), Matrix6d::Constant(nan)); }, "constraint 0->1"},
        {"indefinite information",
         [](auto& g) { g.addConstraint(0, 1, Eigen::Matrix4d::Identity(), -Matrix6d::Identity()); }, "positive semi-definite"},
        {"negative iterations", [](auto& g) { g.setMaximumIterations(-1); }, "iterations"},
        {"NaN gain threshold", [&](auto& g) { g.setGainThreshold(nan); }, "gain threshold"},
        {"zero delta", [](auto& g) { g.setRobustKernelDelta(0.0); }, "delta"},
        {"NaN delta", [&](auto& g) { g.setRobustKernelDelta(nan); }, "delta"},
        {"unknown kernel", [](auto& g) { g.setRobustKernel(static_cast<Kernel>(42)); }, "42"},
    };
    // Declared before the loop, so the error log stays quiet for every case.
    const QuietLog quiet;
    const CircleLoop loop;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LeastSquaresPoseGraphSolution graph;
        loop.fill(graph, identities(CircleLoop::nodeCount));
        c.spoil(graph);
        // The poses are read after spoil(), so the case that adds a NaN pose compares NaN entries
        // with NaN entries.
        const auto before = graph.poses();
        EXPECT_FALSE(graph.runOptimization());
        EXPECT_NE(graph.failureReason().find(c.reasonPart), std::string::npos) << graph.failureReason();
        const auto after = graph.poses();
        ASSERT_EQ(after.size(), before.size());
        for (const auto& [id, pose] : before) {
            const Eigen::Matrix4d& now = after.at(id);
            // Entries must be equal or both NaN, because NaN never compares equal to itself.
            EXPECT_TRUE((now.array() == pose.array() || (now.array().isNaN() && pose.array().isNaN())).all()) << id;
        }
    }
}

TEST(LeastSquaresPoseGraph, FailureIsLoggedAndClearedBySuccess) {
    std::vector<std::pair<int, std::string>> messages;
    // The extra sink records each message's level and text and ignores its second argument.
    const int sink = Log::addSink([&](int level, const std::string&, const std::string& message) {
        messages.emplace_back(level, message);
    });
    const bool wasEnabled = Log::isDefaultSinkEnabled();
    Log::setDefaultSinkEnabled(false);
    LeastSquaresPoseGraphSolution graph;
    graph.addPose(0, Eigen::Matrix4d::Identity());
    graph.addPose(1, Eigen::Matrix4d::Identity());
    graph.addConstraint(0, 1, Eigen::Matrix4d::Identity(), -Matrix6d::Identity());
    EXPECT_FALSE(graph.runOptimization());
    // The sinks are restored before the checks, so a failing ASSERT cannot leave logging changed.
    Log::removeSink(sink);
    Log::setDefaultSinkEnabled(wasEnabled);
    // One failed run must log exactly one message, at error level.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].first, Log::Error);
    EXPECT_NE(messages[0].second.find("positive semi-definite"), std::string::npos);

    LeastSquaresPoseGraphSolution fine;
    fine.addPose(0, Eigen::Matrix4d::Identity());
    EXPECT_TRUE(fine.runOptimization());
    // A single-node graph optimises successfully and leaves an empty failure reason.
    EXPECT_TRUE(fine.failureReason().empty());
}

TEST(RobustKernels, ShapesAndDerivatives) {
    // b = delta^2 = 4 is the squared error at which kernels may switch pieces, so the slope check
    // below skips s near 4.
    const double delta = 2.0, b = delta * delta;
    for (Kernel kernel : kAllKernels) {
        SCOPED_TRACE("kernel " + std::to_string(kernel));
        double rho[3];
        // rho[0] is the cost and rho[1] its slope in s; at s = 0 every kernel must give cost 0 and
        // slope 1.
        ASSERT_TRUE(LeastSquaresPoseGraphSolution::evaluateRobustKernel(kernel, delta, 0.0, rho));
        EXPECT_NEAR(rho[0], 0.0, 1e-12);
        EXPECT_NEAR(rho[1], 1.0, 1e-9);
        // Inliers cost about their squared error.
        ASSERT_TRUE(LeastSquaresPoseGraphSolution::evaluateRobustKernel(kernel, delta, 0.01, rho));
        EXPECT_NEAR(rho[0], 0.01, 1e-3);
        // The first derivative matches the cost's slope and never turns negative.
        for (double s : {0.3, 1.0, 3.9, 4.1, 10.0, 100.0, 1e4}) {
            double lo[3], hi[3];
            // The step h is relative to s, so the central difference stays accurate for s from 0.3
            // to 1e4.
            const double h = 1e-6 * s;
            LeastSquaresPoseGraphSolution::evaluateRobustKernel(kernel, delta, s, rho);
            LeastSquaresPoseGraphSolution::evaluateRobustKernel(kernel, delta, s - h, lo);
            LeastSquaresPoseGraphSolution::evaluateRobustKernel(kernel, delta, s + h, hi);
            EXPECT_GE(rho[1], 0.0) << s;
            if (std::abs(s - b) > 1e-3) {
                // The tolerance grows with the slope once the slope exceeds 1.
                EXPECT_NEAR(rho[1], (hi[0] - lo[0]) / (2 * h), 1e-4 * std::max(1.0, rho[1])) << s;
            }
        }
        // Robust kernels grow more slowly than the square far out.
        const bool robust = kernel != LeastSquaresPoseGraphSolution::NONE && kernel != LeastSquaresPoseGraphSolution::SCALE_DELTA;
        LeastSquaresPoseGraphSolution::evaluateRobustKernel(kernel, delta, 1e4, rho);
        // Far out, at s = 1e4, robust kernels must have a slope below 0.05, while NONE and
        // SCALE_DELTA must return the cost 1e4 exactly.
        if (robust)
            EXPECT_LT(rho[1], 0.05);
        else
            EXPECT_EQ(rho[0], 1e4);
    }
    double rho[3];
    // The kernel value 11 must be refused, so the call returns false.
    EXPECT_FALSE(LeastSquaresPoseGraphSolution::evaluateRobustKernel(static_cast<Kernel>(11), delta, 1.0, rho));
}

}  // namespace
}  // namespace Tervalon
