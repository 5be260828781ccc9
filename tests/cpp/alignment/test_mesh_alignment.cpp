/*
 * Tests MeshAlignmentAlgorithm by giving a source cloud or mesh a known world matrix while its
 * target holds the same points, then checking that alignment brings that matrix back to the
 * identity or the reference pose. Pairs are built from the SurfaceSamples shapes or from the local
 * terrain generator. alignPair wraps the usual compute call. Further tests cover the inlier RMS
 * helper, projective ICP, non-finite points, chains of inputs, manual correspondences,
 * reproducible global methods, refused inputs and settings, and agreement with Open3D's own
 * evaluation.
 */
#include "alignment/SurfaceSamples.h"

#include "platform/data/DataList.h"
#include "platform/data/Mesh.h"
#include "platform/data/PointCloud.h"
#include "platform/data/TrackingSequence.h"
#include "platform/vision/alignment/MeshAlignmentAlgorithm.h"
#include "platform/vision/alignment/RigidRegistration.h"

#include <open3d/geometry/PointCloud.h>
#include <open3d/pipelines/registration/Registration.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <utility>
#include <vector>

using namespace Tervalon;
using namespace Tervalon::TestSurfaces;
using Icp = MeshAlignmentAlgorithm::ICPAlgorithm;

namespace {

/// The source starts at `start`; aligned, its world matrix must come back to the identity
/// (source and target hold the same points).
struct AlignmentCase {
    Icp method;
    // This matrix is written to the source's world matrix before alignment.
    Eigen::Matrix4d start;
};

// The result is T(centre + shift) * R * T(-centre), so the point at centre moves only by shift. An
// 8-degree turn about the origin would carry a surface 400 mm away by about 56 mm.
Eigen::Matrix4d aboutCentre(const Eigen::Vector3d& centre, const Eigen::Vector3d& axis, double degrees,
                            const Eigen::Vector3d& shift) {
    const Eigen::Matrix4d rotation = pose(axis, degrees, Eigen::Vector3d::Zero());
    return pose(Eigen::Vector3d::UnitX(), 0.0, centre + shift) * rotation *
           pose(Eigen::Vector3d::UnitX(), 0.0, -centre);
}

Eigen::Vector3d translationOf(const Eigen::Matrix4d& m) { return m.block(0, 3, 3, 1); }

// Alignment writes the found pose into source's world matrix; the returned status tells whether it
// worked.
int alignPair(Data& source, Data& target, Icp method, double maxDistance = 30.0) {
    MeshAlignmentAlgorithm algorithm(DataList{&source, &target});
    algorithm.setIcpAlgorithm(method);
    algorithm.setMaxICPIterations(200);
    algorithm.setMaxCorrespondenceDistance(maxDistance);
    algorithm.compute();
    return algorithm.status();
}

}  // namespace

TEST(MeshAlignmentAlgorithm, EveryMethodRecoversTheTransform) {
    // Local methods start 8 degrees off; the global methods start from a 70-degree turn and a
    // translation of tens of mm.
    const Eigen::Matrix4d eight = pose(Eigen::Vector3d(1, 2, 3), 8.0, Eigen::Vector3d(3, -2, 1));
    const Eigen::Matrix4d seventy = pose(Eigen::Vector3d(1, -2, 0.5), 70.0, Eigen::Vector3d(30, -20, 10));
    const AlignmentCase cases[] = {
        {Icp::POINT_TO_POINT_ICP, eight},
        {Icp::POINT_TO_PLANE_ICP, eight},
        {Icp::GENERALIZED_ICP, eight},
        {Icp::RANSAC_GLOBAL_REGISTRATION, seventy},
        {Icp::FAST_GLOBAL_REGISTRATION, seventy},
    };
    const PointCloud target = compoundCloud();
    for (const AlignmentCase& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.method));
        PointCloud source = compoundCloud();
        // The target is copied per case so that its world matrix can be checked afterwards as
        // never changed.
        PointCloud reference = target;
        source.setMatrixToWorld(c.start);
        ASSERT_EQ(alignPair(source, reference, c.method), Algorithm::Success);
        EXPECT_LT(rotationDegrees(source.matrixToWorld(), Eigen::Matrix4d::Identity()), 0.05);
        EXPECT_LT(translationOf(source.matrixToWorld()).norm(), 0.05);
        EXPECT_EQ(reference.matrixToWorld(), Eigen::Matrix4d::Identity()) << "the reference never moves";
    }
}

