#include "platform/vision/collision/MeshCollisionDetectionAlgorithm.h"

#include "platform/core/Log.h"
#include "platform/core/ParameterTable.h"
#include "platform/core/Properties.h"
#include "platform/core/RigidTransform.h"
#include "platform/data/LibraryFailure.h"
#include "platform/data/DataList.h"
#include "platform/data/Mesh.h"
#include "platform/vision/alignment/RigidRegistration.h"
#include "platform/vision/collision/MeshGroupCollisionDetection.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace Tervalon {

MeshCollisionDetectionAlgorithm::MeshCollisionDetectionAlgorithm(const Mesh& first, const Mesh& second)
    : Algorithm(2), m_first(first), m_second(second) {}

MeshCollisionDetectionAlgorithm::~MeshCollisionDetectionAlgorithm() = default;

bool MeshCollisionDetectionAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm) {
    if (data.size() != 2) return refuse(fmt::format("two meshes are needed, got {} inputs", data.size()));
    const auto* first = dynamic_cast<const Mesh*>(data.get(0));
    const auto* second = dynamic_cast<const Mesh*>(data.get(1));
    if (!first || !second) return refuse(fmt::format("input {} is not a mesh", first ? 2 : 1));
    if (first->faces().empty() || second->faces().empty())
        return refuse(fmt::format("mesh {} has no faces", first->faces().empty() ? 1 : 2));
    if (algorithm) *algorithm = new MeshCollisionDetectionAlgorithm(*first, *second);
    return true;
}

template <class Self, class Visit>
void MeshCollisionDetectionAlgorithm::visitParameters(Self& self, Visit&& visit) {
    visit("safetyDistance", self.m_safetyDistance);
}

void MeshCollisionDetectionAlgorithm::configure(const Properties* properties) {
    if (properties) visitParameters(*this, ParameterReader{properties});
}

void MeshCollisionDetectionAlgorithm::configuration(Properties* properties) const {
    if (properties) visitParameters(*this, ParameterWriter{properties});
}

void MeshCollisionDetectionAlgorithm::configureDefaults() { m_safetyDistance = 0.0f; }

std::optional<bool> MeshCollisionDetectionAlgorithm::doMeshesCollide() {
    compute();
    if (status() != Success) return std::nullopt;
    return m_collide;
}

namespace {

struct Box {
    Eigen::Vector3d lower = Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity());
    Eigen::Vector3d upper = -Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity());
    void extend(const Eigen::Vector3d& p) {
        lower = lower.cwiseMin(p);
        upper = upper.cwiseMax(p);
    }
    bool intersects(const Box& other) const {
        return (lower.array() <= other.upper.array()).all() && (other.lower.array() <= upper.array()).all();
    }
};

/// The box of all the mesh's vertices in world coordinates, those no face uses included, so
/// it holds the box of the faces; and whether every vertex is finite. One pass, no copy.
struct VertexBox {
    Box box;
    bool finite = true;
    /// Largest absolute world coordinate: how far rounding may move a transformed vertex.
    double magnitude = 0.0;
};

/// Four doubles in one vector: AVX2's width, two SSE2 registers without it.
typedef double Lanes __attribute__((vector_size(32)));

