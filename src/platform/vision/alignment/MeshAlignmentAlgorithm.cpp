/*
 * Aligns a chain of point clouds or meshes rigidly, each input to the input after it, with the
 * last input as the fixed reference. createCompatible screens a data list, and configure,
 * configuration and configureDefaults move the parameters through one shared visitor list. run()
 * checks the inputs and parameters, then walks the pairs from the second-to-last input down to the
 * first. Each pair is aligned either by a closed-form fit of manual correspondences, or by an
 * optional global coarse pose followed by one or more ICP stages. Poses build up in a local array,
 * so each source meets a target already moved, and the inputs and m_rms change only after every
 * pair succeeded.
 */
#include "platform/vision/alignment/MeshAlignmentAlgorithm.h"
#include "platform/data/LibraryFailure.h"

#include "platform/core/Log.h"
#include "platform/core/ParameterTable.h"
#include "platform/core/Properties.h"
#include "platform/core/RigidTransform.h"
#include "platform/data/DataList.h"
#include "platform/data/Mesh.h"
#include "platform/data/PointCloud.h"
#include "platform/vision/alignment/PointCloudCalibrationAlgorithm.h"
#include "platform/vision/alignment/RigidRegistration.h"

#include <open3d/geometry/PointCloud.h>

#include <fmt/format.h>

#include <cmath>

namespace Tervalon {

namespace {

using Icp = MeshAlignmentAlgorithm::ICPAlgorithm;

// The switch has no default, so an enum value cast from an integer outside the listed set, such as
// 5 read from a configuration, falls through to the final return and is refused.
bool isKnown(Icp method) {
    switch (method) {
        case Icp::PROJECTIVE_POINT_TO_PLANE_ICP:
        case Icp::POINT_TO_POINT_ICP:
        case Icp::POINT_TO_PLANE_ICP:
        case Icp::GENERALIZED_ICP:
        case Icp::RANSAC_GLOBAL_REGISTRATION:
        case Icp::FAST_GLOBAL_REGISTRATION:
        case Icp::MANUAL_CORRESPONDENCES: return true;
    }
    return false;
}

// Only a point cloud or mesh with content counts; any other Data type, and a null pointer
// (dynamic_cast of null yields null), is refused.
bool isAlignable(const Data* data) {
    if (const auto* cloud = dynamic_cast<const PointCloud*>(data)) return !cloud->empty();
    if (const auto* mesh = dynamic_cast<const Mesh*>(data)) return !mesh->empty();
    return false;
}

}  // namespace

// The base is given the input count; the inputs are borrowed pointers, so run() checks each one
// for null again.
MeshAlignmentAlgorithm::MeshAlignmentAlgorithm(const DataList& data) : Algorithm(data.size()), m_data(data.data()) {}

MeshAlignmentAlgorithm::~MeshAlignmentAlgorithm() = default;

// With a null algorithm pointer this only answers whether the list fits; otherwise the caller
// receives a new heap object.
bool MeshAlignmentAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm) {
    if (data.size() < 2) return refuse(fmt::format("at least two inputs are needed, got {}", data.size()));
    for (int i = 0; i < data.size(); ++i)
        if (!isAlignable(data.get(i)))
            return refuse(fmt::format("input {} is neither a mesh nor a point cloud with points", i));
    if (algorithm) *algorithm = new MeshAlignmentAlgorithm(data);
    return true;
}

// One list drives both reading and writing, so a key's name and its member cannot differ between
// configure() and configuration(); Self is const for the writer.
template <class Self, class Visit>
void MeshAlignmentAlgorithm::visitParameters(Self& self, Visit&& visit) {
    visit("useGPU", self.m_useGPU);
    visit("maxICPIterations", self.m_maxICPIterations);
    visit("icpAlgorithm", self.m_icpAlgorithm);
    visit("useReciprocalCorrespondences", self.m_useReciprocalCorrespondences);
    visit("maxCorrespondenceDistance", self.m_maxCorrespondenceDistance);
    visit("maxCorrespondenceAngle", self.m_maxCorrespondenceAngle);
    visit("abortParameterTolerance", self.m_abortParameterTolerance);
    visit("overlapRatio", self.m_overlapRatio);
    visit("voxelSize", self.m_voxelSize);
}

// A null properties leaves every parameter as it was.
void MeshAlignmentAlgorithm::configure(const Properties* properties) {
    if (properties) visitParameters(*this, ParameterReader{properties});
}

void MeshAlignmentAlgorithm::configuration(Properties* properties) const {
    if (properties) visitParameters(*this, ParameterWriter{properties});
}

