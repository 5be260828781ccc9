/*
 * Refines a stereo rig and the target's pose in each view by Levenberg-Marquardt on the summed
 * squared reprojection error of both cameras, with each camera's intrinsics and distortion held
 * fixed in a Projection. Each iteration builds per-view 6 x 6 pose blocks, the rig's block and
 * their cross blocks from analytic Jacobians. It eliminates the poses to solve for the rig step,
 * back-substitutes the pose steps and applies all of them through stepped. Only the rig and the
 * RMS are returned.
 */
#include "platform/vision/stereo/RigRefinement.h"

#include "platform/core/CrossProduct.h"

#include <Eigen/Dense>

#include <cmath>

namespace Tervalon::RigRefinement {

namespace {

using Matrix26 = Eigen::Matrix<double, 2, 6>;
using Matrix6 = Eigen::Matrix<double, 6, 6>;
using Vector6 = Eigen::Matrix<double, 6, 1>;
using CalibrationGeometry::Camera;

/// A camera's fixed projection: pixel of a point in camera coordinates, and optionally its
/// derivative by that point. The model of cv::projectPoints with k1, k2, p1, p2, k3, which
/// has no skew: a skew entry of the matrix is left out, as cv::stereoCalibrate leaves it.
struct Projection {
    double fx, fy, cx, cy, k1, k2, p1, p2, k3;

    // Reads K's focal lengths and principal point; distortion must hold at least five doubles,
    // read in the order k1, k2, p1, p2, k3.
    explicit Projection(const Camera& camera)
        : fx(camera.K(0, 0)), fy(camera.K(1, 1)), cx(camera.K(0, 2)), cy(camera.K(1, 2)) {
        const double* d = camera.distortion.ptr<double>();
        k1 = d[0], k2 = d[1], p1 = d[2], p2 = d[3], k3 = d[4];
    }

