#pragma once

#include "platform/data/Algorithm.h"

#include <Eigen/Core>

#include <string>
#include <vector>

namespace Tervalon {

class Data;

/// Cuts point clouds and meshes with a box, in place.
///
/// The box is given in its own frame, placed in the world by `transform` (box to world, a
/// rigid transform): it spans `center` +- `extent` / 2 there, so `extent` holds the full
/// edge lengths. Each object is tested in world coordinates (its matrixToWorld). A point is
/// inside when it is finite and within the box, faces included.
///
/// Without `discardInside` what lies inside is kept, with it what lies outside. Point clouds
/// lose the other points (with their normals and colours); a dense cloud keeps its grid and
/// marks them invalid instead (NaN position). Meshes are cut exactly at the box faces:
/// triangles that cross a face are split there, new vertices interpolate the attributes of
/// their edge (normals, colours, UVs), and the side that goes is removed with the vertices
/// only it used. With `closeHoles` the cut is capped: on each box face, the region that the
/// cut outlines (closed loops of new boundary, or pieces of it continued along the face's
/// edges and corners) is triangulated, facing away from the kept side, so that a closed,
/// consistently oriented mesh stays closed. Loops that cannot be closed are reported at
/// level 3; a mesh that was open before gets caps wherever its cut outlines a region.
///
/// Until a box is given, the box is one that holds all the objects (a little more than their
/// world bounding box, found when the box is first read), so that a run with the box
/// untouched keeps everything.
/// A run fails, changing nothing, for a box with a non-positive or non-finite extent, a
/// non-finite centre, and a transform that is not finite and rigid. The objects change only
/// once every object has been cropped. The objects are borrowed: they must outlive the
/// algorithm's last run.
class MeshPointCloudCroppingAlgorithm : public Algorithm {
public:
    /// Point clouds and meshes, in any order; other entries make a run fail.
    explicit MeshPointCloudCroppingAlgorithm(std::vector<Data*> data);
    ~MeshPointCloudCroppingAlgorithm() override;

    /// True for a non-empty list whose entries are all point clouds or meshes.
    static bool createCompatible(const DataList& data, Algorithm** algorithm);

    void cropParam(Eigen::Vector3d& center, Eigen::Vector3d& extent, bool& discardInside, Eigen::Matrix4d& transform,
                   bool& closeHoles) const;
    void setCropParam(const Eigen::Vector3d& center, const Eigen::Vector3d& extent, bool discardInside,
                      const Eigen::Matrix4d& transform, bool closeHoles);

    /// Keys "BoxCenter", "BoxExtent", "DiscardInside", "BoxTransform" and "CloseHoles".
    void configure(const Properties* properties) override;
    void configuration(Properties* properties) const override;

    /// Empty when the box can be used, else why not.
    std::string boxError() const;

protected:
    int run() override;
    std::string runName() const override;

private:
    /// The parameters as (key, member) pairs, in the order configuration() writes them.
    template <class Self, class Visit>
    static void visitParameters(Self& self, Visit&& visit);

    /// Sets the box around the objects unless a box was given: construction does no work.
    void ensureBox() const;

    std::vector<Data*> m_data;
    mutable bool m_boxSet = false;
    mutable Eigen::Vector3d m_center = Eigen::Vector3d::Zero();
    mutable Eigen::Vector3d m_extent = Eigen::Vector3d::Zero();
    bool m_discardInside = false;
    Eigen::Matrix4d m_transform = Eigen::Matrix4d::Identity();
    bool m_closeHoles = false;
};

}  // namespace Tervalon