TEST(MeshAlignmentAlgorithm, ErrorsCountOnlyThePairsWithinTheCorrespondenceDistance) {
    // Target points on the x axis; the source points lie 0.5, 1, 4 and 20 above them once
    // moved up by 1 (the transform applies to the source).
    open3d::geometry::PointCloud target, source;
    for (double x : {0.0, 100.0, 200.0, 300.0}) target.points_.emplace_back(x, 0.0, 0.0);
    for (const auto& [x, z] : {std::pair{0.0, -0.5}, {100.0, 0.0}, {200.0, 3.0}, {300.0, 19.0}})
        source.points_.emplace_back(x, 0.0, z);
    const Eigen::Matrix4d up = pose(Eigen::Vector3d::UnitX(), 0.0, Eigen::Vector3d(0.0, 0.0, 1.0));
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double maxDistance;
        double rms;
    };
    // After the shift up by 1, the pair distances are 0.5, 1, 4 and 20. At 10, three pairs count.
    // At 4, the pair at exactly 4 drops out, so the bound is strict; at 4.0001 it counts again. At
    // 0.5 and 0.1, no pair is left and the result is infinity.
    for (const Case& c : {Case{10.0, std::sqrt((0.25 + 1.0 + 16.0) / 3.0)}, Case{4.0, std::sqrt((0.25 + 1.0) / 2.0)},
                          Case{4.0001, std::sqrt((0.25 + 1.0 + 16.0) / 3.0)}, Case{0.5, inf}, Case{0.1, inf}}) {
        SCOPED_TRACE(c.maxDistance);
        EXPECT_DOUBLE_EQ(Registration::inlierRms(source, target, up, c.maxDistance), c.rms);
    }
    // An empty source gives -1, which is distinct from the infinity returned when no pair lies
    // close enough.
    EXPECT_EQ(Registration::inlierRms(open3d::geometry::PointCloud(), target, up, 10.0), -1.0);
}

TEST(MeshAlignmentAlgorithm, ProjectiveIcpMatchesThroughTheTargetsCamera) {
    const PointCloud surface = depthSurface(Eigen::Matrix4d::Identity());
    Eigen::Vector3d centre = Eigen::Vector3d::Zero();
    for (const auto& p : surface.points()) centre += p;
    // The centroid makes the rotation turn the surface in place rather than about the camera
    // origin.
    centre /= surface.size();
    PointCloud source = surface, target = surface;
    source.setMatrixToWorld(aboutCentre(centre, Eigen::Vector3d(1, 2, 3), 8.0, Eigen::Vector3d(3, -2, 1)));
    // This uses a wider correspondence distance, 60, than alignPair's default of 30.
    ASSERT_EQ(alignPair(source, target, Icp::PROJECTIVE_POINT_TO_PLANE_ICP, 60.0), Algorithm::Success);
    EXPECT_LT(rotationDegrees(source.matrixToWorld(), Eigen::Matrix4d::Identity()), 0.05);
    EXPECT_LT(translationOf(source.matrixToWorld()).norm(), 0.05);

    // A sparse target has no camera to project through: refused, nothing moves.
    PointCloud sparse(surface.points(), {}, {}, 0, 0, "");
    // A fresh 3-degree offset shows that a refused run leaves the source exactly where it was put.
    const Eigen::Matrix4d start = source.matrixToWorld() * pose(Eigen::Vector3d::UnitZ(), 3.0, Eigen::Vector3d::Zero());
    source.setMatrixToWorld(start);
    EXPECT_EQ(alignPair(source, sparse, Icp::PROJECTIVE_POINT_TO_PLANE_ICP, 60.0), Algorithm::InvalidInput);
    EXPECT_EQ(source.matrixToWorld(), start);
}

