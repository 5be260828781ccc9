#pragma once

#include "platform/data/Algorithm.h"

#include <optional>

namespace Tervalon {

class Mesh;

/// Whether two meshes collide: a one-off query on the models of MeshGroupCollisionDetection
/// (FCL bounding-volume hierarchies, each mesh placed by its matrixToWorld).
///
/// The meshes collide when their surfaces intersect or, with a positive `safetyDistance`
/// (in the meshes' unit), when they come closer than that.
///
/// A run fails, with the reason logged, for a negative or non-finite safety distance and
/// for meshes that cannot be converted (no faces, face indices outside the vertices,
/// non-finite vertices, a world matrix that is not rigid). The meshes are borrowed for the
/// algorithm's lifetime.
class MeshCollisionDetectionAlgorithm : public Algorithm {
public:
    MeshCollisionDetectionAlgorithm(const Mesh& first, const Mesh& second);
    ~MeshCollisionDetectionAlgorithm() override;

    /// True for two meshes that have faces.
    static bool createCompatible(const DataList& data, Algorithm** algorithm);

    float safetyDistance() const { return m_safetyDistance; }
    void setSafetyDistance(float distance) { m_safetyDistance = distance; }

    /// Runs the query: true when the meshes collide, empty when the run failed.
    std::optional<bool> doMeshesCollide();

    void configure(const Properties* properties) override;
    void configuration(Properties* properties) const override;
    void configureDefaults() override;

protected:
    int run() override;

private:
    /// The parameters as (key, member) pairs, in the order configuration() writes them.
    template <class Self, class Visit>
    static void visitParameters(Self& self, Visit&& visit);

    const Mesh& m_first;
    const Mesh& m_second;
    float m_safetyDistance = 0.0f;
    bool m_collide = false;
};

}  // namespace Tervalon
