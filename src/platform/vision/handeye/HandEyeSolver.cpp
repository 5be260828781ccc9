#include "platform/vision/handeye/HandEyeSolver.h"

#include "platform/core/CrossProduct.h"
#include "platform/core/Interruption.h"
#include "platform/core/SolverInterruption.h"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <Eigen/SVD>
#include <ceres/ceres.h>
#include <ceres/rotation.h>
#include <fmt/format.h>
#include <nlopt.h>

#include <algorithm>
#include <memory>
#include <cmath>
#include <numeric>
#include <random>

namespace Tervalon::HandEyeSolver {

namespace {

constexpr double kDegrees = 180.0 / M_PI;
// Enough pose pairs to average noise away; more only cost time.
constexpr size_t kMaxPairs = 20000;
constexpr size_t kMaxGlobalPairs = 2000;
// Below this ratio of the smallest to the largest singular value the motions turn about
// (nearly) parallel axes only.
constexpr double kDegenerateRatio = 1e-4;
constexpr unsigned kSeed = 0x5eed;
constexpr double kRansacConfidence = 0.9999;

/// A X = X B, from samples i and j.
struct Motion {
    Eigen::Matrix3d rotationA, rotationB;
    Eigen::Vector3d translationA, translationB;
};

/// 2 sin(theta / 2) * axis: the pair's weight grows with its rotation.
Eigen::Vector3d modifiedRodrigues(const Eigen::Matrix3d& rotation) {
    const Eigen::AngleAxisd angleAxis(rotation);
    return 2.0 * std::sin(angleAxis.angle() / 2.0) * angleAxis.axis();
}

Eigen::Matrix3d projectToRotation(const Eigen::Matrix3d& m) {
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Matrix3d d = Eigen::Matrix3d::Identity();
    d(2, 2) = (svd.matrixU() * svd.matrixV().transpose()).determinant() < 0 ? -1 : 1;
    return svd.matrixU() * d * svd.matrixV().transpose();
}

Eigen::Matrix4d rigid(const Eigen::Matrix3d& rotation, const Eigen::Vector3d& translation) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() = rotation;
    m.topRightCorner<3, 1>() = translation;
    return m;
}

bool wellConditioned(const Eigen::MatrixXd& system) {
    const Eigen::JacobiSVD<Eigen::MatrixXd> svd(system);
    const Eigen::VectorXd& s = svd.singularValues();
    return s.size() == 3 && s(0) > 0 && s(2) / s(0) > kDegenerateRatio;
}

/// Translation of X from (R_A - I) t = R_X t_B - t_A over the given motions.
bool solveTranslation(const std::vector<Motion>& motions, const std::vector<int>& use, const Eigen::Matrix3d& rotation,
                      Eigen::Matrix4d& handFromMoving) {
    const Eigen::Index n = Eigen::Index(use.size());
    Eigen::MatrixXd system(3 * n, 3);
    Eigen::VectorXd rhs(3 * n);
    for (Eigen::Index k = 0; k < n; ++k) {
        const Motion& m = motions[size_t(use[size_t(k)])];
        system.block<3, 3>(3 * k, 0) = m.rotationA - Eigen::Matrix3d::Identity();
        rhs.segment<3>(3 * k) = rotation * m.translationB - m.translationA;
    }
    if (!wellConditioned(system)) return false;
    handFromMoving = rigid(rotation, system.colPivHouseholderQr().solve(rhs));
    return handFromMoving.allFinite();
}

/// Tsai and Lenz's closed form over the given motions; false when they turn about
/// parallel axes only.
bool tsaiLenz(const std::vector<Motion>& motions, const std::vector<int>& use, Eigen::Matrix4d& handFromMoving) {
    const Eigen::Index n = Eigen::Index(use.size());
    Eigen::MatrixXd system(3 * n, 3);
    Eigen::VectorXd rhs(3 * n);
    for (Eigen::Index k = 0; k < n; ++k) {
        const Motion& m = motions[size_t(use[size_t(k)])];
        const Eigen::Vector3d pa = modifiedRodrigues(m.rotationA);
        const Eigen::Vector3d pb = modifiedRodrigues(m.rotationB);
        system.block<3, 3>(3 * k, 0) = crossProductMatrix(pa + pb);
        rhs.segment<3>(3 * k) = pb - pa;
    }
    if (!wellConditioned(system)) return false;
    // The solution is the Cayley vector tan(theta / 2) * axis of the rotation.
    const Eigen::Vector3d cayley = system.colPivHouseholderQr().solve(rhs);
    const double norm = cayley.norm();
    const Eigen::Matrix3d rotation =
        norm < 1e-15 ? Eigen::Matrix3d::Identity()
                     : Eigen::Matrix3d(Eigen::AngleAxisd(2.0 * std::atan(norm), cayley / norm));
    return solveTranslation(motions, use, rotation, handFromMoving);
}

double rotationErrorDegrees(const Motion& m, const Eigen::Matrix3d& rotationX) {
    return angleDegrees((m.rotationA * rotationX).transpose() * (rotationX * m.rotationB));
}

double motionError(const Motion& m, const Eigen::Matrix4d& x) {
    const Eigen::Matrix3d r = x.topLeftCorner<3, 3>();
    const Eigen::Vector3d t = x.topRightCorner<3, 1>();
    const double translationError = ((m.rotationA * t + m.translationA) - (r * m.translationB + t)).norm();
    return std::max(rotationErrorDegrees(m, r), translationError);
}

std::vector<int> inliersOf(const std::vector<Motion>& motions, const Eigen::Matrix4d& x, double threshold,
                           double* totalError = nullptr) {
    std::vector<int> inliers;
    double total = 0;
    for (size_t k = 0; k < motions.size(); ++k) {
        const double error = motionError(motions[k], x);
        if (error <= threshold) {
            inliers.push_back(int(k));
            total += error;
        }
    }
    if (totalError) *totalError = total;
    return inliers;
}

/// Whole rotation space searched by MLSL on a truncated cost; the translation follows by
/// least squares on the pairs that agree with the rotation.
bool globalSearch(const std::vector<Motion>& motions, double thresholdDegrees, Eigen::Matrix4d& handFromMoving) {
    std::vector<int> subset(motions.size());
    std::iota(subset.begin(), subset.end(), 0);
    if (subset.size() > kMaxGlobalPairs) {
        std::mt19937 rng(kSeed);
        std::shuffle(subset.begin(), subset.end(), rng);
        subset.resize(kMaxGlobalPairs);
    }
    const double truncation = thresholdDegrees / kDegrees;
    struct CostData {
        const std::vector<Motion>* motions;
        const std::vector<int>* subset;
        double truncationSquared;
        nlopt_opt optimizer;
        bool interrupted;
    } data{&motions, &subset, truncation * truncation, nullptr, false};
    const auto cost = [](unsigned, const double* x, double*, void* raw) -> double {
        auto* d = static_cast<CostData*>(raw);
        // No exception may cross the optimiser: it is told to stop, and the stop is raised after it.
        if (!d->interrupted && Interruption::requested()) {
            d->interrupted = true;
            nlopt_force_stop(d->optimizer);
        }
        const Eigen::Vector3d rv(x[0], x[1], x[2]);
        const double angle = rv.norm();
        const Eigen::Matrix3d r =
            angle < 1e-15 ? Eigen::Matrix3d::Identity() : Eigen::Matrix3d(Eigen::AngleAxisd(angle, rv / angle));
        double sum = 0;
        for (int k : *d->subset) {
            const Motion& m = (*d->motions)[size_t(k)];
            const double residual = Eigen::AngleAxisd((m.rotationA * r).transpose() * (r * m.rotationB)).angle();
            sum += std::min(residual * residual, d->truncationSquared);
        }
        return sum;
    };
    nlopt_srand(kSeed);
    using Optimizer = std::unique_ptr<nlopt_opt_s, decltype(&nlopt_destroy)>;
    const Optimizer global(nlopt_create(NLOPT_G_MLSL_LDS, 3), &nlopt_destroy);
    const Optimizer local(nlopt_create(NLOPT_LN_BOBYQA, 3), &nlopt_destroy);
    if (!global || !local) return false;
    nlopt_set_xtol_abs1(local.get(), 1e-10);
    nlopt_set_maxeval(local.get(), 400);
    nlopt_set_local_optimizer(global.get(), local.get());
    const double lower[3] = {-M_PI, -M_PI, -M_PI};
    const double upper[3] = {M_PI, M_PI, M_PI};
    nlopt_set_lower_bounds(global.get(), lower);
    nlopt_set_upper_bounds(global.get(), upper);
    data.optimizer = global.get();
    nlopt_set_min_objective(global.get(), cost, &data);
    nlopt_set_maxeval(global.get(), 6000);
    double x[3] = {0, 0, 0};
    double best = 0;
    // Running out of evaluations is an ordinary end here: x holds the best point found.
    nlopt_optimize(global.get(), x, &best);
    if (data.interrupted) throw Interrupted();
    const Eigen::Vector3d rv(x[0], x[1], x[2]);
    if (!rv.allFinite()) return false;
    const double angle = rv.norm();
    const Eigen::Matrix3d rotation =
        angle < 1e-15 ? Eigen::Matrix3d::Identity() : Eigen::Matrix3d(Eigen::AngleAxisd(angle, rv / angle));

    std::vector<int> agreeing;
    for (size_t k = 0; k < motions.size(); ++k)
        if (rotationErrorDegrees(motions[k], rotation) <= thresholdDegrees) agreeing.push_back(int(k));
    return agreeing.size() >= 3 && solveTranslation(motions, agreeing, rotation, handFromMoving);
}

double sampleError(const Sample& s, const Eigen::Matrix4d& x, const Eigen::Matrix4d& y) {
    const Eigen::Matrix4d predicted = s.baseFromHand * x * s.movingFromFixed;
    const double rotation = angleDegrees(y.topLeftCorner<3, 3>().transpose() * predicted.topLeftCorner<3, 3>());
    return std::max(rotation, (predicted.topRightCorner<3, 1>() - y.topRightCorner<3, 1>()).norm());
}

/// The fixed-to-base transform that most samples agree on: the sample estimate with the
/// most others within the threshold, then the mean over those.
Eigen::Matrix4d fixedToBase(const std::vector<Sample>& samples, const std::vector<int>& kept, const Eigen::Matrix4d& x,
                            double threshold) {
    std::vector<Eigen::Matrix4d> estimates;
    for (int i : kept) estimates.push_back(samples[size_t(i)].baseFromHand * x * samples[size_t(i)].movingFromFixed);
    size_t bestIndex = 0, bestCount = 0;
    const size_t probes = std::min<size_t>(estimates.size(), 200);
    for (size_t a = 0; a < probes; ++a) {
        size_t count = 0;
        for (const Eigen::Matrix4d& other : estimates) {
            const double rotation = angleDegrees(estimates[a].topLeftCorner<3, 3>().transpose() * other.topLeftCorner<3, 3>());
            const double translation = (estimates[a].topRightCorner<3, 1>() - other.topRightCorner<3, 1>()).norm();
            if (std::max(rotation, translation) <= 2 * threshold) ++count;
        }
        if (count > bestCount) bestCount = count, bestIndex = a;
    }
    Eigen::Matrix3d rotationSum = Eigen::Matrix3d::Zero();
    Eigen::Vector3d translationSum = Eigen::Vector3d::Zero();
    int used = 0;
    for (const Eigen::Matrix4d& other : estimates) {
        const double rotation =
            angleDegrees(estimates[bestIndex].topLeftCorner<3, 3>().transpose() * other.topLeftCorner<3, 3>());
        const double translation = (estimates[bestIndex].topRightCorner<3, 1>() - other.topRightCorner<3, 1>()).norm();
        if (std::max(rotation, translation) > 2 * threshold) continue;
        rotationSum += other.topLeftCorner<3, 3>();
        translationSum += other.topRightCorner<3, 1>();
        ++used;
    }
    return rigid(projectToRotation(rotationSum), translationSum / std::max(used, 1));
}

/// Y^-1 * P * X * Q as (rotation vector * lever, translation): both in length units. The
/// base frame's translations are taken from `baseOrigin`.
struct SampleResidual {
    SampleResidual(const Sample& s, double lever, const Eigen::Vector3d& baseOrigin) : m_lever(lever) {
        const Eigen::Quaterniond p(s.baseFromHand.topLeftCorner<3, 3>());
        const Eigen::Quaterniond q(s.movingFromFixed.topLeftCorner<3, 3>());
        m_p[0] = p.w(), m_p[1] = p.x(), m_p[2] = p.y(), m_p[3] = p.z();
        m_q[0] = q.w(), m_q[1] = q.x(), m_q[2] = q.y(), m_q[3] = q.z();
        for (int k = 0; k < 3; ++k) {
            m_tp[k] = s.baseFromHand(k, 3) - baseOrigin[k];
            m_tq[k] = s.movingFromFixed(k, 3);
        }
    }

