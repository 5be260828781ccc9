#pragma once

#include "platform/core/NotCopyable.h"

#include <Eigen/Core>

#include <memory>

namespace Tervalon {

class Mesh;

/// Collision and distance queries between groups of triangle meshes.
///
/// Each mesh is converted once, when it is added, into a bounding-volume hierarchy that
/// the object keeps as its own copy: later changes to the mesh's vertices or faces do not
/// reach it. A mesh added by reference is placed in world coordinates by its matrixToWorld
/// at the time it is added, and a moved object is updated with setMeshTransform. A mesh
/// added by shared pointer is kept alive and followed: every query places it by its
/// matrixToWorld at that moment, so moving the mesh (an alignment, say) needs no update
/// and no new conversion.
///
/// Group identifiers are any integers chosen by the caller; a group exists once a mesh
/// has been added to it. Mesh identifiers are assigned in order of addition: 0, 1, 2, ...
/// An identifier that was never assigned raises std::out_of_range (meshes) or
/// std::invalid_argument (groups).
///
/// Two meshes collide when their surfaces intersect or, with a positive safety distance,
/// when they come closer than that distance. Collision is between surfaces: a mesh that
/// lies entirely inside a closed mesh without touching it does not collide with it.
class MeshGroupCollisionDetection : Utils::NotCopyable {
public:
    MeshGroupCollisionDetection();
    ~MeshGroupCollisionDetection();

    /// Converts the mesh and adds it to the group, returning the new mesh identifier.
    /// std::invalid_argument for a mesh without faces, with face indices outside its
    /// vertices, with non-finite vertices or with world coordinates beyond coordinateLimit().
    int addMeshToGroup(const Mesh& mesh, int groupId);
    /// As above, and the mesh is followed: queries place it where its matrixToWorld puts it
    /// then. A query raises std::invalid_argument when that placement is not rigid or takes
    /// the mesh beyond coordinateLimit().
    int addMeshToGroup(std::shared_ptr<const Mesh> mesh, int groupId);

    /// Largest world coordinate (in absolute value) a mesh may have: distances between such
    /// meshes stay within single precision, in which meshMinDistance answers and safety
    /// distances are given, and their squares within double precision, in which they are found.
    static double coordinateLimit();

    /// How far a mesh's world matrix may be from a rigid transform (see isRigidTransform):
    /// matrices read from files keep their rotation orthonormal to a few decimals only.
    static constexpr double kWorldMatrixTolerance = 1e-4;

    /// Whether any mesh of the first group collides with any mesh of the second. A mesh
    /// is never tested against itself (so a group checked against itself tests the pairs
    /// of different meshes in it).
    bool doMeshGroupsCollide(int groupId1, int groupId2, float safetyDistance) const;
    /// Whether the two meshes collide; false for a mesh against itself.
    bool doMeshesCollide(int meshId1, int meshId2, float safetyDistance) const;
    /// Whether the mesh collides with any other mesh of the group.
    bool doesMeshCollideWithGroup(int meshId, int groupId, float safetyDistance) const;
    /// Smallest distance between the mesh and the other meshes of the group; 0 when they
    /// intersect, infinity when the group holds no other mesh.
    float meshMinDistance(int meshId, int groupId) const;

    /// Moves a mesh: the new world-from-mesh transform (rigid). std::invalid_argument for a
    /// followed mesh, which is moved through its own matrix.
    void setMeshTransform(int meshId, const Eigen::Matrix4d& worldFromMesh);
    Eigen::Matrix4d meshTransform(int meshId) const;

    int numberOfMeshes() const;
    bool hasGroup(int groupId) const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace Tervalon