/// The least and largest coordinate of `count` points stored as x, y, z one after the other,
/// and in `check` their x - x summed (NaN unless all are finite). Four points are three
/// vectors whose lanes always hold the same coordinates, so the vectors are reduced apart
/// and their lanes folded at the end: the pass reads memory at the rate it arrives instead
/// of waiting on one running minimum per coordinate.
__attribute__((target_clones("avx2", "default"))) void coordinateRange(const double* xyz, size_t count,
                                                                        Eigen::Vector3d& lower, Eigen::Vector3d& upper,
                                                                        Eigen::Vector3d& check) {
    const double inf = std::numeric_limits<double>::infinity();
    // Named, not an array: at -O2 an array of accumulators stays in memory, and every step
    // would wait on a store.
    Lanes low0 = {inf, inf, inf, inf}, low1 = low0, low2 = low0;
    Lanes high0 = -low0, high1 = high0, high2 = high0;
    Lanes sum0 = {0.0, 0.0, 0.0, 0.0}, sum1 = sum0, sum2 = sum0;
    const size_t blocks = count / 4;
    for (size_t b = 0; b < blocks; ++b) {
        Lanes v0, v1, v2;
        std::memcpy(&v0, xyz + 12 * b, sizeof(v0));
        std::memcpy(&v1, xyz + 12 * b + 4, sizeof(v1));
        std::memcpy(&v2, xyz + 12 * b + 8, sizeof(v2));
        low0 = v0 < low0 ? v0 : low0;
        low1 = v1 < low1 ? v1 : low1;
        low2 = v2 < low2 ? v2 : low2;
        high0 = v0 > high0 ? v0 : high0;
        high1 = v1 > high1 ? v1 : high1;
        high2 = v2 > high2 ? v2 : high2;
        sum0 += v0 - v0;
        sum1 += v1 - v1;
        sum2 += v2 - v2;
    }
    const Lanes low[3] = {low0, low1, low2}, high[3] = {high0, high1, high2}, sum[3] = {sum0, sum1, sum2};
    double lows[12], highs[12], sums[12];
    std::memcpy(lows, low, sizeof(lows));
    std::memcpy(highs, high, sizeof(highs));
    std::memcpy(sums, sum, sizeof(sums));
    lower = Eigen::Vector3d::Constant(inf);
    upper = -lower;
    check = Eigen::Vector3d::Zero();
    for (int lane = 0; lane < 12; ++lane) {
        // Lane `lane` holds coordinate lane % 3 of every fourth point.
        const int axis = lane % 3;
        lower[axis] = std::min(lower[axis], lows[lane]);
        upper[axis] = std::max(upper[axis], highs[lane]);
        check[axis] += sums[lane];
    }
    for (size_t p = 4 * blocks; p < count; ++p)
        for (int axis = 0; axis < 3; ++axis) {
            const double value = xyz[3 * p + size_t(axis)];
            lower[axis] = std::min(lower[axis], value);
            upper[axis] = std::max(upper[axis], value);
            check[axis] += value - value;
        }
}

VertexBox vertexBox(const Mesh& mesh) {
    const Eigen::Matrix4d worldFromMesh = mesh.matrixToWorld();
    const Eigen::Matrix3d rotation = worldFromMesh.topLeftCorner<3, 3>();
    const Eigen::Vector3d translation = worldFromMesh.topRightCorner<3, 1>();
    Eigen::Vector3d lower = Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity());
    Eigen::Vector3d upper = -lower;
    // x - x is 0 for a finite x and NaN otherwise, so the sum tells whether all were finite.
    Eigen::Vector3d check = Eigen::Vector3d::Zero();
    if (rotation == Eigen::Matrix3d::Identity()) {
        // Rounding is monotonic, so the least of v + t is the least v plus t, rounded alike:
        // the translation is added once, to the box.
        static_assert(sizeof(Eigen::Vector3d) == 3 * sizeof(double), "vertices are read as one array");
        if (!mesh.vertices().empty())
            coordinateRange(mesh.vertices().front().data(), mesh.vertices().size(), lower, upper, check);
        lower += translation;
        upper += translation;
    } else {
        for (const Eigen::Vector3d& v : mesh.vertices()) {
            check += v - v;
            const Eigen::Vector3d w = rotation * v + translation;
            lower = lower.cwiseMin(w);
            upper = upper.cwiseMax(w);
        }
    }
    VertexBox result;
    result.finite = check.allFinite();
    result.box.lower = lower;
    result.box.upper = upper;
    result.magnitude = std::max(lower.cwiseAbs().maxCoeff(), upper.cwiseAbs().maxCoeff());
    return result;
}

std::vector<Eigen::Vector3d> worldVertices(const Mesh& mesh) {
    const Eigen::Matrix4d worldFromMesh = mesh.matrixToWorld();
    std::vector<Eigen::Vector3d> world;
    world.reserve(mesh.vertices().size());
    for (const Eigen::Vector3d& v : mesh.vertices())
        world.push_back(worldFromMesh.topLeftCorner<3, 3>() * v + worldFromMesh.topRightCorner<3, 1>());
    return world;
}

/// The faces of a mesh that come within `reach` of the box: only they can touch what lies in it.
std::vector<Eigen::Vector3i> facesNear(const Mesh& mesh, const std::vector<Eigen::Vector3d>& world, Box box,
                                       double reach) {
    box.lower.array() -= reach;
    box.upper.array() += reach;
    std::vector<Eigen::Vector3i> near;
    for (const Eigen::Vector3i& face : mesh.faces()) {
        Box triangle;
        for (int k = 0; k < 3; ++k) triangle.extend(world[face[k]]);
        if (triangle.intersects(box)) near.push_back(face);
    }
    return near;
}

}  // namespace