    template <class T>
    bool operator()(const T* xRotation, const T* xTranslation, const T* yRotation, const T* yTranslation,
                    T* residual) const {
        T p[4], q[4], x[4], y[4];
        for (int k = 0; k < 4; ++k) p[k] = T(m_p[k]), q[k] = T(m_q[k]);
        ceres::AngleAxisToQuaternion(xRotation, x);
        ceres::AngleAxisToQuaternion(yRotation, y);
        // Rotation: y^-1 * p * x * q.
        T px[4], pxq[4], yInverse[4] = {y[0], -y[1], -y[2], -y[3]}, error[4];
        ceres::QuaternionProduct(p, x, px);
        ceres::QuaternionProduct(px, q, pxq);
        ceres::QuaternionProduct(yInverse, pxq, error);
        T errorAxis[3];
        ceres::QuaternionToAngleAxis(error, errorAxis);
        // Translation: p * (x * tq + tx) + tp - ty.
        T tq[3] = {T(m_tq[0]), T(m_tq[1]), T(m_tq[2])}, xtq[3], inHand[3], inBase[3];
        ceres::AngleAxisRotatePoint(xRotation, tq, xtq);
        for (int k = 0; k < 3; ++k) inHand[k] = xtq[k] + xTranslation[k];
        ceres::QuaternionRotatePoint(p, inHand, inBase);
        for (int k = 0; k < 3; ++k) {
            residual[k] = errorAxis[k] * T(m_lever);
            residual[3 + k] = inBase[k] + T(m_tp[k]) - yTranslation[k];
        }
        return true;
    }

