/*
 * Builds FCL bounding-volume models of meshes and answers collision and distance queries between
 * single meshes and groups of them. Impl::add checks a mesh (faces, index range, finite vertices,
 * rigid world matrix, world coordinates within coordinateLimit). It builds an OBBRSS hierarchy in
 * mesh coordinates and stores it with its placement and group; a mesh's id is its index in order
 * of addition. Each query looks up entries by id or group and places them through placement. It
 * runs fcl::collide first and fcl::distance only when a positive safety distance asks for it. A
 * mesh is never tested against itself.
 */
#include "platform/vision/collision/MeshGroupCollisionDetection.h"

#include "platform/core/RigidTransform.h"
#include "platform/data/Mesh.h"

#include <fcl/geometry/bvh/BVH_model.h>
#include <fcl/math/bv/OBBRSS.h>
#include <fcl/narrowphase/collision.h>
#include <fcl/narrowphase/distance.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <map>
#include <new>
#include <stdexcept>
#include <vector>

namespace Tervalon {

namespace {

using Model = fcl::BVHModel<fcl::OBBRSSd>;

// Throws invalid_argument for non-finite entries or a matrix isRigidTransform rejects within
// kWorldMatrixTolerance; the result takes only the rotation block and the translation column.
fcl::Transform3d toIsometry(const Eigen::Matrix4d& worldFromMesh) {
    if (!worldFromMesh.allFinite())
        throw std::invalid_argument("The mesh transform holds non-finite values");
    const Eigen::Matrix3d rotation = worldFromMesh.topLeftCorner<3, 3>();
    if (!isRigidTransform(worldFromMesh, MeshGroupCollisionDetection::kWorldMatrixTolerance))
        throw std::invalid_argument("The mesh transform must be a rigid transformation");
    fcl::Transform3d transform = fcl::Transform3d::Identity();
    transform.linear() = rotation;
    transform.translation() = worldFromMesh.topRightCorner<3, 1>();
    return transform;
}

}  // namespace

struct MeshGroupCollisionDetection::Impl {
    struct Entry {
        std::shared_ptr<Model> model;
        // The placement used for meshes added by reference; for a followed mesh placement() reads
        // the mesh's current matrix instead.
        fcl::Transform3d worldFromMesh;
        int group;
        // A followed mesh is placed by its own matrix at each query; radius bounds the
        // distance of its vertices from its origin, for the coordinate limit.
        std::shared_ptr<const Mesh> followed;
        double radius = 0.0;
    };
    std::vector<Entry> meshes;
    std::map<int, std::vector<int>> groups;  // group id -> mesh ids in order of addition

    // Throws out_of_range for an unknown id; with three meshes, id 3 reports ids 0 to 2.
    const Entry& mesh(int meshId) const {
        const int count = static_cast<int>(meshes.size());
        if (meshId < 0 || meshId >= count) {
            if (count == 0)
                throw std::out_of_range(fmt::format("No mesh with id {} (no mesh has been added)", meshId));
            throw std::out_of_range(fmt::format("No mesh with id {} (ids 0 to {} are assigned)", meshId, count - 1));
        }
        return meshes[meshId];
    }
    // Unlike mesh(), an unknown group throws invalid_argument.
    const std::vector<int>& group(int groupId) const {
        auto it = groups.find(groupId);
        if (it == groups.end()) throw std::invalid_argument(fmt::format("No mesh group with id {}", groupId));
        return it->second;
    }

    // Only NaN is refused; a zero or negative distance passes and makes collide() a pure
    // intersection test.
    static double checkedSafety(float safetyDistance) {
        if (std::isnan(safetyDistance)) throw std::invalid_argument("The safety distance must not be NaN");
        return static_cast<double>(safetyDistance);
    }