TEST(MeshAlignmentAlgorithm, NonFinitePointsDoNotDisturbTheResult) {
    PointCloud source = compoundCloud(), target = compoundCloud();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    target.points()[5] = Eigen::Vector3d(nan, 0.0, 0.0);
    target.normals()[9] = Eigen::Vector3d(nan, nan, nan);
    // One bad point and one bad normal in the target, and one infinite source point, must not stop
    // convergence.
    source.points()[11] = Eigen::Vector3d(0.0, std::numeric_limits<double>::infinity(), 0.0);
    source.setMatrixToWorld(pose(Eigen::Vector3d(0, 1, 1), 6.0, Eigen::Vector3d(1, 2, -1)));
    MeshAlignmentAlgorithm algorithm(DataList{&source, &target});
    algorithm.setMaxICPIterations(200);
    algorithm.compute();
    ASSERT_EQ(algorithm.status(), Algorithm::Success);
    EXPECT_LT(rotationDegrees(source.matrixToWorld(), Eigen::Matrix4d::Identity()), 0.01);
    // Two inputs form one pair, hence exactly one before/after entry.
    const auto rms = algorithm.rmsErrorsBeforeAndAfterAlignment();
    ASSERT_EQ(rms.size(), 1u);
    // Over all source points: the one whose partner is NaN is a sample spacing from the rest.
    EXPECT_GT(rms[0].first, 1.0);
    EXPECT_LT(rms[0].second, 0.1);
}

TEST(MeshAlignmentAlgorithm, ChainAlignsEachInputToTheNextAndMovesOnlyOnSuccess) {
    // A mesh takes part through its vertices: three copies of the compound, the last the reference.
    std::vector<Eigen::Vector3d> points, normals;
    compound(1500, points, normals);
    std::vector<Eigen::Vector3i> faces;
    // Faces join consecutive vertex triples; only their existence matters, since the vertices
    // carry the points.
    for (int i = 0; i + 2 < static_cast<int>(points.size()); i += 3) faces.emplace_back(i, i + 1, i + 2);
    Mesh first(points, faces, "first");
    first.setVertexNormals(normals);
    PointCloud second(points, normals, {}, 0, 0, "second"), third(points, normals, {}, 0, 0, "third");
    first.setMatrixToWorld(pose(Eigen::Vector3d(0, 0, 1), 5.0, Eigen::Vector3d(0, 2, 0)));
    second.setMatrixToWorld(pose(Eigen::Vector3d(1, 0, 0), -6.0, Eigen::Vector3d(1, 0, 0)));
    third.setMatrixToWorld(pose(Eigen::Vector3d(0, 1, 0), 3.0, Eigen::Vector3d(0, 0, 2)));
    const Eigen::Matrix4d reference = third.matrixToWorld();

    // Each input is aligned to the next and the last stays fixed. Because all hold the same
    // points, first and second both end at third's pose.
    MeshAlignmentAlgorithm algorithm(DataList{&first, &second, &third});
    algorithm.setMaxICPIterations(200);
    algorithm.compute();
    ASSERT_EQ(algorithm.status(), Algorithm::Success);
    EXPECT_TRUE(second.matrixToWorld().isApprox(reference, 1e-6));
    EXPECT_TRUE(first.matrixToWorld().isApprox(reference, 1e-6));
    // Three inputs give two pairs and two RMS entries.
    EXPECT_EQ(algorithm.rmsErrorsBeforeAndAfterAlignment().size(), 2u);

    // The first pair cannot be matched within 0.001 mm, after the second pair succeeded:
    // the run fails and no input moves.
    const Eigen::Matrix4d firstStart = pose(Eigen::Vector3d(0, 0, 1), 4.0, Eigen::Vector3d::Zero());
    first.setMatrixToWorld(firstStart);
    second.setMatrixToWorld(reference);
    // A 0.001 mm distance cannot match the first pair, which starts 4 degrees off, while the
    // second pair already sits on the reference.
    algorithm.setMaxCorrespondenceDistance(1e-3);
    algorithm.compute();
    EXPECT_EQ(algorithm.status(), Algorithm::Error);
    EXPECT_EQ(first.matrixToWorld(), firstStart);
    EXPECT_EQ(second.matrixToWorld(), reference);
    // The failed run clears the RMS list rather than keeping the entries of the earlier run.
    EXPECT_TRUE(algorithm.rmsErrorsBeforeAndAfterAlignment().empty());
}