    double m_lever;
    double m_p[4], m_q[4], m_tp[3], m_tq[3];
};

bool refine(const std::vector<Sample>& samples, const std::vector<int>& use, double threshold, Eigen::Matrix4d& x,
            Eigen::Matrix4d& y) {
    std::vector<double> distances;
    for (int i : use) distances.push_back(samples[size_t(i)].movingFromFixed.topRightCorner<3, 1>().norm());
    std::nth_element(distances.begin(), distances.begin() + long(distances.size() / 2), distances.end());
    const double median = distances[distances.size() / 2];
    const double lever = median > 1e-9 ? median : 1.0;

    double xr[3], xt[3], yr[3], yt[3];
    const auto toParameters = [](const Eigen::Matrix4d& m, double* r, double* t) {
        const Eigen::Matrix3d rotation = m.topLeftCorner<3, 3>();
        ceres::RotationMatrixToAngleAxis(ceres::ColumnMajorAdapter3x3(rotation.data()), r);
        for (int k = 0; k < 3; ++k) t[k] = m(k, 3);
    };
    // About the fixed object's place in the base: Ceres ends once a step is small against the
    // parameters' size, and a base in site coordinates, far from its origin, stopped it early.
    const Eigen::Vector3d baseOrigin = y.topRightCorner<3, 1>();
    toParameters(x, xr, xt);
    toParameters(y, yr, yt);
    for (int k = 0; k < 3; ++k) yt[k] -= baseOrigin[k];

    ceres::Problem problem;
    for (int i : use)
        problem.AddResidualBlock(new ceres::AutoDiffCostFunction<SampleResidual, 6, 3, 3, 3, 3>(
                                     new SampleResidual(samples[size_t(i)], lever, baseOrigin)),
                                 new ceres::HuberLoss(threshold), xr, xt, yr, yt);
    ceres::Solver::Options options;
    options.max_num_iterations = 100;
    options.num_threads = 1;
    options.logging_type = ceres::SILENT;
    SolverInterruption interruption;
    options.callbacks.push_back(&interruption);
    ceres::Solver::Summary summary;
    ceres::Solve(options, &problem, &summary);
    if (interruption.interrupted) throw Interrupted();
    if (summary.termination_type == ceres::FAILURE) return false;

    const auto fromParameters = [](const double* r, const double* t) {
        Eigen::Matrix3d rotation;
        ceres::AngleAxisToRotationMatrix(r, ceres::ColumnMajorAdapter3x3(rotation.data()));
        return rigid(rotation, Eigen::Vector3d(t[0], t[1], t[2]));
    };
    const Eigen::Matrix4d refinedX = fromParameters(xr, xt);
    for (int k = 0; k < 3; ++k) yt[k] += baseOrigin[k];
    const Eigen::Matrix4d refinedY = fromParameters(yr, yt);
    if (!refinedX.allFinite() || !refinedY.allFinite()) return false;
    x = refinedX;
    y = refinedY;
    return true;
}

}  // namespace

