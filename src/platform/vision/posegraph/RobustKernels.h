#pragma once

// Private to the pose graph: includes Ceres.
#include <memory>

#include <ceres/loss_function.h>

#include "platform/vision/posegraph/LeastSquaresPoseGraphSolution.h"

namespace Tervalon::PoseGraphKernels {

/// The loss function of a kernel for the squared whitened error s; b = delta^2 is the squared
/// error beyond which a kernel treats a constraint as an outlier. Returns nullptr for the plain
/// quadratic cost (NONE, SCALE_DELTA). Throws std::invalid_argument for an unknown kernel.
std::unique_ptr<ceres::LossFunction> makeLoss(LeastSquaresPoseGraphSolution::RobustKernel kernel,
                                              double delta);

/// The kernels that Ceres does not provide, as loss functions rho(s) with rho(0) = 0,
/// rho'(0) = 1 and rho' >= 0.

/// Dynamic covariance scaling: weight (2b / (b + s))^2 above b, i.e.
/// rho(s) = s for s <= b, b (3 s - b) / (b + s) beyond.
class DcsLoss final : public ceres::LossFunction {
public:
    explicit DcsLoss(double b) : m_b(b) {}
    void Evaluate(double s, double rho[3]) const override;

private:
    double m_b;
};

/// Geman-McClure: rho(s) = b s / (b + s).
class GemanMcClureLoss final : public ceres::LossFunction {
public:
    explicit GemanMcClureLoss(double b) : m_b(b) {}
    void Evaluate(double s, double rho[3]) const override;

private:
    double m_b;
};

/// Fair: rho(s) = 2 b (e / d - log(1 + e / d)) with e = sqrt(s), d = delta.
class FairLoss final : public ceres::LossFunction {
public:
    explicit FairLoss(double delta) : m_delta(delta) {}
    void Evaluate(double s, double rho[3]) const override;

private:
    double m_delta;
};

/// Saturated: rho(s) = s for s <= b, b beyond (the error no longer pulls).
class SaturatedLoss final : public ceres::LossFunction {
public:
    explicit SaturatedLoss(double b) : m_b(b) {}
    void Evaluate(double s, double rho[3]) const override;

private:
    double m_b;
};

/// Welsch: rho(s) = b (1 - exp(-s / b)).
class WelschLoss final : public ceres::LossFunction {
public:
    explicit WelschLoss(double b) : m_b(b) {}
    void Evaluate(double s, double rho[3]) const override;

private:
    double m_b;
};

}  // namespace Tervalon::PoseGraphKernels