TEST(MeshAlignmentAlgorithm, ManualCorrespondencesGiveTheClosedFormFit) {
    PointCloud source = compoundCloud(60), target = compoundCloud(60);
    const Eigen::Matrix4d start = pose(Eigen::Vector3d(2, -1, 1), 40.0, Eigen::Vector3d(10, 0, -5));
    source.setMatrixToWorld(start);
    // The same four non-collinear local points are used on both sides, since both clouds are
    // identical in local coordinates; the closed-form fit therefore lands at the identity.
    const std::vector<Eigen::Vector3d> picked = {{40, 0, 0}, {0, 25, 0}, {0, 0, 15}, {-40, -25, 15}};
    MeshAlignmentAlgorithm algorithm(DataList{&source, &target});
    algorithm.setIcpAlgorithm(Icp::MANUAL_CORRESPONDENCES);
    algorithm.setPointCorrespondences({picked, picked});
    algorithm.compute();
    ASSERT_EQ(algorithm.status(), Algorithm::Success);
    EXPECT_TRUE(source.matrixToWorld().isApprox(Eigen::Matrix4d::Identity(), 1e-9));
    EXPECT_LT(algorithm.rmsErrorsBeforeAndAfterAlignment()[0].second, 1e-9);

    struct Refused {
        std::vector<std::vector<Eigen::Vector3d>> correspondences;
        const char* why;
    };
    // Collinear points leave a rotation about their line undetermined.
    const std::vector<Eigen::Vector3d> line = {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {5, 5, 5}};
    const Refused refused[] = {
        {{picked}, "one list for two inputs"},
        {{picked, {picked.begin(), picked.begin() + 3}}, "lists of different lengths"},
        {{{picked.begin(), picked.begin() + 2}, {picked.begin(), picked.begin() + 2}}, "two pairs"},
        {{line, line}, "points on a line"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.why);
        // The start is restored per case so the unchanged-matrix check means something for every
        // entry.
        source.setMatrixToWorld(start);
        algorithm.setPointCorrespondences(r.correspondences);
        algorithm.compute();
        EXPECT_EQ(algorithm.status(), Algorithm::InvalidInput);
        EXPECT_EQ(source.matrixToWorld(), start);
    }
}

TEST(MeshAlignmentAlgorithm, GlobalRegistrationIsReproducible) {
    const Eigen::Matrix4d start = pose(Eigen::Vector3d(1, -2, 0.5), 70.0, Eigen::Vector3d(30, -20, 10));
    for (const Icp method : {Icp::RANSAC_GLOBAL_REGISTRATION, Icp::FAST_GLOBAL_REGISTRATION}) {
        SCOPED_TRACE(static_cast<int>(method));
        Eigen::Matrix4d results[2];
        for (Eigen::Matrix4d& result : results) {
            PointCloud source = compoundCloud(), target = compoundCloud();
            source.setMatrixToWorld(start);
            MeshAlignmentAlgorithm algorithm(DataList{&source, &target});
            algorithm.setIcpAlgorithm(method);
            // One iteration keeps any refinement short, so the comparison rests mostly on the
            // seeded global step.
            algorithm.setMaxICPIterations(1);
            algorithm.compute();
            ASSERT_EQ(algorithm.status(), Algorithm::Success);
            result = source.matrixToWorld();
        }
        // The draws are seeded, so the runs find the same pose; Open3D sums its normal
        // equations on several threads in whatever order they finish, which can change the
        // last bits of the refined pose from run to run.
        EXPECT_LT((results[0] - results[1]).cwiseAbs().maxCoeff(), 1e-12) << results[0] << "\n\n" << results[1];
    }
}

