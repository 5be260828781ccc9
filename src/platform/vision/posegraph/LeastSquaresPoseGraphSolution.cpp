#include "platform/vision/posegraph/LeastSquaresPoseGraphSolution.h"

#include <array>
#include <cmath>
#include <memory>
#include <stdexcept>

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <ceres/autodiff_cost_function.h>
#include <ceres/manifold.h>
#include <ceres/problem.h>
#include <ceres/solver.h>
#include <fmt/format.h>

#include "platform/core/Interruption.h"
#include "platform/core/SolverInterruption.h"
#include "platform/vision/posegraph/RobustKernels.h"

namespace Tervalon {

namespace {

using Matrix6d = Eigen::Matrix<double, 6, 6>;


/// Error of one constraint a->b with measurement a_from_b: the transform
/// measured^-1 * (world_from_a^-1 * world_from_b), as (translation, quaternion vector part)
/// with the quaternion's scalar part kept non-negative, then whitened.
struct ConstraintError {
    ConstraintError(const Eigen::Matrix4d& aFromBMeasured, const Matrix6d& sqrtInformation)
        : m_bFromAMeasuredRotation(Eigen::Quaterniond(aFromBMeasured.topLeftCorner<3, 3>()).normalized().conjugate()),
          m_aFromBMeasuredTranslation(aFromBMeasured.topRightCorner<3, 1>()),
          m_sqrtInformation(sqrtInformation) {}

    template <class T>
    bool operator()(const T* aTranslation, const T* aRotation, const T* bTranslation, const T* bRotation,
                    T* residual) const {
        using Vector3 = Eigen::Matrix<T, 3, 1>;
        const Eigen::Map<const Vector3> worldFromATranslation(aTranslation);
        const Eigen::Map<const Vector3> worldFromBTranslation(bTranslation);
        const Eigen::Map<const Eigen::Quaternion<T>> worldFromARotation(aRotation);
        const Eigen::Map<const Eigen::Quaternion<T>> worldFromBRotation(bRotation);

        const Eigen::Quaternion<T> aFromWorldRotation = worldFromARotation.conjugate();
        const Eigen::Quaternion<T> aFromBRotation = aFromWorldRotation * worldFromBRotation;
        const Vector3 aFromBTranslation = aFromWorldRotation * (worldFromBTranslation - worldFromATranslation);

        const Eigen::Quaternion<T> measuredInverse = m_bFromAMeasuredRotation.template cast<T>();
        Eigen::Quaternion<T> rotationError = measuredInverse * aFromBRotation;
        const Vector3 translationError =
            measuredInverse * (aFromBTranslation - m_aFromBMeasuredTranslation.template cast<T>());
        if (rotationError.w() < T(0)) rotationError.coeffs() = -rotationError.coeffs();

        Eigen::Matrix<T, 6, 1> error;
        error.template head<3>() = translationError;
        error.template tail<3>() = rotationError.vec();
        Eigen::Map<Eigen::Matrix<T, 6, 1>> whitened(residual);
        whitened = m_sqrtInformation.template cast<T>() * error;
        return true;
    }

