#pragma once

#include "platform/data/Algorithm.h"

#include <Eigen/Core>

#include <vector>

namespace Tervalon {

class DataList;
class PointCloud;

/// Every setting of PointCloudFilteringAlgorithm; each mode reads only its own.
/// Lengths are in the clouds' unit (millimetres), angles in degrees.
struct PointCloudFilteringSettings {
    int normalWindowSize = 5;
    double normalRadius = 5.0;
    double normalDistanceThreshold = 30.0;
    bool normalRemovePoints = true;
    bool normalUseNN = false;
    int denoiseWindowSize = 9;
    double denoiseRadius = 5.0;
    /// The algorithm's useGPU(), copied in by the run: it picks denoising's search.
    bool useGPU = true;
    int sorNeighbors = 7;
    double sorStdDevMultiplier = 2.5;
    double subsampleRadius = 1.0;
    int borderPixels = 2;
    Eigen::Vector4i borderCrop = Eigen::Vector4i::Zero();  // low x, high x, low y, high y
    double maxViewingAngle = 70.0;
    double noiseStandardDeviation = 2.0;
    bool addNoiseInNormalDirection = true;
    double discardProbability = 0.5;
    unsigned int finalPointsNum = 65536;
    double leafSizeVoxelGrid = 2.0;
    double leafSizeUniform = 2.0;
    double outlierRadius = 5.0;
    int minNeighborsWithinRadius = 3;
    int maxPointsPerClusterIterative = 30;
    double maxVariationIterative = 0.1;
    double clusterRadiusIterative = 5.0;
    int maxPointsPerClusterHierarchical = 30;
    double maxVariationHierarchical = 0.1;
    int connectedComponentMinSize = 10;
    int connectedComponentMaxNumber = 2147483647;
    int connectedComponentDilationRadius = 0;
    int flyingPixelWindowSize = 3;
    double flyingPixelMaxAllowedDepthVar = 5.0;
    double normalizationScale = 1.0;
    bool useSphereForNormalization = true;
    bool normalizationSameScale = false;
    int numNeighborsCurvature = 100;
    double quadricVoxelGridSize = 5.0;
    double quadricConsolidatingRadius = 30.0;
    double quadricStd = 0.1;
    double quadricMaxAngle = 90.0;
    double quadricMinColorDot = 0.99;
    bool quadricUseColors = true;
};

/// Filters a list of point clouds in one of nineteen modes, either in place or into new
/// clouds (one per input; three per input for curvature).
///
/// Which library does the work: Open3D's voxel-grid down-sampling and k-d trees (normals,
/// statistical outliers, denoising, clustering and curvature search their neighbours in
/// it, in parallel); PCL's UniformSampling (the point nearest each voxel centre); OpenCV's
/// morphology and connected components on the grid of dense clouds. The rest is written
/// here: distance subsampling, radius outliers (counted in a grid of radius-sized cells,
/// stopping at the needed count), viewing angle, flying pixels, border removal, clustered
/// and quadric-based subsampling, noise, normalisation, and curvature (from a quadric
/// surface fitted around each point: PCL's principal curvatures give a spread of normals,
/// not a curvature in 1/mm).
///
/// Dense clouds (width x height = point count) keep their grid through every filter that
/// removes points: a removed point becomes invalid (NaN position, normal and colour kept),
/// so the filters that need the grid still work afterwards. Sparse clouds lose the point.
/// Filters that build new points (voxel grid, clustered and quadric-based subsampling, and
/// random subsampling to a target count, which may duplicate points) return sparse clouds.
/// Filters that need the grid (border removal, connected components, flying pixels) leave
/// sparse clouds as they are. Non-finite points take part in no neighbourhood and no
/// statistic; the removing filters drop them from sparse clouds and leave them invalid in
/// dense ones; the others leave them unchanged.
///
/// The camera of a cloud sits at the origin of the cloud's own frame: normals are turned
/// towards it, and the viewing angle is measured against the direction from each point to
/// it. Randomised modes (denoise, additive noise, random subsampling) use fixed seeds, so
/// the same input gives the same output. Every mode runs on the CPU; `useGPU` only picks
/// denoising's search, as it would on a GPU: with it on, a dense cloud is searched in the
/// image window of `denoiseWindowSize` pixels around each point; with it off, and in a
/// sparse cloud, within `denoiseRadius`.
///
/// A run computes every result from the inputs as they were and changes nothing until all
/// clouds succeeded: in place, the inputs then take their results (a cloud listed twice
/// gets the same result twice); otherwise the results are the outputs, in input order.
/// Curvature creates three clouds per input and therefore refuses to run in place. A run
/// that fails (invalid settings, a cloud a mode cannot handle) logs the reason, leaves
/// the inputs unchanged and delivers no output.
///
/// The clouds are borrowed: they must outlive the algorithm's last run.
class PointCloudFilteringAlgorithm : public Algorithm {
public:
    enum FilteringMode {
        NORMALS = 0,
        DENOISE = 1,
        SOR = 2,
        DISTANCE_SUBSAMPLING = 3,
        REMOVE_BORDERS = 4,
        VIEWING_ANGLE = 5,
        ADDITIVE_NOISE = 6,
        RANDOM_SUBSAMPLING = 7,
        INVERT_NORMALS = 8,
        VOXEL_GRID = 9,
        UNIFORM_SUBSAMPLING = 10,
        RADIUS_OUTLIER_REMOVAL = 11,
        CLUSTERED_ITERATIVE = 12,
        CLUSTERED_HIERARCHICAL = 13,
        CONNECTED_COMPONENT_REMOVAL = 14,
        FLYING_PIXEL = 15,
        NORMALIZE = 16,
        CURVATURE = 17,
        QUADRIC_BASED_SUBSAMPLING = 18
    };
    static constexpr int kModeCount = 19;