Eigen::Matrix4d inverse(const Eigen::Matrix4d& m) {
    const Eigen::Matrix3d rotationT = m.topLeftCorner<3, 3>().transpose();
    return rigid(rotationT, -rotationT * m.topRightCorner<3, 1>());
}

double angleDegrees(const Eigen::Matrix3d& rotation) {
    const double c = std::clamp((rotation.trace() - 1.0) / 2.0, -1.0, 1.0);
    // acos loses precision near 0; the sine from the skew part keeps small angles exact.
    const double s = 0.5 * Eigen::Vector3d(rotation(2, 1) - rotation(1, 2), rotation(0, 2) - rotation(2, 0),
                                           rotation(1, 0) - rotation(0, 1))
                               .norm();
    return std::atan2(s, c) * kDegrees;
}

bool solve(const std::vector<Sample>& samples, const Options& options, Result& result, std::string& reason) {
    // Sample selection: a sample is kept only when it lies at least the minimum angle and at
    // least the minimum translation from every kept one. Each threshold acts on its own, so
    // that one set alone thins the samples; a threshold of 0 never drops anything.
    // Both loops below are quadratic in the samples: thousands of them take seconds, so each
    // row asks whether to stop.
    std::vector<int> kept;
    for (size_t i = 0; i < samples.size(); ++i) {
        Interruption::check();
        const Eigen::Matrix4d& pose = samples[i].baseFromHand;
        bool tooClose = false;
        for (int k : kept) {
            const Eigen::Matrix4d& other = samples[size_t(k)].baseFromHand;
            const double angle = angleDegrees(other.topLeftCorner<3, 3>().transpose() * pose.topLeftCorner<3, 3>());
            const double translation = (other.topRightCorner<3, 1>() - pose.topRightCorner<3, 1>()).norm();
            if (angle < options.minSampleAngleDegrees || translation < options.minSampleTranslation) {
                tooClose = true;
                break;
            }
        }
        if (!tooClose) kept.push_back(int(i));
    }

    // Pairs are drawn by their indices, and only the drawn ones become motions: 3,000 samples
    // make 4.5 million pairs, whose motions took 1.7 GB at their peak where kMaxPairs are kept. The
    // shuffle permutes by the count alone, so the same pairs are drawn as among the motions.
    const auto motionOf = [&](size_t a, size_t b) {
        const Sample& si = samples[size_t(kept[a])];
        const Sample& sj = samples[size_t(kept[b])];
        const Eigen::Matrix4d motionA = inverse(sj.baseFromHand) * si.baseFromHand;
        const Eigen::Matrix4d motionB = sj.movingFromFixed * inverse(si.movingFromFixed);
        return Motion{motionA.topLeftCorner<3, 3>(), motionB.topLeftCorner<3, 3>(), motionA.topRightCorner<3, 1>(),
                      motionB.topRightCorner<3, 1>()};
    };
    std::vector<std::pair<int, int>> pairs;
    for (size_t a = 0; a < kept.size(); ++a) {
        Interruption::check();
        for (size_t b = a + 1; b < kept.size(); ++b) {
            const Motion motion = motionOf(a, b);
            const double angle = std::min(angleDegrees(motion.rotationA), angleDegrees(motion.rotationB));
            if (angle >= options.minPairAngleDegrees) pairs.emplace_back(int(a), int(b));
        }
    }
    if (pairs.size() > kMaxPairs) {
        std::mt19937 rng(kSeed);
        std::shuffle(pairs.begin(), pairs.end(), rng);
        pairs.resize(kMaxPairs);
    }
    std::vector<Motion> motions;
    motions.reserve(pairs.size());
    for (const auto& [a, b] : pairs) motions.push_back(motionOf(size_t(a), size_t(b)));
    if (motions.size() < 3) {
        reason = fmt::format("{} usable pose pairs from {} samples ({} selected); at least 3 pairs that turn by {} "
                             "degrees or more are needed",
                             motions.size(), samples.size(), kept.size(), options.minPairAngleDegrees);
        return false;
    }

    std::vector<int> all(motions.size());
    std::iota(all.begin(), all.end(), 0);
    Eigen::Matrix4d x;
    if (options.global) {
        if (!globalSearch(motions, options.inlierThreshold, x)) {
            reason = "the global search found no rotation that at least 3 pose pairs agree on, or the pairs turn "
                     "about parallel axes only";
            return false;
        }
    } else if (options.useRansac) {
        std::mt19937 rng(kSeed);
        std::uniform_int_distribution<int> pick(0, int(motions.size()) - 1);
        std::vector<int> bestInliers;
        double bestError = 0;
        bool anySolved = false;
        // Draws stop early once a clean draw has been seen with this confidence, by the
        // share of inliers found so far: a large iteration count costs only what it needs.
        long needed = options.ransacIterations;
        for (long iteration = 0; iteration < needed; ++iteration) {
            // A draw scores every pair: 20,000 of them take milliseconds.
            Interruption::check();
            std::vector<int> draw;
            while (draw.size() < 3) {
                const int k = pick(rng);
                if (std::find(draw.begin(), draw.end(), k) == draw.end()) draw.push_back(k);
            }
            Eigen::Matrix4d candidate;
            if (!tsaiLenz(motions, draw, candidate)) continue;
            anySolved = true;
            double error = 0;
            std::vector<int> inliers = inliersOf(motions, candidate, options.inlierThreshold, &error);
            if (inliers.size() > bestInliers.size() || (inliers.size() == bestInliers.size() && error < bestError)) {
                bestInliers = std::move(inliers);
                bestError = error;
                const double share = double(bestInliers.size()) / double(motions.size());
                const double cleanDraw = share * share * share;
                if (cleanDraw >= 1.0) break;
                const double draws = std::ceil(std::log(1.0 - kRansacConfidence) / std::log(1.0 - cleanDraw));
                if (draws < double(needed)) needed = std::max(iteration + 1, long(draws));
            }
        }
        if (!anySolved) {
            reason = "the pose pairs turn about parallel axes only: the calibration is not determined";
            return false;
        }
        if (bestInliers.size() < 3 || !tsaiLenz(motions, bestInliers, x)) {
            reason = fmt::format("RANSAC found no 3 pose pairs that agree within the inlier threshold {}",
                                 options.inlierThreshold);
            return false;
        }
        // One more round on the consensus of the solution from all inliers.
        std::vector<int> inliers = inliersOf(motions, x, options.inlierThreshold);
        Eigen::Matrix4d again;
        if (inliers.size() >= 3 && tsaiLenz(motions, inliers, again)) x = again;
    } else if (!tsaiLenz(motions, all, x)) {
        reason = "the pose pairs turn about parallel axes only: the calibration is not determined";
        return false;
    }

    Eigen::Matrix4d y = fixedToBase(samples, kept, x, options.inlierThreshold);
    if (options.refine) {
        std::vector<int> use;
        for (int i : kept)
            if (sampleError(samples[size_t(i)], x, y) <= options.inlierThreshold) use.push_back(i);
        if (use.size() >= 3 && !refine(samples, use, options.inlierThreshold, x, y)) {
            reason = "the non-linear refinement failed";
            return false;
        }
    }
    if (!x.allFinite() || !y.allFinite()) {
        reason = "the solution is not finite";
        return false;
    }
    result.handFromMoving = rigid(projectToRotation(x.topLeftCorner<3, 3>()), x.topRightCorner<3, 1>());
    result.baseFromFixed = rigid(projectToRotation(y.topLeftCorner<3, 3>()), y.topRightCorner<3, 1>());
    result.keptSamples = kept;
    result.usedPairs = int(motions.size());
    result.inlierPairs = int(inliersOf(motions, result.handFromMoving, options.inlierThreshold).size());
    return true;
}

}  // namespace Tervalon::HandEyeSolver