    // A rotation keeps lengths, so no world coordinate exceeds the largest translation component
    // plus radius. With the limit near 8.5e37, translation 1e37 and radius 5e36 take the fast
    // return, while 8e37 and 1e37 fall through to the per-vertex check. The negated <= also
    // rejects NaN.
    static fcl::Transform3d placement(const Entry& entry) {
        if (!entry.followed) return entry.worldFromMesh;
        const fcl::Transform3d worldFromMesh = toIsometry(entry.followed->matrixToWorld());
        if (worldFromMesh.translation().cwiseAbs().maxCoeff() + entry.radius <= coordinateLimit())
            return worldFromMesh;
        // Only near the limit are the vertices themselves looked at.
        for (int i = 0; i < entry.model->num_vertices; ++i)
            if (!((worldFromMesh * entry.model->vertices[i]).cwiseAbs().maxCoeff() <= coordinateLimit()))
                throw std::invalid_argument(
                    fmt::format("The mesh has world coordinates beyond +-{}, where distances leave single precision",
                                coordinateLimit()));
        return worldFromMesh;
    }

    bool intersect(const Entry& a, const Entry& b) const {
        fcl::CollisionRequestd request;
        fcl::CollisionResultd result;
        return fcl::collide(a.model.get(), placement(a), b.model.get(), placement(b), request, result) > 0;
    }

    // The distance query runs only when the surfaces do not intersect and the safety distance is
    // above zero.
    bool collide(const Entry& a, const Entry& b, double safetyDistance) const {
        if (intersect(a, b)) return true;
        if (!(safetyDistance > 0.0)) return false;
        return distance(a, b) < safetyDistance;
    }

    double distance(const Entry& a, const Entry& b) const {
        fcl::DistanceRequestd request;
        fcl::DistanceResultd result;
        const double d = fcl::distance(a.model.get(), placement(a), b.model.get(), placement(b), request, result);
        // Clamped so callers never see a negative distance.
        return std::max(d, 0.0);
    }

