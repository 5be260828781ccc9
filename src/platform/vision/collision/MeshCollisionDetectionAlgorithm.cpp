#include "platform/vision/collision/MeshCollisionDetectionAlgorithm.h"

#include "platform/core/Log.h"
#include "platform/core/ParameterTable.h"
#include "platform/core/Properties.h"
#include "platform/data/DataList.h"
#include "platform/data/Mesh.h"
#include "platform/vision/alignment/RigidRegistration.h"
#include "platform/vision/collision/MeshGroupCollisionDetection.h"

#include <fmt/format.h>

#include <cmath>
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
        for (const Eigen::Vector3d& v : mesh.vertices()) {
            check += v - v;
            lower = lower.cwiseMin(v);
            upper = upper.cwiseMax(v);
        }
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
        if (!Registration::isRigid(meshes[m]->matrixToWorld()))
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
    } catch (const std::exception& e) {
        return fail(InvalidInput, e.what());
    }
    return Success;
}

}  // namespace Tervalon
