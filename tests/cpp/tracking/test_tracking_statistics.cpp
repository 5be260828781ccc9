/*
 * Tests TrackingSequenceStatistics for scalar and for two-component samples. fromSamples
 * summarises each component on its own into mean, rmse, median, population std, min and max.
 * Aggregate initialisation takes the members in that order, which the arithmetic, ordering and
 * text tests rely on. Beyond that the tests check member-wise sums, differences and absolute
 * values, the ordering used to rank results, and the text form.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "platform/vision/tracking/TrackingSequenceStatistics.h"

namespace Tervalon {
namespace {

using Scalar = TrackingSequenceStatistics<double>;
using Pair = TrackingSequenceStatistics<Eigen::Vector2d>;

TEST(TrackingSequenceStatistics, FromSamplesAgainstHandComputedValues) {
    // 1, 2, 4, 9: mean 4, rmse sqrt(102/4), median 3, population std sqrt(9.5), min 1, max 9.
    const Scalar s = Scalar::fromSamples({4.0, 9.0, 1.0, 2.0});
    EXPECT_DOUBLE_EQ(s.mean, 4.0);
    EXPECT_DOUBLE_EQ(s.rmse, std::sqrt(102.0 / 4.0));
    EXPECT_DOUBLE_EQ(s.median, 3.0);
    EXPECT_DOUBLE_EQ(s.std, std::sqrt(9.5));
    EXPECT_DOUBLE_EQ(s.min, 1.0);
    EXPECT_DOUBLE_EQ(s.max, 9.0);
    // An odd count takes the middle sample of the sorted three (1, 3, 5).
    EXPECT_DOUBLE_EQ(Scalar::fromSamples({5.0, 1.0, 3.0}).median, 3.0);

    const Pair p = Pair::fromSamples({{0.1, 4.0}, {0.3, 9.0}, {0.2, 1.0}, {0.2, 2.0}});
    // Component 0 is 0.1, 0.3, 0.2, 0.2, whose mean 0.8 / 4 is not exact in floating point, hence
    // a tolerance.
    EXPECT_NEAR(p.mean[0], 0.2, 1e-15);
    EXPECT_DOUBLE_EQ(p.mean[1], 4.0);
    EXPECT_DOUBLE_EQ(p.median[1], 3.0);
    EXPECT_DOUBLE_EQ(p.max[0], 0.3);
    EXPECT_DOUBLE_EQ(p.min[1], 1.0);

    // No samples gives NaN summaries, not zeros.
    const Scalar empty = Scalar::fromSamples({});
    EXPECT_TRUE(std::isnan(empty.mean) && std::isnan(empty.rmse) && std::isnan(empty.max));
}

TEST(TrackingSequenceStatistics, ArithmeticIsMemberWise) {
    const Scalar a{1, 2, 3, 4, 5, 6};
    const Scalar b{10, 20, 30, 40, 50, 60};
    const Scalar sum = a + b;
    const Scalar difference = a - b;
    EXPECT_EQ(sum.mean, 11);
    EXPECT_EQ(sum.max, 66);
    // Member by member: std 4 - 40 = -36; the absolute value then gives mean |1 - 10| = 9 and min
    // |5 - 50| = 45.
    EXPECT_EQ(difference.std, -36);
    const Scalar absolute = difference.absVal();
    EXPECT_EQ(absolute.mean, 9);
    EXPECT_EQ(absolute.min, 45);

    const Pair p{{1, -2}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {-3, 4}};
    EXPECT_EQ((p + p).mean, Eigen::Vector2d(2, -4));
    EXPECT_EQ(p.absVal().mean, Eigen::Vector2d(1, 2));
    EXPECT_EQ(p.absVal().max, Eigen::Vector2d(3, 4));
}

TEST(TrackingSequenceStatistics, OrderPutsSmallerErrorFirst) {
    const Scalar better{5, 1, 0, 0, 0, 0};
    const Scalar worse{0, 2, 0, 0, 0, 0};
    // Rmse 1 against 2 ranks `better` first, whatever its mean of 5; the comparison is strict, so
    // a value never precedes itself.
    EXPECT_TRUE(better < worse);  // rmse decides before mean
    EXPECT_FALSE(worse < better);
    EXPECT_FALSE(better < better);
    const Scalar tie{4, 1, 0, 0, 0, 0};
    EXPECT_TRUE(tie < better);  // equal rmse: mean decides

    const Pair rotationBetter{{0, 0}, {0.1, 9}, {0, 0}, {0, 0}, {0, 0}, {0, 0}};
    const Pair rotationWorse{{0, 0}, {0.2, 1}, {0, 0}, {0, 0}, {0, 0}, {0, 0}};
    // Component 0 of rmse (0.1 against 0.2) decides, although component 1 is 9 against 1.
    EXPECT_TRUE(rotationBetter < rotationWorse);
    EXPECT_FALSE(rotationWorse < rotationBetter);
}

TEST(TrackingSequenceStatistics, Text) {
    EXPECT_EQ((Scalar{1, 2.5, 3, 4, 5, 6}.toString()), "mean: 1, rmse: 2.5, median: 3, std: 4, min: 5, max: 6");
    EXPECT_EQ((Pair{{0.1, 2}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {1, -1}}.toString()),
              "mean: [0.1, 2], rmse: [0, 0], median: [0, 0], std: [0, 0], min: [0, 0], max: [1, -1]");
    // A default-built value holds zeros, and whole numbers print without a decimal point.
    EXPECT_EQ(Scalar{}.toString(), "mean: 0, rmse: 0, median: 0, std: 0, min: 0, max: 0");
}

}  // namespace
}  // namespace Tervalon