    int add(const Mesh& mesh, int groupId, std::shared_ptr<const Mesh> followed);
};

MeshGroupCollisionDetection::MeshGroupCollisionDetection() : m_impl(std::make_unique<Impl>()) {}

MeshGroupCollisionDetection::~MeshGroupCollisionDetection() = default;

int MeshGroupCollisionDetection::addMeshToGroup(const Mesh& mesh, int groupId) {
    return m_impl->add(mesh, groupId, nullptr);
}

// The shared pointer is kept in the entry, so the followed mesh stays alive as long as this
// object.
int MeshGroupCollisionDetection::addMeshToGroup(std::shared_ptr<const Mesh> mesh, int groupId) {
    if (!mesh) throw std::invalid_argument("The mesh is missing");
    const Mesh& added = *mesh;
    return m_impl->add(added, groupId, std::move(mesh));
}

int MeshGroupCollisionDetection::Impl::add(const Mesh& mesh, int groupId, std::shared_ptr<const Mesh> followed) {
    // Every check runs before any FCL model is built, so a refused mesh leaves meshes and groups
    // unchanged.
    if (mesh.faces().empty()) throw std::invalid_argument("The mesh has no faces");
    const int vertexCount = mesh.numberOfVertices();
    for (const Eigen::Vector3i& face : mesh.faces())
        if (face.minCoeff() < 0 || face.maxCoeff() >= vertexCount)
            throw std::invalid_argument("The mesh has a face whose vertex index is out of range");
    for (const Eigen::Vector3d& vertex : mesh.vertices())
        if (!vertex.allFinite()) throw std::invalid_argument("The mesh has non-finite vertices");
    // The world placement is validated first, because the coordinate check below needs it.
    const fcl::Transform3d worldFromMesh = toIsometry(mesh.matrixToWorld());
    for (const Eigen::Vector3d& vertex : mesh.vertices())
        if (!((worldFromMesh * vertex).cwiseAbs().maxCoeff() <= coordinateLimit()))
            throw std::invalid_argument(
                fmt::format("The mesh has world coordinates beyond +-{}, where distances leave single precision",
                            coordinateLimit()));

    std::vector<fcl::Triangle> triangles;
    triangles.reserve(mesh.faces().size());
    for (const Eigen::Vector3i& face : mesh.faces()) triangles.emplace_back(face[0], face[1], face[2]);
    auto model = std::make_shared<Model>();
    // FCL allocates without throwing and answers with a code; each step needs the one before.
    auto check = [](int code) {
        if (code == fcl::BVH_ERR_MODEL_OUT_OF_MEMORY) throw std::bad_alloc();
        if (code != fcl::BVH_OK) throw std::runtime_error("The mesh could not be converted for collision detection");
    };
    // beginModel is given the face and vertex counts before the vertices are added; endModel
    // builds the hierarchy.
    check(model->beginModel(static_cast<int>(triangles.size()), vertexCount));
    check(model->addSubModel(mesh.vertices(), triangles));
    check(model->endModel());

    // Largest distance of any vertex from the mesh origin, measured in mesh coordinates, as the
    // fast path in placement() needs.
    double radius = 0.0;
    for (const Eigen::Vector3d& vertex : mesh.vertices()) radius = std::max(radius, vertex.norm());

    // Ids are indices into meshes and stay valid, since entries are only ever appended.
    const int meshId = static_cast<int>(meshes.size());
    meshes.push_back({std::move(model), worldFromMesh, groupId, std::move(followed), radius});
    groups[groupId].push_back(meshId);
    return meshId;
}

// A quarter of the largest float, about 8.5e37, which leaves headroom below single-precision
// overflow.
double MeshGroupCollisionDetection::coordinateLimit() { return double(std::numeric_limits<float>::max()) / 4.0; }

bool MeshGroupCollisionDetection::doMeshGroupsCollide(int groupId1, int groupId2, float safetyDistance) const {
    // The safety distance is checked before the groups are looked up, so a NaN is reported even
    // for unknown groups.
    const double safety = Impl::checkedSafety(safetyDistance);
    const auto& first = m_impl->group(groupId1);
    const auto& second = m_impl->group(groupId2);
    // A mesh in both groups is skipped against itself, and the loop stops at the first colliding
    // pair.
    for (int a : first)
        for (int b : second)
            if (a != b && m_impl->collide(m_impl->meshes[a], m_impl->meshes[b], safety)) return true;
    return false;
}

bool MeshGroupCollisionDetection::doMeshesCollide(int meshId1, int meshId2, float safetyDistance) const {
    const double safety = Impl::checkedSafety(safetyDistance);
    // Both ids are looked up before they are compared, so an unknown id throws and two equal valid
    // ids answer false.
    const auto& a = m_impl->mesh(meshId1);
    const auto& b = m_impl->mesh(meshId2);
    return meshId1 != meshId2 && m_impl->collide(a, b, safety);
}

bool MeshGroupCollisionDetection::doesMeshCollideWithGroup(int meshId, int groupId, float safetyDistance) const {
    const double safety = Impl::checkedSafety(safetyDistance);
    const auto& a = m_impl->mesh(meshId);
    for (int b : m_impl->group(groupId))
        if (b != meshId && m_impl->collide(a, m_impl->meshes[b], safety)) return true;
    return false;
}

// An intersection answers 0 at once. If the group holds no mesh but meshId, the loop adds nothing
// and infinity is returned.
float MeshGroupCollisionDetection::meshMinDistance(int meshId, int groupId) const {
    const auto& a = m_impl->mesh(meshId);
    double best = std::numeric_limits<double>::infinity();
    for (int b : m_impl->group(groupId)) {
        if (b == meshId) continue;
        const auto& other = m_impl->meshes[b];
        if (m_impl->intersect(a, other)) return 0.0f;
        best = std::min(best, m_impl->distance(a, other));
    }
    return static_cast<float>(best);
}

void MeshGroupCollisionDetection::setMeshTransform(int meshId, const Eigen::Matrix4d& worldFromMesh) {
    // A followed mesh takes its placement from its own matrix, so setting one here would be
    // overwritten at the next query.
    if (m_impl->mesh(meshId).followed)
        throw std::invalid_argument(
            fmt::format("Mesh {} follows the placement of its mesh: set the mesh's matrix instead", meshId));
    // toIsometry throws before the assignment, so a rejected matrix leaves the old placement in
    // place.
    m_impl->meshes[meshId].worldFromMesh = toIsometry(worldFromMesh);
}

Eigen::Matrix4d MeshGroupCollisionDetection::meshTransform(int meshId) const {
    // For a followed mesh this re-reads and re-validates the mesh's matrix and may throw.
    return Impl::placement(m_impl->mesh(meshId)).matrix();
}

int MeshGroupCollisionDetection::numberOfMeshes() const { return static_cast<int>(m_impl->meshes.size()); }

bool MeshGroupCollisionDetection::hasGroup(int groupId) const { return m_impl->groups.count(groupId) > 0; }

}  // namespace Tervalon