TEST(MeshAlignmentAlgorithm, RefusesWhatItCannotAlign) {
    // A default-constructed cloud holds no points.
    PointCloud cloud = compoundCloud(60), empty;
    TrackingSequence sequence;
    // Refused inputs are a single input, a null entry, an empty cloud and a non-geometric
    // TrackingSequence; the same cloud twice is accepted.
    EXPECT_FALSE(MeshAlignmentAlgorithm::createCompatible(DataList{&cloud}, nullptr));
    EXPECT_FALSE(MeshAlignmentAlgorithm::createCompatible(DataList{&cloud, nullptr}, nullptr));
    EXPECT_FALSE(MeshAlignmentAlgorithm::createCompatible(DataList{&cloud, &empty}, nullptr));
    EXPECT_FALSE(MeshAlignmentAlgorithm::createCompatible(DataList{&cloud, &sequence}, nullptr));
    EXPECT_TRUE(MeshAlignmentAlgorithm::createCompatible(DataList{&cloud, &cloud}, nullptr));

    struct Setting {
        void (*apply)(MeshAlignmentAlgorithm&);
        const char* what;
    };
    const Setting settings[] = {
        {[](MeshAlignmentAlgorithm& a) { a.setMaxICPIterations(0); }, "no iterations"},
        {[](MeshAlignmentAlgorithm& a) { a.setMaxCorrespondenceDistance(-1.0); }, "negative distance"},
        {[](MeshAlignmentAlgorithm& a) { a.setMaxCorrespondenceDistance(std::nan("")); }, "NaN distance"},
        {[](MeshAlignmentAlgorithm& a) { a.setMaxCorrespondenceAngle(std::nan("")); }, "NaN angle"},
        {[](MeshAlignmentAlgorithm& a) { a.setVoxelSize(-1.0); }, "negative voxel"},
        {[](MeshAlignmentAlgorithm& a) { a.setIcpAlgorithm(static_cast<Icp>(7)); }, "unknown method"},
    };
    for (const Setting& s : settings) {
        SCOPED_TRACE(s.what);
        // Aligning a copy leaves cloud itself unmoved for the next case.
        PointCloud other = cloud;
        MeshAlignmentAlgorithm algorithm(DataList{&other, &cloud});
        s.apply(algorithm);
        algorithm.compute();
        // Each invalid setting alone must turn an otherwise valid run into InvalidInput.
        EXPECT_EQ(algorithm.status(), Algorithm::InvalidInput);
    }
}

namespace {

/// A terrain of bumps of different sizes on a gentle wave, as a stereo camera above it sees
/// it: points sampled at random where `low` <= x < `high` (so that two samples overlap where
/// their spans do), with normals turned up towards the camera. No motion maps it onto itself.
PointCloud terrain(double low, double high, int count, unsigned seed) {
    struct Bump {
        double x, y, radius, height;
    };
    static const Bump bumps[] = {{-60, 20, 12, 15}, {-35, -25, 9, 10}, {-5, 10, 15, -12}, {15, -30, 7, 8},
                                 {30, 25, 11, 14},  {60, -10, 14, 18}, {-70, -35, 8, 9},  {50, 35, 6, -7},
                                 {0, -5, 5, 6},     {-25, 35, 10, 8}};
    // The height and its gradient at (x, y).
    auto surface = [](double x, double y) {
        // This is the base wave 5 sin(x/19) cos(y/23) together with its x and y derivatives,
        // packed as (height, d/dx, d/dy).
        Eigen::Vector3d h(5.0 * std::sin(x / 19.0) * std::cos(y / 23.0), 5.0 / 19.0 * std::cos(x / 19.0) * std::cos(y / 23.0),
                          -5.0 / 23.0 * std::sin(x / 19.0) * std::sin(y / 23.0));
        for (const Bump& b : bumps) {
            const double dx = x - b.x, dy = y - b.y, r2 = b.radius * b.radius;
            // Each Gaussian bump adds e to the height and -e*dx/r2, -e*dy/r2 to the gradient; a
            // negative height makes a dip.
            const double e = b.height * std::exp(-(dx * dx + dy * dy) / (2.0 * r2));
            h += Eigen::Vector3d(e, -e * dx / r2, -e * dy / r2);
        }
        return h;
    };
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> x(low, high), y(-50.0, 50.0);
    std::vector<Eigen::Vector3d> points, normals;
    for (int i = 0; i < count; ++i) {
        const double u = x(random), v = y(random);
        const Eigen::Vector3d h = surface(u, v);
        points.emplace_back(u, v, h[0]);
        // (-dh/dx, -dh/dy, 1) is the upward surface normal, so every normal has positive z.
        normals.push_back(Eigen::Vector3d(-h[1], -h[2], 1.0).normalized());
    }
    return PointCloud(points, normals, {}, 0, 0, "terrain");
}

// Only positions are copied, so Open3D's evaluation sees the bare points and ignores the world
// matrix.
open3d::geometry::PointCloud cloudOf(const PointCloud& cloud) {
    open3d::geometry::PointCloud out;
    out.points_ = cloud.points();
    return out;
}

}  // namespace

