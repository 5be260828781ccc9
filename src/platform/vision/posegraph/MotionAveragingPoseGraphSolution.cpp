/*
 * Places the free nodes of a pose graph in closed form by solving two weighted sparse linear
 * least-squares problems: one for the rotations, then one for the translations. Each problem is
 * solved through its normal equations with a sparse LDLT factorisation. runOptimization indexes
 * nodes by ascending id, treats anchors as known values and drops self-loop constraints. It solves
 * for the transposed rotations and projects each estimate onto a rotation, then solves the
 * translations using those rotations. Results go into a copy of the nodes, which replaces them
 * only once every free pose is finite, so any failure leaves the graph unchanged.
 */
#include "platform/vision/posegraph/MotionAveragingPoseGraphSolution.h"

#include <Eigen/LU>
#include <Eigen/SVD>
#include <Eigen/Sparse>
#include <Eigen/SparseCholesky>
#include <fmt/format.h>

#include <cmath>
#include <set>

namespace Tervalon {

namespace {

/// The weights of one block of the information matrices, relative to their mean.
std::vector<double> relativeWeights(const std::vector<PoseGraphOptimization::Constraint>& constraints, int block) {
    // Block 0 is the translation block and block 1 the rotation block, following the (t,
    // quaternion vector) order of the information matrix. Each weight is trace / 3 of that 3×3
    // block, clamped at zero.
    std::vector<double> weights(constraints.size(), 1.0);
    double sum = 0.0;
    for (size_t i = 0; i < constraints.size(); ++i) {
        weights[i] = std::max(0.0, constraints[i].information.block<3, 3>(3 * block, 3 * block).trace() / 3.0);
        sum += weights[i];
    }
    const double mean = constraints.empty() ? 0.0 : sum / double(constraints.size());
    // Dividing by the mean makes the weights average to 1. For example, blocks with trace/3 of 2
    // and 6 give a mean of 4 and weights 0.5 and 1.5. When the mean is not positive, every weight
    // falls back to 1.
    for (double& w : weights) w = mean > 0.0 ? w / mean : 1.0;
    return weights;
}

/// Solves min sum_c w_c |x_to - M_c x_from - b_c|^2 for the free nodes' 3-vectors, one column
/// of right-hand sides at a time (the three columns share the matrix); anchors are known.
bool solveLinear(int freeCount, const std::vector<int>& freeIndex, const std::vector<int>& fromIndex,
                 const std::vector<int>& toIndex, const std::vector<Eigen::Matrix3d>& coupling,
                 const std::vector<Eigen::Matrix3d>& rhs, const std::vector<double>& weights,
                 const std::vector<Eigen::Matrix3d>& known, std::vector<Eigen::Matrix3d>& solution) {
    // Unknown layout: node f, component k at 3 f + k. Columns of rhs/known/solution are the
    // independent systems.
    const int unknowns = 3 * freeCount;
    std::vector<Eigen::Triplet<double>> triplets;
    Eigen::MatrixXd b = Eigen::MatrixXd::Zero(3 * Eigen::Index(coupling.size()), 3);
    int row = 0;
    // Each constraint fills three rows. The square root of its weight scales both sides, so its
    // squared residual is weighted by w.
    for (size_t c = 0; c < coupling.size(); ++c, row += 3) {
        const double w = std::sqrt(weights[c]);
        const int a = freeIndex[fromIndex[c]], t = freeIndex[toIndex[c]];
        Eigen::Matrix3d right = rhs[c];
        // A known (anchor) end adds no column to A. Its value moves to the right-hand side:
        // subtracted when it is the target end, added through the coupling when it is the source
        // end.
        if (t >= 0)
            for (int k = 0; k < 3; ++k) triplets.emplace_back(row + k, 3 * t + k, w);
        else
            right -= known[toIndex[c]];
        if (a >= 0) {
            for (int r = 0; r < 3; ++r)
                for (int k = 0; k < 3; ++k) triplets.emplace_back(row + r, 3 * a + k, -w * coupling[c](r, k));
        } else {
            right += coupling[c] * known[fromIndex[c]];
        }
        b.middleRows(row, 3) = w * right;
    }
    Eigen::SparseMatrix<double> A(row, unknowns);
    A.setFromTriplets(triplets.begin(), triplets.end());
    // These are the normal equations AᵀA x = Aᵀb. The three right-hand-side columns share one
    // factorisation.
    const Eigen::SparseMatrix<double> normal = A.transpose() * A;
    Eigen::SimplicialLDLT<Eigen::SparseMatrix<double>> solver(normal);
    if (solver.info() != Eigen::Success) return false;
    const Eigen::MatrixXd x = solver.solve(A.transpose() * b);
    // A failed factorisation or solve, or any non-finite entry, returns false, so the caller can
    // fail before touching any pose.
    if (solver.info() != Eigen::Success || !x.allFinite()) return false;
    solution.assign(freeCount, Eigen::Matrix3d::Zero());
    for (int f = 0; f < freeCount; ++f) solution[f] = x.middleRows(3 * f, 3);
    return true;
}

// Projects a 3×3 matrix onto the nearest rotation in the Frobenius sense via SVD. d flips the last
// singular direction when U Vᵀ is a reflection, so the result always has determinant +1.
Eigen::Matrix3d nearestRotation(const Eigen::Matrix3d& m) {
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Matrix3d d = Eigen::Matrix3d::Identity();
    d(2, 2) = (svd.matrixU() * svd.matrixV().transpose()).determinant() < 0.0 ? -1.0 : 1.0;
    return svd.matrixU() * d * svd.matrixV().transpose();
}

}  // namespace

MotionAveragingPoseGraphSolution::MotionAveragingPoseGraphSolution() = default;

MotionAveragingPoseGraphSolution::~MotionAveragingPoseGraphSolution() = default;

bool MotionAveragingPoseGraphSolution::runOptimization() {
    // The reason from an earlier run is cleared first, so a success leaves failureReason() empty.
    clearFailure();
    std::string reason;
    if (!validateInput(reason)) return fail(reason);

    std::vector<int> ids;
    std::map<int, int> indexOf;
    // m_nodes iterates in ascending id, so index i is the rank of the id among all nodes.
    for (const auto& [id, node] : m_nodes) {
        indexOf[id] = static_cast<int>(ids.size());
        ids.push_back(id);
    }
    const int n = static_cast<int>(ids.size());
    // freeIndex maps a node index to its block of unknowns, or to -1 for an anchor. For example,
    // ids {2, 5, 9} with anchor 2 give freeIndex {-1, 0, 1}.
    std::vector<int> freeIndex(n, -1);
    {
        const std::vector<int> anchors = anchorNodes();
        const std::set<int> anchorSet(anchors.begin(), anchors.end());
        int next = 0;
        for (int i = 0; i < n; ++i)
            if (!anchorSet.count(ids[i])) freeIndex[i] = next++;
    }
    const int freeCount =
        static_cast<int>(std::count_if(freeIndex.begin(), freeIndex.end(), [](int f) { return f >= 0; }));

    std::vector<Constraint> edges;
    for (const Constraint& c : m_constraints)
        if (c.from != c.to) edges.push_back(c);
    // With nothing to solve, the poses are left as they are and the run counts as a success.
    if (freeCount == 0 || edges.empty()) return true;

    std::vector<int> from(edges.size()), to(edges.size());
    for (size_t c = 0; c < edges.size(); ++c) {
        from[c] = indexOf.at(edges[c].from);
        to[c] = indexOf.at(edges[c].to);
    }

    // Rotations: row k of R_b equals row k of R_a times R_ab, i.e. (as columns) x_b = R_ab^T x_a.
    std::vector<Eigen::Matrix3d> coupling(edges.size()), rhs(edges.size(), Eigen::Matrix3d::Zero()), known(n);
    // The unknowns are the rows of each rotation, i.e. the columns of Rᵀ. So known holds Rᵀ for
    // every node, and solved receives estimates of Rᵀ.
    for (size_t c = 0; c < edges.size(); ++c) coupling[c] = edges[c].transform.topLeftCorner<3, 3>().transpose();
    for (int i = 0; i < n; ++i) known[i] = m_nodes.at(ids[i]).pose.topLeftCorner<3, 3>().transpose();
    std::vector<Eigen::Matrix3d> solved;
    // Rotation equations are weighted by the rotation block of each information matrix.
    if (!solveLinear(freeCount, freeIndex, from, to, coupling, rhs, relativeWeights(edges, 1), known, solved))
        return fail("the rotation averaging has no unique solution");
    std::vector<Eigen::Matrix3d> rotation(n);
    // Free estimates are transposed back to R before projection; anchors keep their input rotation
    // unchanged.
    for (int i = 0; i < n; ++i)
        rotation[i] = freeIndex[i] >= 0 ? nearestRotation(solved[freeIndex[i]].transpose())
                                        : Eigen::Matrix3d(m_nodes.at(ids[i]).pose.topLeftCorner<3, 3>());

    // Translations: t_b - t_a = R_a t_ab; the three coordinates are independent systems that
    // share one matrix, so they are solved as the three columns of one right-hand side.
    for (size_t c = 0; c < edges.size(); ++c) {
        coupling[c] = Eigen::Matrix3d::Identity();
        // asDiagonal puts coordinate k only in column k. Because the coupling is the identity, the
        // coordinates decouple, and column k of each solution carries coordinate k on its
        // diagonal, which is read back below. For example, R_a t_ab = (1, 2, 3) gives rhs diag(1,
        // 2, 3).
        rhs[c] = (rotation[from[c]] * edges[c].transform.topRightCorner<3, 1>()).asDiagonal();
    }
    for (int i = 0; i < n; ++i) known[i] = m_nodes.at(ids[i]).pose.topRightCorner<3, 1>().asDiagonal();
    if (!solveLinear(freeCount, freeIndex, from, to, coupling, rhs, relativeWeights(edges, 0), known, solved))
        return fail("the translation averaging has no unique solution");

    // Writing into a copy means a non-finite pose found partway through leaves m_nodes untouched.
    std::map<int, Node> optimised = m_nodes;
    for (int i = 0; i < n; ++i) {
        if (freeIndex[i] < 0) continue;
        Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
        pose.topLeftCorner<3, 3>() = rotation[i];
        pose.topRightCorner<3, 1>() = solved[freeIndex[i]].diagonal();
        if (!pose.allFinite()) return fail(fmt::format("the averaged pose of node {} is not finite", ids[i]));
        optimised.at(ids[i]).pose = pose;
    }
    m_nodes = std::move(optimised);
    return true;
}

}  // namespace Tervalon