int MeshCollisionDetectionAlgorithm::run() {
    m_collide = false;
    if (!std::isfinite(m_safetyDistance) || m_safetyDistance < 0.0f)
        return fail(InvalidInput, fmt::format("the safety distance must be a finite number >= 0, got {}",
                                              m_safetyDistance));
    const Mesh* meshes[2] = {&m_first, &m_second};
    VertexBox vertexBoxes[2];
    for (int m = 0; m < 2; ++m) {
        const std::string problem = meshes[m]->validationError();
        if (!problem.empty()) return fail(InvalidInput, fmt::format("mesh {}: {}", m + 1, problem));
        if (meshes[m]->faces().empty()) return fail(InvalidInput, fmt::format("mesh {} has no faces", m + 1));
        vertexBoxes[m] = vertexBox(*meshes[m]);
        if (!vertexBoxes[m].finite) return fail(InvalidInput, fmt::format("mesh {} has non-finite vertices", m + 1));
        const Eigen::Matrix4d worldFromMesh = meshes[m]->matrixToWorld();
        if (!isRigidTransform(worldFromMesh, MeshGroupCollisionDetection::kWorldMatrixTolerance))
            return fail(InvalidInput, fmt::format("mesh {} has a world matrix that is not a rigid transform", m + 1));
        // Beyond it the box test below overflows and every pair collides.
        if (vertexBoxes[m].magnitude > MeshGroupCollisionDetection::coordinateLimit())
            return fail(InvalidInput,
                        fmt::format("mesh {} has world coordinates beyond +-{}, where distances leave single precision",
                                    m + 1, MeshGroupCollisionDetection::coordinateLimit()));
    }

    // Meshes whose vertex boxes lie apart cannot touch: answered from the boxes alone, as an
    // AABB test would, before any face is placed in the world. These boxes hold the faces'
    // boxes below and the margin is at least the one used there, plus what rounding of a
    // transformed vertex could shift, so this answers only where that test answers the same.
    {
        const double extent = std::max((vertexBoxes[0].box.upper - vertexBoxes[0].box.lower).norm(),
                                       (vertexBoxes[1].box.upper - vertexBoxes[1].box.lower).norm());
        const double rounding =
            64.0 * std::numeric_limits<double>::epsilon() * std::max(vertexBoxes[0].magnitude, vertexBoxes[1].magnitude);
        const double reach = double(m_safetyDistance) + 1e-9 * extent + rounding;
        Box grown = vertexBoxes[1].box;
        grown.lower.array() -= reach;
        grown.upper.array() += reach;
        if (!vertexBoxes[0].box.intersects(grown)) return Success;
    }

    // Only faces near the other mesh's bounding box can touch it: the models are built from
    // those alone, and meshes whose boxes stay apart need no model at all.
    const std::vector<Eigen::Vector3d> world[2] = {worldVertices(m_first), worldVertices(m_second)};
    Box boxes[2];
    for (int m = 0; m < 2; ++m)
        for (const Eigen::Vector3i& face : meshes[m]->faces())
            for (int k = 0; k < 3; ++k) boxes[m].extend(world[m][face[k]]);
    const double extent = std::max((boxes[0].upper - boxes[0].lower).norm(), (boxes[1].upper - boxes[1].lower).norm());
    const double reach = double(m_safetyDistance) + 1e-9 * extent;
    Box grown = boxes[1];
    grown.lower.array() -= reach;
    grown.upper.array() += reach;
    if (!boxes[0].intersects(grown)) return Success;
    std::vector<Eigen::Vector3i> near[2] = {facesNear(m_first, world[0], boxes[1], reach),
                                            facesNear(m_second, world[1], boxes[0], reach)};
    if (near[0].empty() || near[1].empty()) return Success;

    try {
        MeshGroupCollisionDetection detection;
        int ids[2];
        for (int m = 0; m < 2; ++m) {
            Mesh part(meshes[m]->vertices(), std::move(near[m]), "");
            part.setMatrixToWorld(meshes[m]->matrixToWorld());
            ids[m] = detection.addMeshToGroup(part, m);
        }
        m_collide = detection.doMeshesCollide(ids[0], ids[1], m_safetyDistance);
    } catch (const std::invalid_argument& e) {
        return fail(InvalidInput, e.what());
    } catch (const std::exception& e) {
        return fail(Error, fmt::format("the collision check failed: {}", libraryFailure(e)));
    }
    return Success;
}

}  // namespace Tervalon