void MeshAlignmentAlgorithm::configureDefaults() {
    m_useGPU = false;
    m_maxICPIterations = 50;
    m_icpAlgorithm = ICPAlgorithm::POINT_TO_PLANE_ICP;
    m_useReciprocalCorrespondences = false;
    m_maxCorrespondenceDistance = 10.0;
    m_maxCorrespondenceAngle = 180.0;
    m_abortParameterTolerance = 1e-6;
    m_overlapRatio = 1.0;
    m_voxelSize = 0.0;
}

int MeshAlignmentAlgorithm::run() {
    // Cleared first, so a run that fails at any check leaves no errors from an earlier run.
    m_rms.clear();

    const int n = static_cast<int>(m_data.size());
    // Repeated here because the constructor accepts any list, not only one that createCompatible
    // approved.
    if (n < 2) return fail(IncompleteInput, fmt::format("at least two inputs are needed, got {}", n));
    for (int i = 0; i < n; ++i)
        if (!m_data[i]) return fail(IncompleteInput, fmt::format("input {} is missing", i));
    if (!isKnown(m_icpAlgorithm))
        return fail(InvalidInput, fmt::format("unknown alignment method {}", static_cast<int>(m_icpAlgorithm)));
    // The manual path uses none of the ICP parameters, so it skips their checks and instead needs
    // exactly one point list per input.
    const bool manual = m_icpAlgorithm == Icp::MANUAL_CORRESPONDENCES;
    if (!manual) {
        if (m_maxICPIterations < 1)
            return fail(InvalidInput, fmt::format("the ICP iterations must be at least 1, got {}", m_maxICPIterations));
        if (m_maxICPIterations > Registration::kMaxIcpIterations)
            return fail(InvalidInput, fmt::format("the ICP iterations must be at most {}, got {}",
                                                  Registration::kMaxIcpIterations, m_maxICPIterations));
        // The angle may be +infinity (180 or more means no test), and for the overlap ratio only
        // NaN is refused, since values outside (0, 1) leave the distance as it is.
        if (!std::isfinite(m_maxCorrespondenceDistance) || m_maxCorrespondenceDistance <= 0.0)
            return fail(InvalidInput, fmt::format("the correspondence distance must be a positive number, got {}",
                                                  m_maxCorrespondenceDistance));
        if (std::isnan(m_maxCorrespondenceAngle) || m_maxCorrespondenceAngle < 0.0)
            return fail(InvalidInput, fmt::format("the correspondence angle must be at least 0 degrees, got {}",
                                                  m_maxCorrespondenceAngle));
        if (std::isnan(m_abortParameterTolerance) || m_abortParameterTolerance < 0.0)
            return fail(InvalidInput,
                        fmt::format("the parameter tolerance must not be negative, got {}", m_abortParameterTolerance));
        if (std::isnan(m_overlapRatio)) return fail(InvalidInput, "the overlap ratio must be a number, got nan");
        if (std::isnan(m_voxelSize) || m_voxelSize < 0.0 || std::isinf(m_voxelSize))
            return fail(InvalidInput, fmt::format("the voxel size must be a finite number >= 0, got {}", m_voxelSize));
    } else if (static_cast<int>(m_correspondences.size()) != n) {
        return fail(InvalidInput, fmt::format("manual correspondences need one list of points per input: {} lists "
                                              "for {} inputs",
                                              m_correspondences.size(), n));
    }

    // Every pose is found first; the inputs move only once all of them succeeded.
    std::vector<Eigen::Matrix4d> worldFromData(n);
    // A scaled or sheared world matrix (tolerance 1e-4) is refused before any pose is computed,
    // since the fits below assume rigid poses.
    for (int i = 0; i < n; ++i) {
        worldFromData[i] = m_data[i]->matrixToWorld();
        if (!isRigidTransform(worldFromData[i], 1e-4))
            return fail(InvalidInput, fmt::format("input {} has a world matrix that is not a rigid transform", i));
    }
    // One entry per aligned input, n-1 in all, indexed by the source input.
    std::vector<std::pair<double, double>> rms(n - 1);

    Registration::IcpOptions options;
    options.maxIterations = m_maxICPIterations;
    options.maxCorrespondenceDistance = m_maxCorrespondenceDistance;
    options.maxCorrespondenceAngle = m_maxCorrespondenceAngle;
    options.reciprocal = m_useReciprocalCorrespondences;
    options.overlapRatio = m_overlapRatio;
    options.parameterTolerance = m_abortParameterTolerance;
    // Manual and both global methods fall to the default; for the global ones point-to-plane is
    // the refinement method.
    switch (m_icpAlgorithm) {
        case Icp::POINT_TO_POINT_ICP: options.method = Registration::Method::PointToPoint; break;
        case Icp::PROJECTIVE_POINT_TO_PLANE_ICP: options.method = Registration::Method::ProjectivePointToPlane; break;
        case Icp::GENERALIZED_ICP: options.method = Registration::Method::Generalized; break;
        default: options.method = Registration::Method::PointToPlane; break;
    }

    std::string reason;
    try {
        // Going backwards means each target was already placed: with n = 3, input 1 is aligned to
        // input 2 first, then input 0 to input 1 at its new pose.
        for (int source = n - 2; source >= 0; --source) {
            const int target = source + 1;
            if (manual) {
                const auto& from = m_correspondences[source];
                const auto& to = m_correspondences[target];
                // Points are paired by index, so both lists of a pair must be equally long.
                if (from.size() != to.size())
                    return fail(InvalidInput, fmt::format("inputs {} and {} have {} and {} corresponding points",
                                                          source, target, from.size(), to.size()));
                // Both lists go to world coordinates through the current poses, so the target's
                // list follows the move it got in the step before.
                Eigen::Matrix3Xd fromWorld(3, from.size()), toWorld(3, to.size());
                for (size_t k = 0; k < from.size(); ++k) {
                    fromWorld.col(k) = (worldFromData[source] * from[k].homogeneous()).head<3>();
                    toWorld.col(k) = (worldFromData[target] * to[k].homogeneous()).head<3>();
                }
                Eigen::Matrix4d targetFromSource;
                if (!Registration::rigidFit(fromWorld, toWorld, targetFromSource, reason))
                    return fail(InvalidInput, fmt::format("inputs {} and {}: {}", source, target, reason));
                // Root mean square of the distances between each moved source point and the target
                // point of the same index.
                const auto residual = [&](const Eigen::Matrix4d& move) {
                    const Eigen::Matrix3Xd moved = (move.topLeftCorner<3, 3>() * fromWorld).colwise() +
                                                   Eigen::Vector3d(move.topRightCorner<3, 1>());
                    return std::sqrt((moved - toWorld).colwise().squaredNorm().mean());
                };
                // Before means with no move (identity); after means with the fitted pose.
                rms[source] = {residual(Eigen::Matrix4d::Identity()), residual(targetFromSource)};
                // Left-multiplying applies the world-space correction on top of the input's
                // existing pose.
                worldFromData[source] = targetFromSource * worldFromData[source];
                continue;
            }

            Registration::WorldPoints from = Registration::worldPoints(*m_data[source], worldFromData[source], &reason);
            Registration::WorldPoints to = Registration::worldPoints(*m_data[target], worldFromData[target], &reason);
            if (!from.cloud || !to.cloud) return fail(InvalidInput, reason);
            // Fewer than 3 finite points cannot fix a rigid pose.
            if (from.cloud->points_.size() < 3 || to.cloud->points_.size() < 3)
                return fail(InvalidInput,
                            fmt::format("inputs {} and {} need at least 3 finite points each", source, target));
            // Open3D throws on a grid it cannot number, with a text meant for its own developers.
            if (m_voxelSize > 0.0 && options.method != Registration::Method::ProjectivePointToPlane &&
                !(Registration::voxelGridFits(*from.cloud, m_voxelSize, reason) &&
                  Registration::voxelGridFits(*to.cloud, m_voxelSize, reason)))
                return fail(InvalidInput, fmt::format("inputs {} and {}: {}", source, target, reason));

            // Filled only for projective ICP; elsewhere it stays unset and null is passed instead.
            Eigen::Matrix<double, 3, 4> projection;
            const bool projective = options.method == Registration::Method::ProjectivePointToPlane;
            if (projective) {
                const auto* dense = dynamic_cast<const PointCloud*>(m_data[target]);
                if (!dense || !dense->isDense())
                    return fail(InvalidInput, fmt::format("projective ICP needs a dense point cloud as target; input "
                                                          "{} is not one",
                                                          target));
                if (!estimateGridProjection(*dense, 4096, projection, reason))
                    return fail(InvalidInput, fmt::format("input {}: {}", target, reason));
                // The grid's camera sees the target's own coordinates; the search runs in world ones.
                projection = projection * worldFromData[target].inverse();
            }

            // The points are already in world coordinates, so ICP starts from where the inputs lie
            // unless a global method supplies a coarse pose.
            Eigen::Matrix4d initial = Eigen::Matrix4d::Identity();
            const bool global =
                m_icpAlgorithm == Icp::RANSAC_GLOBAL_REGISTRATION || m_icpAlgorithm == Icp::FAST_GLOBAL_REGISTRATION;
            // Default: a single stage at the correspondence distance asked for.
            std::vector<double> distances{options.maxCorrespondenceDistance};
            if (global) {
                double voxel = 0.0;
                const auto method = m_icpAlgorithm == Icp::RANSAC_GLOBAL_REGISTRATION
                                        ? Registration::GlobalMethod::Ransac
                                        : Registration::GlobalMethod::FastGlobal;
                // On success `voxel` holds the feature scale actually used, which sets the first
                // refinement stage at twice that size.
                if (!Registration::globalRegistration(from, to, method, m_voxelSize, initial, voxel, reason))
                    return fail(Error, fmt::format("inputs {} and {}: {}", source, target, reason));
                // The coarse pose is good to about a voxel: a refinement that starts closer
                // finds too few pairs to move it, one that ends farther settles where the
                // parts of a scan the other does not cover pull it.
                distances = Registration::coarseToFine(2.0 * voxel, options.maxCorrespondenceDistance);
            }

            // The copies stay equal to the originals unless downsampled; the cloud-pointer
            // comparison further down relies on this.
            Registration::WorldPoints fromUsed = from, toUsed = to;
            if (m_voxelSize > 0.0 && !projective) {
                fromUsed = Registration::downsampled(from, m_voxelSize);
                toUsed = Registration::downsampled(to, m_voxelSize);
            }
            // Every plane-based method needs target normals; source normals only where the angle
            // test is active or for generalized ICP.
            if (options.method != Registration::Method::PointToPoint) {
                Registration::ensureNormals(toUsed);
                if (options.maxCorrespondenceAngle < 180.0 || options.method == Registration::Method::Generalized)
                    Registration::ensureNormals(fromUsed);
            }
            Registration::IcpResult result;
            // A copy, so each stage can change its distance while `options` keeps the one asked
            // for.
            Registration::IcpOptions step = options;
            int iterations = 0;
            // Each stage starts from the previous stage's pose; the summed iterations serve only
            // the log.
            for (const double distance : distances) {
                step.maxCorrespondenceDistance = distance;
                if (!Registration::icp(fromUsed, toUsed, step, initial, result, reason,
                                       projective ? &projection : nullptr))
                    return fail(Error, fmt::format("inputs {} and {}: {}", source, target, reason));
                initial = result.targetFromSource;
                iterations += result.iterations;
            }

            // The errors count the pairs the refinement counts: nearest points within the
            // correspondence distance asked for (where a global registration refined down to
            // it, the last stage's), measured on every point at the start and at the end. The
            // loop measured both itself when it ran on all the points from the start.
            const double distance = options.maxCorrespondenceDistance;
            // True only when no downsampling replaced the clouds, so ICP measured on the very
            // points the errors must count.
            const bool measured = fromUsed.cloud == from.cloud && toUsed.cloud == to.cloud;
            // The loop's own starting value is reused only without a global method, whose first
            // stage starts from the coarse pose, not identity; a negative value means none was
            // measured.
            const double before =
                measured && !global && result.initialInlierRms >= 0.0
                    ? result.initialInlierRms
                    : Registration::inlierRms(*from.cloud, *to.cloud, Eigen::Matrix4d::Identity(), distance);
            // The last stage runs at the correspondence distance asked for, so the loop's final
            // value fits here even after a global method.
            const double after =
                measured && result.finalInlierRms >= 0.0
                    ? result.finalInlierRms
                    : Registration::inlierRms(*from.cloud, *to.cloud, result.targetFromSource, distance);
            rms[source] = {before, after};
            Log::debug(fmt::format("Mesh alignment: input {} aligned to input {} in {} ICP steps{}, RMS {} -> {}",
                                   source, target, iterations, result.converged ? "" : " (not converged)",
                                   before, after));
            // Later pairs see this input at its new pose when it serves as their target.
            worldFromData[source] = result.targetFromSource * worldFromData[source];
        }
    } catch (const std::exception& e) {
        // Library exceptions end the run as Error before any input has moved.
        return fail(Error, std::string("the registration failed: ") + libraryFailure(e));
    }

    // The last input is the reference and keeps its matrix; the others are written only now, after
    // every pair succeeded.
    for (int i = 0; i + 1 < n; ++i) m_data[i]->setMatrixToWorld(worldFromData[i]);
    // Set only on success, matching the rule that errors are empty after a failed run.
    m_rms = std::move(rms);
    return Success;
}

}  // namespace Tervalon
