/*
 * Builds the Ceres loss for each robust kernel the least-squares pose graph offers, adding the
 * kernels Ceres lacks as loss classes. Each `Evaluate` fills rho(s), rho'(s) and rho''(s) for the
 * squared whitened error s, keeping rho' above the smallest positive double.
 */
#include "platform/vision/posegraph/RobustKernels.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace Tervalon::PoseGraphKernels {

namespace {
// Ceres divides by sqrt(rho'); like its own kernels we never let rho' reach zero.
constexpr double kMinSlope = std::numeric_limits<double>::min();
}  // namespace

void DcsLoss::Evaluate(double s, double rho[3]) const {
    if (s <= m_b) {
        rho[0] = s;
        rho[1] = 1.0;
        rho[2] = 0.0;
        return;
    }
    // At s = b both pieces give rho = b and rho' = 1, so the cost is smooth; with b = 1 and s = 3,
    // rho = 8 / 4 = 2 and rho' = 4 / 16 = 0.25.
    const double sum = m_b + s;
    rho[0] = m_b * (3.0 * s - m_b) / sum;
    rho[1] = std::max(kMinSlope, 4.0 * m_b * m_b / (sum * sum));
    rho[2] = -8.0 * m_b * m_b / (sum * sum * sum);
}

void GemanMcClureLoss::Evaluate(double s, double rho[3]) const {
    const double sum = m_b + s;
    // With b = 1 and s = 1: ratio = 0.5, so rho = 0.5, rho' = 0.25 and rho'' = -0.25.
    const double ratio = m_b / sum;
    rho[0] = s * ratio;
    rho[1] = std::max(kMinSlope, ratio * ratio);
    rho[2] = -2.0 * ratio * ratio / sum;
}

void FairLoss::Evaluate(double s, double rho[3]) const {
    // rho'' divides by sqrt(s), so s = 0 takes the quadratic values here instead.
    if (s <= 0.0) {
        rho[0] = 0.0;
        rho[1] = 1.0;
        rho[2] = 0.0;
        return;
    }
    const double e = std::sqrt(s);
    const double scaled = e / m_delta;
    rho[0] = 2.0 * m_delta * m_delta * (scaled - std::log1p(scaled));
    rho[1] = std::max(kMinSlope, 1.0 / (1.0 + scaled));
    rho[2] = -1.0 / (2.0 * e * m_delta * (1.0 + scaled) * (1.0 + scaled));
}

void SaturatedLoss::Evaluate(double s, double rho[3]) const {
    if (s <= m_b) {
        rho[0] = s;
        rho[1] = 1.0;
    } else {
        rho[0] = m_b;
        // Beyond b the cost is flat; the slope stays at kMinSlope rather than zero.
        rho[1] = kMinSlope;
    }
    rho[2] = 0.0;
}

void WelschLoss::Evaluate(double s, double rho[3]) const {
    const double decay = std::exp(-s / m_b);
    rho[0] = m_b * (1.0 - decay);
    rho[1] = std::max(kMinSlope, decay);
    rho[2] = -decay / m_b;
}

std::unique_ptr<ceres::LossFunction> makeLoss(LeastSquaresPoseGraphSolution::RobustKernel kernel,
                                              double delta) {
    using K = LeastSquaresPoseGraphSolution;
    // Ceres' own kernels take delta; the custom ones except Fair take b = delta^2, so delta = 2
    // gives b = 4.
    const double b = delta * delta;
    switch (kernel) {
        case K::NONE:
        case K::SCALE_DELTA: return nullptr;
        case K::CAUCHY: return std::make_unique<ceres::CauchyLoss>(delta);
        case K::DCS: return std::make_unique<DcsLoss>(b);
        case K::GEMAN_MC_CLURE: return std::make_unique<GemanMcClureLoss>(b);
        case K::FAIR: return std::make_unique<FairLoss>(delta);
        case K::HUBER: return std::make_unique<ceres::HuberLoss>(delta);
        case K::PSEUDO_HUBER: return std::make_unique<ceres::SoftLOneLoss>(delta);
        case K::SATURATED: return std::make_unique<SaturatedLoss>(b);
        case K::TUKEY: return std::make_unique<ceres::TukeyLoss>(delta);
        case K::WELSCH: return std::make_unique<WelschLoss>(b);
    }
    // Reached only for a value outside the enumerators.
    throw std::invalid_argument("Unknown robust kernel " + std::to_string(static_cast<int>(kernel)));
}

}  // namespace Tervalon::PoseGraphKernels