TEST(MeshAlignmentAlgorithm, GlobalRegistrationRefinesDownToTheDistanceAskedFor) {
    // Each half covers ground the other does not: refined only at twice the feature voxel
    // (about 7 mm here), the uncovered halves held the pose 0.2 degrees off, and the error was
    // measured at that distance whatever the caller asked for.
    const PointCloud first = terrain(-80.0, 20.0, 3000, 3), second = terrain(-20.0, 80.0, 3000, 4);
    const Eigen::Matrix4d start = pose(Eigen::Vector3d(1, 2, 3), 20.0, Eigen::Vector3d(40, -25, 30));
    namespace reg = open3d::pipelines::registration;
    const open3d::geometry::PointCloud from = cloudOf(first), to = cloudOf(second);
    for (const Icp method : {Icp::RANSAC_GLOBAL_REGISTRATION, Icp::FAST_GLOBAL_REGISTRATION})
        for (const double distance : {0.5, 2.0, 30.0}) {
            SCOPED_TRACE(fmt::format("method {}, distance {}", static_cast<int>(method), distance));
            PointCloud source = first, target = second;
            source.setMatrixToWorld(start);
            MeshAlignmentAlgorithm algorithm(DataList{&source, &target});
            algorithm.setIcpAlgorithm(method);
            algorithm.setMaxICPIterations(100);
            algorithm.setMaxCorrespondenceDistance(distance);
            algorithm.compute();
            ASSERT_EQ(algorithm.status(), Algorithm::Success);
            // The halves lie where they were sampled: the truth is the identity.
            const Eigen::Matrix4d found = source.matrixToWorld();
            // The pose is only checked for the two small distances; at 30 mm, only the RMS
            // agreement below is tested.
            if (distance < 10.0) {
                EXPECT_LT(rotationDegrees(found, Eigen::Matrix4d::Identity()), 0.1);
                EXPECT_LT(translationOf(found).norm(), 0.1);
            }
            // Open3D's inlier RMSE at the distance asked for, at the start and at the end; it
            // says 0 where no pair lies that close, which we report as infinite.
            const auto [before, after] = algorithm.rmsErrorsBeforeAndAfterAlignment().at(0);
            const std::pair<double, Eigen::Matrix4d> measured[] = {{before, start}, {after, found}};
            for (const auto& [ours, at] : measured) {
                const auto theirs = reg::EvaluateRegistration(from, to, distance, at);
                // Zero fitness means no inlier pair within the distance, which the algorithm must
                // report as infinity.
                if (theirs.fitness_ == 0.0)
                    EXPECT_EQ(ours, std::numeric_limits<double>::infinity());
                else
                    EXPECT_NEAR(ours, theirs.inlier_rmse_, 1e-9 * theirs.inlier_rmse_);
            }
        }
}