    Eigen::Vector2d operator()(const Eigen::Vector3d& q, Eigen::Matrix<double, 2, 3>* jacobian = nullptr) const {
        // A point at z zero gives infinite pixels, which the finite checks on the error turn into
        // a refused step or an empty result.
        const double iz = 1.0 / q.z();
        const double x = q.x() * iz, y = q.y() * iz;
        const double r2 = x * x + y * y;
        const double radial = 1.0 + r2 * (k1 + r2 * (k2 + r2 * k3));
        const double xd = x * radial + 2.0 * p1 * x * y + p2 * (r2 + 2.0 * x * x);
        const double yd = y * radial + p1 * (r2 + 2.0 * y * y) + 2.0 * p2 * x * y;
        if (jacobian) {
            const double dRadial = k1 + r2 * (2.0 * k2 + 3.0 * k3 * r2);  // by r2
            Eigen::Matrix2d distorted;  // d(xd, yd) / d(x, y)
            distorted(0, 0) = radial + 2.0 * x * x * dRadial + 2.0 * p1 * y + 6.0 * p2 * x;
            distorted(0, 1) = 2.0 * x * y * dRadial + 2.0 * p1 * x + 2.0 * p2 * y;
            distorted(1, 0) = distorted(0, 1);
            distorted(1, 1) = radial + 2.0 * y * y * dRadial + 6.0 * p1 * y + 2.0 * p2 * x;
            Eigen::Matrix2d pixel;
            pixel << fx, 0.0, 0.0, fy;
            Eigen::Matrix<double, 2, 3> normalised;  // d(x, y) / dq
            // x = qx / qz, so its derivative by q is (1/qz, 0, -x/qz); likewise for y.
            normalised << iz, 0.0, -x * iz, 0.0, iz, -y * iz;
            *jacobian = pixel * distorted * normalised;
        }
        return {fx * xd + cx, fy * yd + cy};
    }
};

/// A rotation vector's rotation, on the left of `rotation`.
Eigen::Matrix3d rotated(const Eigen::Vector3d& step, const Eigen::Matrix3d& rotation) {
    const double angle = step.norm();
    // The negated test also catches a NaN angle: a zero or NaN step leaves the rotation as it is.
    if (!(angle > 0.0)) return rotation;
    return Eigen::AngleAxisd(angle, step / angle).toRotationMatrix() * rotation;
}

struct State {
    std::vector<Eigen::Isometry3d> poses;
    Eigen::Isometry3d rig;
};

/// A step of every parameter: rotations on the left, translations added.
State stepped(const State& state, const std::vector<Vector6>& poseSteps, const Vector6& rigStep) {
    State next = state;
    for (size_t v = 0; v < state.poses.size(); ++v) {
        next.poses[v].linear() = rotated(poseSteps[v].head<3>(), state.poses[v].linear());
        next.poses[v].translation() += poseSteps[v].tail<3>();
    }
    next.rig.linear() = rotated(rigStep.head<3>(), state.rig.linear());
    next.rig.translation() += rigStep.tail<3>();
    return next;
}

}  // namespace

std::optional<Solution> refinePinholeRig(const std::vector<PairView>& views, const Camera& left, const Camera& right,
                                         std::vector<Eigen::Isometry3d> leftFromTarget, Eigen::Isometry3d rightFromLeft,
                                         std::string& reason) {
    const Projection project[2] = {Projection(left), Projection(right)};
    const size_t count = views.size();
    size_t observations = 0;
    // One observation per point per camera, so the RMS is a distance per point: 10 points in one
    // view give 20, and a summed error of 80 then gives an RMS of 2 pixels.
    for (const PairView& view : views) observations += 2 * view.object.size();

    auto squaredError = [&](const State& state) {
        double sum = 0.0;
        for (size_t v = 0; v < count; ++v)
            for (size_t i = 0; i < views[v].object.size(); ++i) {
                const Eigen::Vector3d p = state.poses[v] * views[v].object[i];
                sum += (project[0](p) - views[v].first[i]).squaredNorm();
                sum += (project[1](state.rig * p) - views[v].second[i]).squaredNorm();
            }
        return sum;
    };

    State state{std::move(leftFromTarget), rightFromLeft};
    double error = squaredError(state);
    if (!std::isfinite(error)) {
        reason = "the start of the joint refinement of the two cameras projects no finite points";
        return std::nullopt;
    }
    // Normal equations: a 6 x 6 block per view's pose, the rig's block and the blocks
    // between them; the poses are eliminated (Schur complement) and the rig solved first.
    std::vector<Matrix6> poseBlocks(count), crossBlocks(count);
    std::vector<Vector6> poseGradients(count), poseSteps(count);
    // Damping starts small and carries over between iterations, lowered after each accepted step
    // and raised after each refused one.
    double damping = 1e-3;
    constexpr int kMaxIterations = 100;
    // Convergence: the whole step's length is at most 1e-12 times the length of all translations
    // stacked.
    constexpr double kRelativeStep = 1e-12;
    for (int iteration = 0; iteration < kMaxIterations; ++iteration) {
        Matrix6 rigBlock = Matrix6::Zero();
        Vector6 rigGradient = Vector6::Zero();
        for (size_t v = 0; v < count; ++v) {
            Matrix6& A = poseBlocks[v];
            Matrix6& C = crossBlocks[v];  // rig rows, pose columns
            Vector6& g = poseGradients[v];
            A.setZero();
            C.setZero();
            g.setZero();
            const Eigen::Matrix3d& rigRotation = state.rig.linear();
            for (size_t i = 0; i < views[v].object.size(); ++i) {
                const Eigen::Vector3d rotatedPoint = state.poses[v].linear() * views[v].object[i];
                const Eigen::Vector3d p = rotatedPoint + state.poses[v].translation();
                Eigen::Matrix<double, 2, 3> dPixel;
                Matrix26 J;
                // The left camera sees p.
                Eigen::Vector2d r = project[0](p, &dPixel) - views[v].first[i];
                // A left-multiplied rotation step w moves the rotated point by w x (R o) = -[R o]x
                // w, and a translation step adds directly, so the pose Jacobian is dPixel times
                // [-[R o]x, I].
                J << -dPixel * crossProductMatrix(rotatedPoint), dPixel;
                A.noalias() += J.transpose() * J;
                g.noalias() += J.transpose() * r;
                // The right camera sees the rig's image of p.
                const Eigen::Vector3d turned = rigRotation * p;
                r = project[1](turned + state.rig.translation(), &dPixel) - views[v].second[i];
                // The right camera sees Rr p + tr, so the pose's derivatives pass through the
                // rig's rotation first.
                const Eigen::Matrix<double, 2, 3> throughRig = dPixel * rigRotation;
                J << -throughRig * crossProductMatrix(rotatedPoint), throughRig;
                Matrix26 R;
                R << -dPixel * crossProductMatrix(turned), dPixel;
                A.noalias() += J.transpose() * J;
                g.noalias() += J.transpose() * r;
                // Each view's pose touches only the rig and itself, so the system is block-arrow
                // shaped: pose blocks on the diagonal, the rig block, and these cross blocks.
                C.noalias() += R.transpose() * J;
                rigBlock.noalias() += R.transpose() * R;
                rigGradient.noalias() += R.transpose() * r;
            }
        }
        // Levenberg-Marquardt: grow the damping until a step lowers the error.
        bool improved = false, converged = false;
        // Past a damping of 1e12 with no improvement, the inner loop gives up and the outer loop
        // stops at the break below.
        while (!improved && damping < 1e12) {
            Matrix6 reduced = rigBlock;
            Vector6 reducedGradient = rigGradient;
            // Marquardt damping scales the diagonal rather than adding a constant, so each
            // parameter's step shrinks relative to its own curvature.
            reduced.diagonal() *= 1.0 + damping;
            std::vector<Eigen::LDLT<Matrix6>> solves(count);
            bool solvable = true;
            for (size_t v = 0; v < count && solvable; ++v) {
                Matrix6 damped = poseBlocks[v];
                damped.diagonal() *= 1.0 + damping;
                solves[v].compute(damped);
                solvable = solves[v].info() == Eigen::Success;
                // Schur complement: reduced = B - sum C A^-1 C^T and reducedGradient = gr - sum C
                // A^-1 gp, over the damped pose blocks.
                reduced.noalias() -= crossBlocks[v] * solves[v].solve(crossBlocks[v].transpose());
                reducedGradient.noalias() -= crossBlocks[v] * solves[v].solve(poseGradients[v]);
            }
            Vector6 rigStep = Vector6::Zero();
            if (solvable) rigStep = -reduced.ldlt().solve(reducedGradient);
            // A failed factorisation or a non-finite rig step is treated like a refused step: more
            // damping, same linearisation.
            if (!solvable || !rigStep.allFinite()) {
                damping *= 10.0;
                continue;
            }
            double stepSize = rigStep.squaredNorm(), size = state.rig.translation().squaredNorm();
            for (size_t v = 0; v < count; ++v) {
                // Back-substitution: each pose step follows from A dp = -(gp + C^T dr).
                poseSteps[v] = -solves[v].solve(poseGradients[v] + crossBlocks[v].transpose() * rigStep);
                stepSize += poseSteps[v].squaredNorm();
                size += state.poses[v].translation().squaredNorm();
            }
            const State candidate = stepped(state, poseSteps, rigStep);
            const double candidateError = squaredError(candidate);
            // Example: translations of total length 0.5 make the bound 5e-13, so only a step of
            // that length or less counts as converged.
            converged = std::sqrt(stepSize) <= kRelativeStep * std::sqrt(size);
            // An equal error is accepted too, so a flat error still moves the state.
            if (std::isfinite(candidateError) && candidateError <= error) {
                improved = true;
                state = candidate;
                error = candidateError;
                damping = std::max(damping / 10.0, 1e-9);
            } else if (converged) {
                break;
            } else {
                damping *= 10.0;
            }
        }
        if (converged || !improved) break;
    }
    Solution solution;
    solution.rightFromLeft = state.rig;
    // With no points, 0 / 0 gives NaN and the check below returns empty.
    solution.rms = std::sqrt(error / double(observations));
    if (!solution.rightFromLeft.matrix().allFinite() || !std::isfinite(solution.rms)) {
        reason = "the joint refinement of the two cameras did not converge";
        return std::nullopt;
    }
    return solution;
}

}  // namespace Tervalon::RigRefinement