    Eigen::Quaterniond m_bFromAMeasuredRotation;
    Eigen::Vector3d m_aFromBMeasuredTranslation;
    Matrix6d m_sqrtInformation;
};

/// A matrix W with W^T W = information: the transposed Cholesky factor, or for a singular
/// (positive semi-definite) information matrix the square root through its eigen-decomposition.
bool whitening(const Matrix6d& information, Matrix6d& sqrtInformation) {
    const Matrix6d symmetric = 0.5 * (information + information.transpose());
    const Eigen::LLT<Matrix6d> llt(symmetric);
    if (llt.info() == Eigen::Success) {
        sqrtInformation = llt.matrixL().transpose();
        return true;
    }
    const Eigen::SelfAdjointEigenSolver<Matrix6d> eigen(symmetric);
    if (eigen.info() != Eigen::Success) return false;
    const Eigen::Matrix<double, 6, 1> values = eigen.eigenvalues();
    const double scale = std::max(1.0, values.cwiseAbs().maxCoeff());
    if (values.minCoeff() < -1e-9 * scale) return false;
    sqrtInformation = values.cwiseMax(0.0).cwiseSqrt().asDiagonal() * eigen.eigenvectors().transpose();
    return true;
}

bool isRedescending(LeastSquaresPoseGraphSolution::RobustKernel kernel) {
    using K = LeastSquaresPoseGraphSolution;
    switch (kernel) {
        case K::DCS:
        case K::GEMAN_MC_CLURE:
        case K::SATURATED:
        case K::TUKEY:
        case K::WELSCH: return true;
        default: return false;
    }
}

struct NodeParameters {
    std::array<double, 3> translation;
    std::array<double, 4> rotation;  // x, y, z, w as Eigen stores quaternions
};

}  // namespace

LeastSquaresPoseGraphSolution::LeastSquaresPoseGraphSolution()
    : m_robustKernelDelta(defaultRobustKernelDelta()) {}

LeastSquaresPoseGraphSolution::~LeastSquaresPoseGraphSolution() = default;

double LeastSquaresPoseGraphSolution::defaultRobustKernelDelta() { return std::sqrt(7.815); }

bool LeastSquaresPoseGraphSolution::evaluateRobustKernel(RobustKernel kernel, double delta, double s,
                                                         double rho[3]) {
    std::unique_ptr<ceres::LossFunction> loss;
    try {
        loss = PoseGraphKernels::makeLoss(kernel, delta);
    } catch (const std::invalid_argument&) {
        return false;
    }
    if (loss) {
        loss->Evaluate(s, rho);
    } else {
        rho[0] = s;
        rho[1] = 1.0;
        rho[2] = 0.0;
    }
    return true;
}

bool LeastSquaresPoseGraphSolution::runOptimization() {
    clearFailure();
    std::string reason;
    if (!validateInput(reason)) return fail(reason);
    const bool kernelUsesDelta = m_robustKernel != NONE && m_robustKernel != SCALE_DELTA;
    if (kernelUsesDelta && !(std::isfinite(m_robustKernelDelta) && m_robustKernelDelta > 0.0))
        return fail(fmt::format("the robust kernel delta must be a finite positive number (got {})",
                                m_robustKernelDelta));

    std::unique_ptr<ceres::LossFunction> kernelLoss;
    try {
        kernelLoss = PoseGraphKernels::makeLoss(m_robustKernel, m_robustKernelDelta);
    } catch (const std::invalid_argument& e) {
        return fail(e.what());
    }
    // A wrapper, so that the kernel can be swapped between solver stages.
    auto loss = std::make_unique<ceres::LossFunctionWrapper>(kernelLoss.get(), ceres::DO_NOT_TAKE_OWNERSHIP);

    std::vector<Matrix6d> sqrtInformation(m_constraints.size());
    for (size_t i = 0; i < m_constraints.size(); ++i) {
        if (!whitening(m_constraints[i].information, sqrtInformation[i]))
            return fail(fmt::format("the information matrix of constraint {}->{} is not positive semi-definite",
                                    m_constraints[i].from, m_constraints[i].to));
    }

    // Work on a copy of the nodes so that a failure leaves the graph as it was.
    const std::map<int, Node> originalNodes = m_nodes;
    if (m_applySpanningTreeInitialization) initializeFromSpanningTree();

    // The solver works about the nodes' mean position: Ceres ends a solve once a step is small
    // against the parameters' size, so keyframes thousands of kilometres from the origin (site
    // coordinates) stopped decimetres short of where the same graph settles at the origin.
    Eigen::Vector3d origin = Eigen::Vector3d::Zero();
    for (const auto& entry : m_nodes) origin += entry.second.pose.topRightCorner<3, 1>() / double(m_nodes.size());
    std::map<int, NodeParameters> parameters;
    for (const auto& [id, node] : m_nodes) {
        NodeParameters p;
        const Eigen::Quaterniond rotation =
            Eigen::Quaterniond(Eigen::Matrix3d(node.pose.topLeftCorner<3, 3>())).normalized();
        Eigen::Map<Eigen::Vector3d>(p.translation.data()) = node.pose.topRightCorner<3, 1>() - origin;
        Eigen::Map<Eigen::Quaterniond>(p.rotation.data()) = rotation;
        parameters.emplace(id, p);
    }

    // Owned here so that they outlive the problem, which only borrows them.
    auto manifold = std::make_unique<ceres::EigenQuaternionManifold>();
    ceres::Problem::Options problemOptions;
    problemOptions.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    problemOptions.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    ceres::Problem problem(problemOptions);

    for (size_t i = 0; i < m_constraints.size(); ++i) {
        const Constraint& c = m_constraints[i];
        NodeParameters& from = parameters.at(c.from);
        NodeParameters& to = parameters.at(c.to);
        if (c.from == c.to) continue;  // a self-loop only adds a constant
        auto* cost = new ceres::AutoDiffCostFunction<ConstraintError, 6, 3, 4, 3, 4>(
            new ConstraintError(c.transform, sqrtInformation[i]));
        problem.AddResidualBlock(cost, loss.get(), from.translation.data(), from.rotation.data(),
                                 to.translation.data(), to.rotation.data());
        problem.SetManifold(from.rotation.data(), manifold.get());
        problem.SetManifold(to.rotation.data(), manifold.get());
    }
    for (int anchor : anchorNodes()) {
        NodeParameters& p = parameters.at(anchor);
        if (!problem.HasParameterBlock(p.translation.data())) continue;
        problem.SetParameterBlockConstant(p.translation.data());
        problem.SetParameterBlockConstant(p.rotation.data());
    }

    m_initialCost = m_finalCost = 0.0;
    if (problem.NumResidualBlocks() > 0) {
        ceres::Solver::Options options;
        const bool sparse = ceres::IsSparseLinearAlgebraLibraryTypeAvailable(ceres::SUITE_SPARSE) ||
                            ceres::IsSparseLinearAlgebraLibraryTypeAvailable(ceres::EIGEN_SPARSE);
        options.linear_solver_type = sparse ? ceres::SPARSE_NORMAL_CHOLESKY : ceres::DENSE_QR;
        options.max_num_iterations = maximumIterations();
        options.function_tolerance = gainThreshold();
        options.num_threads = 1;
        options.logging_type = ceres::SILENT;
        options.minimizer_progress_to_stdout = false;
        SolverInterruption interruption;
        options.callbacks.push_back(&interruption);

        problem.Evaluate(ceres::Problem::EvaluateOptions(), &m_initialCost, nullptr, nullptr, nullptr);
        ceres::Solver::Summary summary;
        // Redescending kernels give up on every constraint whose error starts beyond delta, which
        // after a spanning-tree start may be most of them. Settle the graph first with the convex
        // Huber kernel, then with Cauchy (whose slowly fading influence removes most of Huber's
        // bias towards outliers), and only then apply the requested kernel. Cauchy itself is not
        // convex either: from a start placed by an outlier it keeps the outlier and discounts the
        // constraints that contradict it, so it too starts from Huber's settlement.
        ceres::HuberLoss huber(m_robustKernelDelta);
        ceres::CauchyLoss cauchy(m_robustKernelDelta);
        std::vector<ceres::LossFunction*> stages;
        if (isRedescending(m_robustKernel))
            stages = {&huber, &cauchy};
        else if (m_robustKernel == CAUCHY)
            stages = {&huber};
        stages.push_back(kernelLoss.get());
        for (ceres::LossFunction* stage : stages) {
            loss->Reset(stage, ceres::DO_NOT_TAKE_OWNERSHIP);
            if (Interruption::requested())
                interruption.interrupted = true;
            else
                ceres::Solve(options, &problem, &summary);
            if (interruption.interrupted) {
                m_nodes = originalNodes;
                throw Interrupted();
            }
            if (!summary.IsSolutionUsable()) {
                m_nodes = originalNodes;
                return fail("the solver did not reach a usable solution: " + summary.message);
            }
        }
        m_finalCost = summary.final_cost;
    }

    std::map<int, Node> optimised = m_nodes;
    for (auto& [id, node] : optimised) {
        const NodeParameters& p = parameters.at(id);
        Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
        pose.topLeftCorner<3, 3>() =
            Eigen::Map<const Eigen::Quaterniond>(p.rotation.data()).normalized().toRotationMatrix();
        pose.topRightCorner<3, 1>() = Eigen::Map<const Eigen::Vector3d>(p.translation.data()) + origin;
        if (!pose.allFinite()) {
            m_nodes = originalNodes;
            return fail(fmt::format("the optimized pose of node {} is not finite", id));
        }
        // Anchors keep their exact input pose, not a round trip through a quaternion.
        if (!problem.HasParameterBlock(p.translation.data()) ||
            problem.IsParameterBlockConstant(p.translation.data()))
            continue;
        node.pose = pose;
    }
    m_nodes = std::move(optimised);
    return true;
}

}  // namespace Tervalon
