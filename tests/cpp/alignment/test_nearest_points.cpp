#include "platform/vision/alignment/NearestPoints.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

namespace Tervalon::Registration {
namespace {

/// Index of the nearest point by brute force, and its squared distance.
std::pair<int, double> bruteForce(const std::vector<Eigen::Vector3d>& points, const Eigen::Vector3d& query) {
    std::pair<int, double> best{-1, std::numeric_limits<double>::infinity()};
    for (size_t i = 0; i < points.size(); ++i) {
        const double d = (points[i] - query).squaredNorm();
        if (d < best.second) best = {static_cast<int>(i), d};
    }
    return best;
}

struct Case {
    const char* name;
    int count;
    bool flat;        // every point with z = 0 (a plane: no spread along one axis)
    int duplicates;   // each point repeated this many times
};

TEST(NearestPoints, FindsTheNearestPointWithAndWithoutAGuess) {
    for (const Case& c : {Case{"scattered", 5000, false, 1}, Case{"plane", 3000, true, 1},
                          Case{"repeated points", 500, false, 4}, Case{"fewer than a leaf", 5, false, 1}}) {
        SCOPED_TRACE(c.name);
        std::mt19937 random(7);
        std::uniform_real_distribution<double> uniform(-50.0, 50.0);
        std::vector<Eigen::Vector3d> points;
        for (int i = 0; i < c.count; ++i) {
            const Eigen::Vector3d p(uniform(random), uniform(random), c.flat ? 0.0 : uniform(random));
            for (int k = 0; k < c.duplicates; ++k) points.push_back(p);
        }
        const NearestPoints tree(points);
        for (int q = 0; q < 300; ++q) {
            const Eigen::Vector3d query(uniform(random), uniform(random), uniform(random) * 0.2);
            const auto [index, squared] = bruteForce(points, query);
            // No guess, a far guess and the true answer as the guess: the distance is exact each time.
            for (const int guess : {-1, static_cast<int>(q * 7919 % points.size()), index}) {
                double found = -1.0;
                const int j = tree.nearest(query, guess, found);
                ASSERT_GE(j, 0);
                EXPECT_EQ(found, squared);
                EXPECT_EQ((points[j] - query).squaredNorm(), squared);
            }
        }
    }
}

TEST(NearestPoints, QueriesNearTheirGuessAsInAConvergingLoop) {
    // A lattice: queries between points are equally near several, and the guess must win such
    // ties; queries next to a point must find it even when the guess is a neighbour.
    std::vector<Eigen::Vector3d> lattice;
    for (int x = 0; x < 20; ++x)
        for (int y = 0; y < 20; ++y)
            for (int z = 0; z < 10; ++z) lattice.emplace_back(x, y, z);
    const NearestPoints tree(lattice);
    std::mt19937 random(11);
    std::uniform_real_distribution<double> jitter(-0.2, 0.2);
    const auto at = [](int x, int y, int z) { return (x * 20 + y) * 10 + z; };
    for (int x = 1; x < 18; ++x) {
        for (int y = 1; y < 18; ++y) {
            for (int z = 1; z < 8; ++z) {
                const int point = at(x, y, z);
                const Eigen::Vector3d midway = lattice[point] + Eigen::Vector3d(0.5, 0.0, 0.0);
                double squared = -1.0;
                for (const int tied : {point, at(x + 1, y, z)}) {
                    EXPECT_EQ(tree.nearest(midway, tied, squared), tied);
                    EXPECT_EQ(squared, 0.25);
                }
                const Eigen::Vector3d near = lattice[point] + Eigen::Vector3d(jitter(random), jitter(random), jitter(random));
                for (const int guess : {point, at(x + 1, y, z), at(x, y - 1, z + 1)}) {
                    EXPECT_EQ(tree.nearest(near, guess, squared), point);
                    EXPECT_EQ(squared, (lattice[point] - near).squaredNorm());
                }
            }
        }
    }
}

TEST(NearestPoints, AllPointsInOnePlaceAndNoPoints) {
    const std::vector<Eigen::Vector3d> same(100, Eigen::Vector3d(1.0, 2.0, 3.0));
    double squared = -1.0;
    const int j = NearestPoints(same).nearest(Eigen::Vector3d(1.0, 2.0, 4.0), -1, squared);
    EXPECT_TRUE(j >= 0 && j < 100);
    EXPECT_EQ(squared, 1.0);
    EXPECT_EQ(NearestPoints(std::vector<Eigen::Vector3d>{}).nearest(Eigen::Vector3d::Zero(), 3, squared), -1);
}

}  // namespace
}  // namespace Tervalon::Registration
