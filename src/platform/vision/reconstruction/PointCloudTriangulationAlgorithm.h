#pragma once

#include "platform/data/Algorithm.h"

namespace Tervalon {

class PointCloud;

/// Mesh through the points of a cloud by greedy projection triangulation (PCL's
/// `GreedyProjectionTriangulation`): the neighbours of each point are projected onto its
/// tangent plane and joined there into triangles, front by front.
///
/// Parameters (configuration keys in brackets): `searchRadius` ("searchRadius", the cloud's
/// unit) is the longest edge, `maxNearestNeighbors` ("MaximumNearestNeighbors") the number
/// of neighbours considered per point, `maxSurfaceAngle` ("MaximumSurfaceAngle", degrees)
/// the largest angle between the normals of points that are joined, and `normalConsistency`
/// ("NormalConsistency") says that the normals are oriented consistently, so that the
/// triangulation need not flip them. An edge is also at most 2.5 times as long as the
/// nearest-neighbour distance at its point, and triangle angles lie in [10, 120] degrees.
///
/// Normals come from the cloud; a cloud without normals gets normals estimated from the
/// same neighbourhoods (their orientation is then arbitrary, and so is the orientation of
/// its triangles). Triangles are ordered counter-clockwise about the normals; triangles of
/// three points in a row are dropped. Points without a finite position (or, in a cloud with
/// normals, a finite non-zero normal) take no part; vertices that no triangle uses are left
/// out. The mesh carries the normals and colours of its points and the cloud's matrixToWorld.
/// PCL works in single precision: it sees the points moved to the centre of their box, so a
/// cloud far from the origin is joined as one near it.
///
/// A run fails (nothing is output) for a parameter out of range, fewer than three usable
/// points, and when no triangle is formed. The cloud is borrowed: it must outlive the
/// algorithm's last run.
class PointCloudTriangulationAlgorithm : public Algorithm {
public:
    explicit PointCloudTriangulationAlgorithm(const PointCloud* cloud);
    ~PointCloudTriangulationAlgorithm() override;

    /// True for one point cloud with at least three points.
    static bool createCompatible(const DataList& data, Algorithm** algorithm);

    /// Most neighbours considered per point: more only costs time and memory.
    static constexpr int kMaximumNeighbours = 1000;

    // The getters return the settings themselves, by which the binding finds their keys.
    const double& searchRadius() const { return m_searchRadius; }
    void setSearchRadius(double value) { m_searchRadius = value; }
    const int& maxNearestNeighbors() const { return m_maxNearestNeighbors; }
    void setMaxNearestNeighbors(int value) { m_maxNearestNeighbors = value; }
    const double& maxSurfaceAngle() const { return m_maxSurfaceAngle; }
    void setMaxSurfaceAngle(double value) { m_maxSurfaceAngle = value; }
    const bool& normalConsistency() const { return m_normalConsistency; }
    void setNormalConsistency(bool value) { m_normalConsistency = value; }

    void configure(const Properties* properties) override;
    void configuration(Properties* properties) const override;
    void configureDefaults() override;
    /// The parameters as (key, member) pairs, in the order configuration() writes them; the
    /// Python binding takes its keys from the same list, finding each by its getter.
    template <class Self, class Visit>
    static void visitParameters(Self& self, Visit&& visit);

protected:
    int run() override;
    std::string runName() const override;

private:
    const PointCloud* m_cloud = nullptr;
    double m_searchRadius = 10.0;
    int m_maxNearestNeighbors = 20;
    double m_maxSurfaceAngle = 45.0;
    bool m_normalConsistency = false;
};

template <class Self, class Visit>
void PointCloudTriangulationAlgorithm::visitParameters(Self& self, Visit&& visit) {
    visit("searchRadius", self.m_searchRadius);
    visit("MaximumNearestNeighbors", self.m_maxNearestNeighbors);
    visit("MaximumSurfaceAngle", self.m_maxSurfaceAngle);
    visit("NormalConsistency", self.m_normalConsistency);
}

}  // namespace Tervalon
