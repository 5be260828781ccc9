#pragma once

#include <Eigen/Core>

#include <array>
#include <vector>

namespace Tervalon {

class Mesh;

namespace BoxCut {

/// An axis-aligned box in its own frame and where the data it cuts lies in that frame.
struct Box {
    Eigen::Matrix4d boxFromData = Eigen::Matrix4d::Identity();
    Eigen::Vector3d center = Eigen::Vector3d::Zero();
    Eigen::Vector3d halfExtent = Eigen::Vector3d::Zero();
    /// Distances within this are on a face.
    double tolerance = 0.0;

    /// A point of the data in the box frame.
    Eigen::Vector3d inBox(const Eigen::Vector3d& point) const {
        return boxFromData.topLeftCorner<3, 3>() * point + boxFromData.topRightCorner<3, 1>();
    }
    /// Signed distance of a box-frame point from face `face` (0: +x, 1: -x, 2: +y, ...):
    /// positive outside.
    double faceDistance(const Eigen::Vector3d& q, int face) const {
        const int axis = face / 2;
        const double offset = q[axis] - center[axis];
        return (face % 2 == 0 ? offset : -offset) - halfExtent[axis];
    }
    /// Finite and within the box, faces included.
    bool contains(const Eigen::Vector3d& q) const {
        if (!q.allFinite()) return false;
        for (int face = 0; face < 6; ++face)
            if (faceDistance(q, face) > tolerance) return false;
        return true;
    }
};

/// `mesh` cut at the box faces, with the inside (or, with `discardInside`, the outside)
/// kept, and with `closeHoles` the cut loops on the faces capped. `openLoops` receives the
/// number of cut loops that could not be capped.
Mesh cutMesh(const Mesh& mesh, const Box& box, bool discardInside, bool closeHoles, int* openLoops);

/// Triangles filling a simple polygon with holes, given in the plane: `outer` and each of
/// `holes` are index lists into `points`, the outer one counter-clockwise, the holes
/// clockwise. Triangles are counter-clockwise. Degenerate input gives fewer triangles, never
/// an endless loop.
std::vector<std::array<int, 3>> triangulatePolygon(const std::vector<Eigen::Vector2d>& points,
                                                   const std::vector<int>& outer,
                                                   const std::vector<std::vector<int>>& holes);

}  // namespace BoxCut
}  // namespace Tervalon
