#pragma once

#include "platform/vision/posegraph/PoseGraphOptimization.h"

namespace Tervalon {

/// Least-squares pose graph solution in the manner of g2o: every constraint contributes one
/// residual (translation error, then the vector part of the rotation error quaternion),
/// whitened with the square root of its information matrix and passed through a robust kernel.
/// Solved with Levenberg-Marquardt (Ceres); rotations stay on the unit-quaternion manifold.
class LeastSquaresPoseGraphSolution : public PoseGraphOptimization {
public:
    /// Robust kernels applied to the squared whitened error s of each constraint. With b =
    /// delta^2, errors with s above b are treated as outliers by every kernel except NONE and
    /// SCALE_DELTA (which only rescales the error and keeps the plain quadratic cost).
    enum RobustKernel {
        NONE = 0,
        CAUCHY = 1,
        DCS = 2,
        GEMAN_MC_CLURE = 3,
        FAIR = 4,
        HUBER = 5,
        PSEUDO_HUBER = 6,
        SATURATED = 7,
        SCALE_DELTA = 8,
        TUKEY = 9,
        WELSCH = 10
    };

    LeastSquaresPoseGraphSolution();
    LeastSquaresPoseGraphSolution(const LeastSquaresPoseGraphSolution&) = default;
    LeastSquaresPoseGraphSolution& operator=(const LeastSquaresPoseGraphSolution&) = default;
    ~LeastSquaresPoseGraphSolution() override;

    bool runOptimization() override;

    RobustKernel robustKernel() const { return m_robustKernel; }
    void setRobustKernel(RobustKernel kernel) { m_robustKernel = kernel; }
    double robustKernelDelta() const { return m_robustKernelDelta; }
    void setRobustKernelDelta(double delta) { m_robustKernelDelta = delta; }
    bool applySpanningTreeInitialization() const { return m_applySpanningTreeInitialization; }
    void setApplySpanningTreeInitialization(bool apply) { m_applySpanningTreeInitialization = apply; }

    /// Total cost (half the sum of robustified squared errors) before and after the last
    /// successful run.
    double initialCost() const { return m_initialCost; }
    double finalCost() const { return m_finalCost; }

    /// Default of the kernel delta: the square root of the 95 % quantile of the chi-square
    /// distribution with 3 degrees of freedom.
    static double defaultRobustKernelDelta();

    /// The loss rho(s) of a kernel at the squared whitened error s, with its first and second
    /// derivatives in rho[1] and rho[2]; false for an unknown kernel.
    static bool evaluateRobustKernel(RobustKernel kernel, double delta, double s, double rho[3]);

private:
    RobustKernel m_robustKernel = HUBER;
    double m_robustKernelDelta;
    bool m_applySpanningTreeInitialization = true;
    double m_initialCost = 0.0;
    double m_finalCost = 0.0;
};

}  // namespace Tervalon
