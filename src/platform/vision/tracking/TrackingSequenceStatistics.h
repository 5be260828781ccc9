#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include <Eigen/Core>
#include <fmt/format.h>

namespace Tervalon {

/// Summary statistics of the errors of a tracking-sequence comparison, for a scalar error
/// (T = double) or a pair of errors (T = Eigen::Vector2d: rotation error, translation error).
/// Every statistic of a pair is taken component by component.
template <class T>
struct TrackingSequenceStatistics {
    static constexpr bool isScalar = std::is_arithmetic_v<T>;

    T mean = zero();
    T rmse = zero();
    T median = zero();
    T std = zero();
    T min = zero();
    T max = zero();

    static T zero() {
        if constexpr (isScalar) return T(0);
        else return T::Zero();
    }

    /// Statistics of a list of errors; `std` is the population standard deviation and the
    /// median of an even count the mean of the two middle values. An empty list gives NaN
    /// everywhere: no errors is not the same as zero error.
    static TrackingSequenceStatistics fromSamples(const std::vector<T>& samples) {
        TrackingSequenceStatistics s;
        if constexpr (isScalar) {
            if (samples.empty()) {
                const double nan = std::numeric_limits<double>::quiet_NaN();
                s.mean = s.rmse = s.median = s.std = s.min = s.max = nan;
                return s;
            }
            std::vector<double> sorted(samples.begin(), samples.end());
            std::sort(sorted.begin(), sorted.end());
            const size_t n = sorted.size();
            double sum = 0.0, sumSquares = 0.0;
            for (double v : sorted) {
                sum += v;
                sumSquares += v * v;
            }
            s.mean = sum / double(n);
            s.rmse = std::sqrt(sumSquares / double(n));
            s.median = n % 2 ? sorted[n / 2] : 0.5 * (sorted[n / 2 - 1] + sorted[n / 2]);
            double variance = 0.0;
            for (double v : sorted) variance += (v - s.mean) * (v - s.mean);
            s.std = std::sqrt(variance / double(n));
            s.min = sorted.front();
            s.max = sorted.back();
        } else {
            for (Eigen::Index c = 0; c < T::RowsAtCompileTime; ++c) {
                std::vector<double> component;
                component.reserve(samples.size());
                for (const T& v : samples) component.push_back(v[c]);
                const auto scalar = TrackingSequenceStatistics<double>::fromSamples(component);
                s.mean[c] = scalar.mean;
                s.rmse[c] = scalar.rmse;
                s.median[c] = scalar.median;
                s.std[c] = scalar.std;
                s.min[c] = scalar.min;
                s.max[c] = scalar.max;
            }
        }
        return s;
    }

    /// Member-wise sum and difference (for accumulating and comparing results).
    TrackingSequenceStatistics operator+(const TrackingSequenceStatistics& other) const {
        return {mean + other.mean, rmse + other.rmse, median + other.median,
                std + other.std,   min + other.min,   max + other.max};
    }
    TrackingSequenceStatistics operator-(const TrackingSequenceStatistics& other) const {
        return {mean - other.mean, rmse - other.rmse, median - other.median,
                std - other.std,   min - other.min,   max - other.max};
    }

    /// Smaller error first: compares rmse, then mean, median, max, min and std, each
    /// component by component for pairs (rotation before translation). A strict weak order
    /// for finite values.
    bool operator<(const TrackingSequenceStatistics& other) const {
        const T* const mine[] = {&rmse, &mean, &median, &max, &min, &std};
        const T* const theirs[] = {&other.rmse, &other.mean, &other.median, &other.max, &other.min, &other.std};
        for (size_t i = 0; i < 6; ++i) {
            for (Eigen::Index c = 0; c < components(); ++c) {
                const double a = component(*mine[i], c), b = component(*theirs[i], c);
                if (a < b) return true;
                if (b < a) return false;
            }
        }
        return false;
    }

    /// Member-wise absolute values (of a difference, for instance).
    TrackingSequenceStatistics absVal() const {
        return {absolute(mean), absolute(rmse), absolute(median), absolute(std), absolute(min), absolute(max)};
    }

    /// "mean: 1, rmse: 2, median: 3, std: 4, min: 5, max: 6", pairs as "[rotation, translation]".
    std::string toString() const {
        return fmt::format("mean: {}, rmse: {}, median: {}, std: {}, min: {}, max: {}", text(mean), text(rmse),
                           text(median), text(std), text(min), text(max));
    }

private:
    static Eigen::Index components() {
        if constexpr (isScalar) return 1;
        else return T::RowsAtCompileTime;
    }
    static double component(const T& value, Eigen::Index c) {
        if constexpr (isScalar) return double(value);
        else return value[c];
    }
    static T absolute(const T& value) {
        if constexpr (isScalar) return std::abs(value);
        else return value.cwiseAbs();
    }
    static std::string text(const T& value) {
        if constexpr (isScalar) {
            return fmt::format("{}", value);
        } else {
            std::string out = "[";
            for (Eigen::Index c = 0; c < T::RowsAtCompileTime; ++c)
                out += fmt::format(c ? ", {}" : "{}", value[c]);
            return out + "]";
        }
    }
};

}  // namespace Tervalon
