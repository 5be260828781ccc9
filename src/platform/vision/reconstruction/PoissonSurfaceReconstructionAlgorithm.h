#pragma once

#include "platform/core/ParameterTable.h"
#include "platform/data/Algorithm.h"
#include "platform/vision/reconstruction/PoissonReconstruction.h"

#include <string>

namespace Tervalon {

class PointCloud;

/// Closed surface from a point cloud with normals by screened Poisson reconstruction
/// (Kazhdan and Hoppe; Open3D's `CreateFromPointCloudPoisson`, which runs Kazhdan's code).
///
/// The octree is at most `level` deep. A positive `spacing` (the cloud's unit) bounds the
/// leaf size from below: the depth is lowered until a leaf of the bounding cube (1.1 times
/// the cloud's largest extent) is at least `spacing` wide. The solver is run no shallower
/// than depth 5, to which it completes its octree in any case: levels 1 to 4, and leaves
/// wider than 1/32 of the cube, get depth 5 (shallower, the solver printed a warning per
/// sample to stderr and gave a less accurate surface with as many vertices). The
/// reconstruction's own samples-per-node is fixed at 1.5; a run with another value fails
/// rather than ignore it. The solver runs on one thread, so that a cloud gives the same
/// surface on every run, and around the centre of the cloud's box, so that its single
/// precision holds a cloud far from the origin as well as one near it.
///
/// After the solve, triangles far from the input are trimmed: a triangle whose centroid
/// lies within `surfaceDistR1` of its nearest input point is kept; within `surfaceDistR2`
/// it is kept when its normal deviates at most `maxAngleDegrees` from that point's normal;
/// beyond it is removed (distances in the cloud's unit; infinity keeps everything). Then the
/// density trimming of `densityThresholdMode` with `densityThreshold` removes vertices
/// (PoissonReconstruction::verticesToRemove). Vertex colours follow `colorSource`: the
/// cloud's colours interpolated (COLOR, when the cloud has colours), none (NO_COLOR), or the
/// vertex density through a blue-to-yellow colour map from the lowest to the highest
/// density kept (DENSITY). The mesh has vertex normals and the cloud's matrixToWorld.
///
/// A run fails (nothing is output) for a parameter out of range (level outside [1, 12],
/// which keeps the octree within memory), a cloud without normals or with fewer than
/// three usable points (finite position, finite non-zero normal), and when trimming
/// leaves no triangle. The cloud is borrowed: it must outlive the algorithm's last run.
class PoissonSurfaceReconstructionAlgorithm : public Algorithm {
public:
    /// What the vertex colours of the reconstructed mesh show.
    enum ColorSource { COLOR = 0, NO_COLOR = 1, DENSITY = 2 };

    /// Deepest octree accepted: deeper ones take gigabytes on dense clouds.
    static constexpr int kMaximumLevel = 12;
    /// The samples per node of Open3D's solver.
    static constexpr float kSamplesPerNode = 1.5f;

    explicit PoissonSurfaceReconstructionAlgorithm(const PointCloud* cloud);
    ~PoissonSurfaceReconstructionAlgorithm() override;

    /// True for one point cloud with normals and at least three points.
    static bool createCompatible(const DataList& data, Algorithm** algorithm);

    // The getters return the settings themselves, by which the binding finds their keys.
    const int& level() const { return m_level; }
    void setLevel(int value) { m_level = value; }
    const double& spacing() const { return m_spacing; }
    void setSpacing(double value) { m_spacing = value; }
    const double& surfaceDistR1() const { return m_surfaceDistR1; }
    void setSurfaceDistR1(double value) { m_surfaceDistR1 = value; }
    const double& surfaceDistR2() const { return m_surfaceDistR2; }
    void setSurfaceDistR2(double value) { m_surfaceDistR2 = value; }
    const double& maxAngleDegrees() const { return m_maxAngleDegrees; }
    void setMaxAngleDegrees(double value) { m_maxAngleDegrees = value; }
    const PoissonReconstruction::DensityThresholdMode& densityThresholdMode() const { return m_densityThresholdMode; }
    void setDensityThresholdMode(PoissonReconstruction::DensityThresholdMode value) { m_densityThresholdMode = value; }
    const float& densityThreshold() const { return m_densityThreshold; }
    void setDensityThreshold(float value) { m_densityThreshold = value; }
    const float& samplesPerNode() const { return m_samplesPerNode; }
    void setSamplesPerNode(float value) { m_samplesPerNode = value; }
    const ColorSource& colorSource() const { return m_colorSource; }
    void setColorSource(ColorSource value) { m_colorSource = value; }

    /// The keys of visitParameters, the two enumerations as enumeration values.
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
    std::string parameterError() const;

    const PointCloud* m_cloud = nullptr;
    int m_level = 7;
    double m_spacing = 0.0;
    double m_surfaceDistR1 = 2.0;
    double m_surfaceDistR2 = 4.0;
    double m_maxAngleDegrees = 10.0;
    PoissonReconstruction::DensityThresholdMode m_densityThresholdMode = PoissonReconstruction::NONE;
    float m_densityThreshold = 0.0f;
    float m_samplesPerNode = kSamplesPerNode;
    ColorSource m_colorSource = COLOR;
};

template <class Self, class Visit>
void PoissonSurfaceReconstructionAlgorithm::visitParameters(Self& self, Visit&& visit) {
    visit("Level", self.m_level);
    visit("Spacing", self.m_spacing);
    visit("SurfaceDistR1", self.m_surfaceDistR1);
    visit("SurfaceDistR2", self.m_surfaceDistR2);
    visit("MaxAngleDegrees", self.m_maxAngleDegrees);
    visit("DensityThreshold", self.m_densityThreshold);
    visit("SamplesPerNode", self.m_samplesPerNode);
    visit("ColorSource", asEnum(self.m_colorSource));
    visit("DensityThresholdMode", asEnum(self.m_densityThresholdMode));
}

}  // namespace Tervalon