    explicit PointCloudFilteringAlgorithm(const std::vector<PointCloud*>& clouds);
    ~PointCloudFilteringAlgorithm() override;

    /// True for a non-empty list of point clouds (empty clouds included).
    static bool createCompatible(const DataList& data, Algorithm** algorithm);

    FilteringMode mode() const { return m_mode; }
    void setMode(FilteringMode mode) { m_mode = mode; }
    bool useGPU() const { return m_useGPU; }
    void setUseGPU(bool value) { m_useGPU = value; }
    bool createNewPointCloud() const { return m_createNew; }
    void setCreateNewPointCloud(bool value) { m_createNew = value; }

    const PointCloudFilteringSettings& settings() const { return m_settings; }
    PointCloudFilteringSettings& settings() { return m_settings; }

    void setNormalWindowSize(int value) { m_settings.normalWindowSize = value; }
    void setNormalRadius(double value) { m_settings.normalRadius = value; }
    void setNormalDistanceThreshold(double value) { m_settings.normalDistanceThreshold = value; }
    void setNormalRemovePoints(bool value) { m_settings.normalRemovePoints = value; }
    void setNormalUseNN(bool value) { m_settings.normalUseNN = value; }
    void setDenoiseWindowSize(int value) { m_settings.denoiseWindowSize = value; }
    void setDenoiseRadius(double value) { m_settings.denoiseRadius = value; }
    void setSorNeighbors(int value) { m_settings.sorNeighbors = value; }
    void setSorStdDevMultiplier(double value) { m_settings.sorStdDevMultiplier = value; }
    void setSubsampleRadius(double value) { m_settings.subsampleRadius = value; }
    void setBorderPixels(int value) { m_settings.borderPixels = value; }
    void setBorderCrop(const Eigen::Vector4i& value) { m_settings.borderCrop = value; }
    void setMaxViewingAngle(double value) { m_settings.maxViewingAngle = value; }
    void setNoiseStandardDeviation(double value) { m_settings.noiseStandardDeviation = value; }
    void setAddNoiseInNormalDirection(bool value) { m_settings.addNoiseInNormalDirection = value; }
    void setDiscardProbability(double value) { m_settings.discardProbability = value; }
    void setFinalPointsNum(unsigned int value) { m_settings.finalPointsNum = value; }
    void setLeafSizeVoxelGrid(double value) { m_settings.leafSizeVoxelGrid = value; }
    void setLeafSizeUniform(double value) { m_settings.leafSizeUniform = value; }
    void setOutlierRadius(double value) { m_settings.outlierRadius = value; }
    void setMinNeighborsWithinRadius(int value) { m_settings.minNeighborsWithinRadius = value; }
    void setMaxPointsPerClusterIterative(int value) { m_settings.maxPointsPerClusterIterative = value; }
    void setMaxVariationIterative(double value) { m_settings.maxVariationIterative = value; }
    void setClusterRadiusIterative(double value) { m_settings.clusterRadiusIterative = value; }
    void setMaxPointsPerClusterHierarchical(int value) { m_settings.maxPointsPerClusterHierarchical = value; }
    void setMaxVariationHierarchical(double value) { m_settings.maxVariationHierarchical = value; }
    void setConnectedComponentMinSize(int value) { m_settings.connectedComponentMinSize = value; }
    void setConnectedComponentMaxNumber(int value) { m_settings.connectedComponentMaxNumber = value; }
    void setConnectedComponentDilationRadius(int value) { m_settings.connectedComponentDilationRadius = value; }
    void setFlyingPixelWindowSize(int value) { m_settings.flyingPixelWindowSize = value; }
    void setFlyingPixelMaxAllowedDepthVar(double value) { m_settings.flyingPixelMaxAllowedDepthVar = value; }
    void setNormalizationScale(double value) { m_settings.normalizationScale = value; }
    void setUseSphereForNormalization(bool value) { m_settings.useSphereForNormalization = value; }
    void setNormalizationSameScale(bool value) { m_settings.normalizationSameScale = value; }
    void setNumNeighborsCurvature(int value) { m_settings.numNeighborsCurvature = value; }
    void setQuadricBasedSubsamplingParameter(double voxelGridSize, double consolidatingRadius, double std,
                                             double maxAngle, double minColorDot, bool useColors);

    /// Every setting under its setter's name without "set" ("normalRadius", ...), plus
    /// "mode", "useGPU" and "createNewPointCloud".
    void configure(const Properties* properties) override;
    void configuration(Properties* properties) const override;
    void configureDefaults() override;

protected:
    int run() override;
    std::string runName() const override;

private:
    /// The parameters as (key, member) pairs, in the order configuration() writes them.
    template <class Self, class Visit>
    static void visitParameters(Self& self, Visit&& visit);

    std::vector<PointCloud*> m_clouds;
    FilteringMode m_mode = NORMALS;
    bool m_useGPU = true;
    bool m_createNew = false;
    PointCloudFilteringSettings m_settings;
};

}  // namespace Tervalon
