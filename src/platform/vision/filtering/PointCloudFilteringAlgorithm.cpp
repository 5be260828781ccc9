/*
 * Checks the settings of one filtering mode, runs that filter over every borrowed point cloud, and
 * only then writes the results back. run() first rejects missing clouds. Then invalidSettings()
 * finds the first bad setting of the current mode. Then filterAll() hands each cloud to one
 * function of the Filtering namespace: normalisation gets all clouds in one call, and curvature
 * returns a list per input. The results are held as CloudContents and swapped into the inputs or
 * into new clouds by moveContents(). configure() and configuration() walk one shared key/member
 * list through visitParameters() and visitSettings().
 */
#include "platform/vision/filtering/PointCloudFilteringAlgorithm.h"
#include "platform/data/LibraryFailure.h"

#include "platform/core/Interruption.h"
#include "platform/core/Log.h"
#include "platform/core/ParameterTable.h"
#include "platform/core/Properties.h"
#include "platform/data/DataList.h"
#include "platform/data/PointCloud.h"
#include "platform/vision/filtering/PointCloudFilters.h"

#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <string>

namespace Tervalon {

namespace {

using Filtering::CloudContents;

// Largest pixel windows: every point visits its whole window.
constexpr int kMaxWindowSize = 101;

// Most neighbours a point may ask for: each visits all of them.
constexpr int kMaxNeighbours = 1000;
// Largest consolidating radius of quadric subsampling, in voxels: each voxel visits every
// voxel in range.
constexpr double kMaxConsolidatingVoxels = 50.0;

// Largest point count random subsampling may produce per cloud: with normals and colours
// that is 2.4 GB already.
constexpr unsigned int kMaxFinalPoints = 1u << 25;

// Names are indexed by the FilteringMode value, so their order must follow the enum's; runName()
// uses this for the log title.
const char* modeName(int mode) {
    static const char* names[] = {"normals",
                                  "denoise",
                                  "statistical outlier removal",
                                  "distance subsampling",
                                  "border removal",
                                  "viewing angle filter",
                                  "additive noise",
                                  "random subsampling",
                                  "normal inversion",
                                  "voxel grid subsampling",
                                  "uniform subsampling",
                                  "radius outlier removal",
                                  "clustered iterative subsampling",
                                  "clustered hierarchical subsampling",
                                  "connected component removal",
                                  "flying pixel filter",
                                  "normalization",
                                  "curvature estimation",
                                  "quadric-based subsampling"};
    // Any value outside [0, kModeCount), including a mode cast in from an unchecked integer, gets
    // a placeholder name instead of reading past the array.
    return mode >= 0 && mode < PointCloudFilteringAlgorithm::kModeCount ? names[mode] : "unknown mode";
}

/// Collects the first invalid setting of a mode, as a reason to log.
class Check {
public:
    // Written as a negated "finite and above zero" test so that NaN and both infinities are
    // rejected as well as zero and negatives.
    void positive(const char* name, double value) {
        if (!m_reason && !(std::isfinite(value) && value > 0.0))
            m_reason = fmt::format("{} must be a positive number, got {}", name, value);
    }
    void notNegative(const char* name, double value) {
        if (!m_reason && !(std::isfinite(value) && value >= 0.0))
            m_reason = fmt::format("{} must be a finite number of at least 0, got {}", name, value);
    }
    void notNaN(const char* name, double value) {
        if (!m_reason && std::isnan(value)) m_reason = fmt::format("{} must be a number, got NaN", name);
    }
    // Integer settings are widened to long long, so int values and limits such as kMaxNeighbours
    // compare without overflow.
    void atLeast(const char* name, long long value, long long minimum) {
        if (!m_reason && value < minimum) m_reason = fmt::format("{} must be at least {}, got {}", name, minimum, value);
    }
    void atMost(const char* name, long long value, long long maximum) {
        if (!m_reason && value > maximum) m_reason = fmt::format("{} may be at most {}, got {}", name, maximum, value);
    }
    void window(const char* name, int value) {
        if (!m_reason && (value < 1 || value > kMaxWindowSize))
            m_reason = fmt::format("{} must lie in [1, {}], got {}", name, kMaxWindowSize, value);
    }
    // Like every check here, this is ignored once a reason is held, so the message logged is
    // always the first failure in call order.
    void fail(std::string reason) {
        if (!m_reason) m_reason = std::move(reason);
    }
    const std::optional<std::string>& reason() const { return m_reason; }

private:
    std::optional<std::string> m_reason;
};

// Returns no value when the mode's settings are acceptable, or the first reason they are not.
// createNew is read only for curvature. Only the settings the mode reads are checked, so a bad
// value for another mode never blocks a run.
std::optional<std::string> invalidSettings(int mode, const PointCloudFilteringSettings& s, bool createNew) {
    using A = PointCloudFilteringAlgorithm;
    // Checks run in the order written: for the normal distance threshold, NaN is reported by
    // notNaN before positive() can report it.
    Check check;
    switch (mode) {
        case A::NORMALS:
            check.window("The normal window size", s.normalWindowSize);
            check.positive("The normal radius", s.normalRadius);
            check.notNaN("The normal distance threshold", s.normalDistanceThreshold);
            check.positive("The normal distance threshold", s.normalDistanceThreshold);
            break;
        case A::DENOISE:
            check.window("The denoise window size", s.denoiseWindowSize);
            check.positive("The denoise radius", s.denoiseRadius);
            break;
        case A::SOR:
            // One neighbour is the point itself: fewer than 2 leave no distance to average.
            check.atLeast("The number of neighbors", s.sorNeighbors, 2);
            check.atMost("The number of neighbors", s.sorNeighbors, kMaxNeighbours);
            check.notNaN("The standard deviation multiplier", s.sorStdDevMultiplier);
            break;
        case A::DISTANCE_SUBSAMPLING:
            check.notNegative("The subsampling radius", s.subsampleRadius);
            break;
        case A::REMOVE_BORDERS:
            check.atLeast("The border width in pixels", s.borderPixels, 0);
            // All four crop sides (low x, high x, low y, high y) must be non-negative; a negative
            // one would grow the grid rather than crop it.
            for (int i = 0; i < 4; ++i) check.atLeast("Each border crop", s.borderCrop[i], 0);
            break;
        case A::VIEWING_ANGLE:
            check.notNaN("The maximum viewing angle", s.maxViewingAngle);
            break;
        case A::ADDITIVE_NOISE:
            check.notNegative("The noise standard deviation", s.noiseStandardDeviation);
            break;
        case A::RANDOM_SUBSAMPLING:
            // The range test is negated rather than written as "below 0 or above 1" so that a NaN
            // probability, for which every comparison is false, is rejected too.
            if (!(s.discardProbability >= 0.0 && s.discardProbability <= 1.0))
                check.fail(fmt::format("The discard probability must lie in [0, 1], got {}", s.discardProbability));
            // finalPointsNum is unsigned, so only the upper bound can be broken; zero passes.
            if (s.finalPointsNum > kMaxFinalPoints)
                check.fail(fmt::format("The final number of points may be at most {}, got {}", kMaxFinalPoints,
                                       s.finalPointsNum));
            break;
        case A::INVERT_NORMALS:
            break;
        case A::VOXEL_GRID:
            check.positive("The voxel grid leaf size", s.leafSizeVoxelGrid);
            break;
        case A::UNIFORM_SUBSAMPLING:
            check.positive("The uniform subsampling leaf size", s.leafSizeUniform);
            break;
        case A::RADIUS_OUTLIER_REMOVAL:
            check.notNegative("The outlier radius", s.outlierRadius);
            check.atLeast("The minimum number of neighbors", s.minNeighborsWithinRadius, 0);
            break;
        case A::CLUSTERED_ITERATIVE:
            check.atLeast("The maximum number of points per cluster", s.maxPointsPerClusterIterative, 1);
            check.notNegative("The maximum variation", s.maxVariationIterative);
            check.notNegative("The cluster radius", s.clusterRadiusIterative);
            break;
        case A::CLUSTERED_HIERARCHICAL:
            check.atLeast("The maximum number of points per cluster", s.maxPointsPerClusterHierarchical, 1);
            check.notNegative("The maximum variation", s.maxVariationHierarchical);
            break;
        case A::CONNECTED_COMPONENT_REMOVAL:
            check.atLeast("The minimum component size", s.connectedComponentMinSize, 0);
            check.atLeast("The maximum number of components", s.connectedComponentMaxNumber, 0);
            check.atLeast("The dilation radius", s.connectedComponentDilationRadius, 0);
            break;
        case A::FLYING_PIXEL:
            check.window("The flying pixel window size", s.flyingPixelWindowSize);
            check.notNaN("The maximum allowed depth variation", s.flyingPixelMaxAllowedDepthVar);
            check.notNegative("The maximum allowed depth variation", s.flyingPixelMaxAllowedDepthVar);
            break;
        case A::NORMALIZE:
            check.positive("The normalization scale", s.normalizationScale);
            break;
        case A::CURVATURE:
            // The fitted quadric has six coefficients.
            check.atLeast("The number of neighbors", s.numNeighborsCurvature, 6);
            check.atMost("The number of neighbors", s.numNeighborsCurvature, kMaxNeighbours);
            // The in-place path keeps only the first result per input, so the three curvature
            // clouds need new outputs.
            if (!createNew)
                check.fail("Curvature estimation creates three new point clouds per input and cannot change "
                           "the input in place; run it with new point clouds (in_place=False)");
            break;
        case A::QUADRIC_BASED_SUBSAMPLING:
            check.positive("The quadric voxel grid size", s.quadricVoxelGridSize);
            check.notNegative("The consolidating radius", s.quadricConsolidatingRadius);
            // The limit scales with the voxel size: with the defaults, 5 and 30, the radius may
            // reach 50 × 5 = 250. If the voxel size already failed positive(), this message is
            // dropped, because the first reason is kept.
            if (s.quadricConsolidatingRadius > kMaxConsolidatingVoxels * s.quadricVoxelGridSize)
                check.fail(fmt::format("The consolidating radius may be at most {} voxel grid sizes, got {} for a "
                                       "voxel grid size of {}",
                                       kMaxConsolidatingVoxels, s.quadricConsolidatingRadius,
                                       s.quadricVoxelGridSize));
            check.notNegative("The quadric standard deviation", s.quadricStd);
            check.notNaN("The maximum angle", s.quadricMaxAngle);
            check.notNaN("The minimum colour dot product", s.quadricMinColorDot);
            break;
        default:
            // Also reached by any mode value the enum does not name, so filterAll() is never
            // called with one from run().
            check.fail(fmt::format("Unknown filtering mode {}", mode));
    }
    return check.reason();
}

/// One list of results per input cloud, in input order.
std::vector<std::vector<CloudContents>> filterAll(int mode, const std::vector<PointCloud*>& clouds,
                                                  const PointCloudFilteringSettings& s) {
    using A = PointCloudFilteringAlgorithm;
    namespace F = Filtering;
    std::vector<std::vector<CloudContents>> results(clouds.size());
    if (mode == A::NORMALIZE) {
        std::vector<const PointCloud*> inputs(clouds.begin(), clouds.end());
        std::vector<CloudContents> normalized = F::normalize(inputs, s);
        for (size_t i = 0; i < clouds.size(); ++i) results[i].push_back(std::move(normalized[i]));
        return results;
    }
    using One = CloudContents (*)(const PointCloud&, const PointCloudFilteringSettings&);
    // Stays null only for NORMALIZE and CURVATURE, which are handled without it, and for unknown
    // modes, which invalidSettings() rejects before run() calls this.
    One one = nullptr;
    switch (mode) {
        case A::NORMALS: one = &F::computeNormals; break;
        case A::DENOISE: one = &F::denoise; break;
        case A::SOR: one = &F::statisticalOutlierRemoval; break;
        case A::DISTANCE_SUBSAMPLING: one = &F::distanceSubsampling; break;
        case A::REMOVE_BORDERS: one = &F::removeBorders; break;
        case A::VIEWING_ANGLE: one = &F::viewingAngleFilter; break;
        case A::ADDITIVE_NOISE: one = &F::additiveNoise; break;
        case A::RANDOM_SUBSAMPLING: one = &F::randomSubsampling; break;
        case A::INVERT_NORMALS: one = &F::invertNormals; break;
        case A::VOXEL_GRID: one = &F::voxelGridSubsampling; break;
        case A::UNIFORM_SUBSAMPLING: one = &F::uniformSubsampling; break;
        case A::RADIUS_OUTLIER_REMOVAL: one = &F::radiusOutlierRemoval; break;
        case A::CLUSTERED_ITERATIVE: one = &F::clusteredIterativeSubsampling; break;
        case A::CLUSTERED_HIERARCHICAL: one = &F::clusteredHierarchicalSubsampling; break;
        case A::CONNECTED_COMPONENT_REMOVAL: one = &F::connectedComponentRemoval; break;
        case A::FLYING_PIXEL: one = &F::flyingPixelFilter; break;
        case A::QUADRIC_BASED_SUBSAMPLING: one = &F::quadricBasedSubsampling; break;
        default: break;
    }
    // Any exception from a filter leaves this function at once, so the caller never sees partial
    // results.
    for (size_t i = 0; i < clouds.size(); ++i) {
        if (mode == A::CURVATURE)
            results[i] = F::curvature(*clouds[i], s);
        else
            results[i].push_back(one(*clouds[i], s));
    }
    return results;
}

// Swapping hands the new vectors to the cloud without copying; contents is left holding the
// cloud's former points, normals and colours and must not be used as a result again.
void moveContents(CloudContents& contents, PointCloud& cloud) {
    cloud.points().swap(contents.points);
    cloud.normals().swap(contents.normals);
    cloud.colors().swap(contents.colors);
    cloud.setDimensions(contents.width, contents.height);
}

}  // namespace

// Keeps the pointers only; the clouds are neither copied nor owned, and each may be null until
// run() checks it.
PointCloudFilteringAlgorithm::PointCloudFilteringAlgorithm(const std::vector<PointCloud*>& clouds)
    : Algorithm(static_cast<int>(clouds.size())), m_clouds(clouds) {}

PointCloudFilteringAlgorithm::~PointCloudFilteringAlgorithm() = default;

// A null algorithm pointer only tests whether the list fits. The index in a refusal is the
// position of the first entry that is not a point cloud, because every entry before it has been
// pushed.
bool PointCloudFilteringAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm) {
    if (data.empty()) return refuse("no point clouds given");
    std::vector<PointCloud*> clouds;
    for (Data* entry : data) {
        auto* cloud = dynamic_cast<PointCloud*>(entry);
        if (!cloud) return refuse(fmt::format("input {} is not a point cloud", clouds.size()));
        clouds.push_back(cloud);
    }
    if (algorithm) *algorithm = new PointCloudFilteringAlgorithm(clouds);
    return true;
}

// The values are stored as given; nothing is checked until run() calls invalidSettings().
void PointCloudFilteringAlgorithm::setQuadricBasedSubsamplingParameter(double voxelGridSize,
                                                                        double consolidatingRadius, double std,
                                                                        double maxAngle, double minColorDot,
                                                                        bool useColors) {
    m_settings.quadricVoxelGridSize = voxelGridSize;
    m_settings.quadricConsolidatingRadius = consolidatingRadius;
    m_settings.quadricStd = std;
    m_settings.quadricMaxAngle = maxAngle;
    m_settings.quadricMinColorDot = minColorDot;
    m_settings.quadricUseColors = useColors;
}

namespace {

/// Every setting under its key, in the order they are written.
template <class Settings, class Visitor>
void visitSettings(Settings& s, Visitor&& visit) {
    // Settings may be const or not, so one list serves both reading and writing. useGPU is left
    // out because run() copies it from the algorithm's own flag.
    visit("normalWindowSize", s.normalWindowSize);
    visit("normalRadius", s.normalRadius);
    visit("normalDistanceThreshold", s.normalDistanceThreshold);
    visit("normalRemovePoints", s.normalRemovePoints);
    visit("normalUseNN", s.normalUseNN);
    visit("denoiseWindowSize", s.denoiseWindowSize);
    visit("denoiseRadius", s.denoiseRadius);
    visit("sorNeighbors", s.sorNeighbors);
    visit("sorStdDevMultiplier", s.sorStdDevMultiplier);
    visit("subsampleRadius", s.subsampleRadius);
    visit("borderPixels", s.borderPixels);
    visit("borderCrop", s.borderCrop);
    visit("maxViewingAngle", s.maxViewingAngle);
    visit("noiseStandardDeviation", s.noiseStandardDeviation);
    visit("addNoiseInNormalDirection", s.addNoiseInNormalDirection);
    visit("discardProbability", s.discardProbability);
    visit("finalPointsNum", s.finalPointsNum);
    visit("leafSizeVoxelGrid", s.leafSizeVoxelGrid);
    visit("leafSizeUniform", s.leafSizeUniform);
    visit("outlierRadius", s.outlierRadius);
    visit("minNeighborsWithinRadius", s.minNeighborsWithinRadius);
    visit("maxPointsPerClusterIterative", s.maxPointsPerClusterIterative);
    visit("maxVariationIterative", s.maxVariationIterative);
    visit("clusterRadiusIterative", s.clusterRadiusIterative);
    visit("maxPointsPerClusterHierarchical", s.maxPointsPerClusterHierarchical);
    visit("maxVariationHierarchical", s.maxVariationHierarchical);
    visit("connectedComponentMinSize", s.connectedComponentMinSize);
    visit("connectedComponentMaxNumber", s.connectedComponentMaxNumber);
    visit("connectedComponentDilationRadius", s.connectedComponentDilationRadius);
    visit("flyingPixelWindowSize", s.flyingPixelWindowSize);
    visit("flyingPixelMaxAllowedDepthVar", s.flyingPixelMaxAllowedDepthVar);
    visit("normalizationScale", s.normalizationScale);
    visit("useSphereForNormalization", s.useSphereForNormalization);
    visit("normalizationSameScale", s.normalizationSameScale);
    visit("numNeighborsCurvature", s.numNeighborsCurvature);
    visit("quadricVoxelGridSize", s.quadricVoxelGridSize);
    visit("quadricConsolidatingRadius", s.quadricConsolidatingRadius);
    visit("quadricStd", s.quadricStd);
    visit("quadricMaxAngle", s.quadricMaxAngle);
    visit("quadricMinColorDot", s.quadricMinColorDot);
    visit("quadricUseColors", s.quadricUseColors);
}

}  // namespace

// Self is const for configuration() and non-const for configure(), so both go through the same
// keys in the same order.
template <class Self, class Visit>
void PointCloudFilteringAlgorithm::visitParameters(Self& self, Visit&& visit) {
    // The mode is passed with a predicate accepting only codes in [0, kModeCount), the same range
    // modeName() maps.
    visit("mode", asCode(self.m_mode, [](int code) { return code >= 0 && code < kModeCount; }));
    visit("useGPU", self.m_useGPU);
    visit("createNewPointCloud", self.m_createNew);
    visitSettings(self.m_settings, visit);
}

// A null properties pointer leaves every setting as it was.
void PointCloudFilteringAlgorithm::configure(const Properties* properties) {
    if (properties) visitParameters(*this, ParameterReader{properties});
}

void PointCloudFilteringAlgorithm::configuration(Properties* properties) const {
    if (properties) visitParameters(*this, ParameterWriter{properties});
}

// Gives the same values as the member initialisers and a default-built settings struct.
void PointCloudFilteringAlgorithm::configureDefaults() {
    m_mode = NORMALS;
    m_useGPU = true;
    m_createNew = false;
    m_settings = PointCloudFilteringSettings();
}

std::string PointCloudFilteringAlgorithm::runName() const {
    return std::string("Point cloud filtering (") + modeName(m_mode) + ")";
}

// Checks null pointers before emptiness, then the settings, so a list holding a null cloud reports
// the missing cloud first.
int PointCloudFilteringAlgorithm::run() {
    for (size_t i = 0; i < m_clouds.size(); ++i) {
        if (!m_clouds[i]) {
            return fail(IncompleteInput, fmt::format("point cloud {} is missing", i));
        }
    }
    if (m_clouds.empty()) {
        return fail(IncompleteInput, "no point clouds given");
    }
    if (auto reason = invalidSettings(m_mode, m_settings, m_createNew)) {
        return fail(InvalidInput, *reason);
    }

    std::vector<std::vector<CloudContents>> results;
    try {
        // A copy keeps m_settings untouched, so the run's useGPU never appears in the settings()
        // the caller sees.
        PointCloudFilteringSettings settings = m_settings;
        settings.useGPU = m_useGPU;
        results = filterAll(m_mode, m_clouds, settings);
    } catch (const Filtering::FilterError& e) {
        // FilterError is caught before std::exception, its base through std::runtime_error; in the
        // other order it would be reported as a library error.
        return fail(InvalidInput, e.what());
    } catch (const std::bad_alloc&) {
        // bad_alloc is also a std::exception, so it too must be caught before the last handler to
        // keep its own failure code.
        return fail(OutOfMemory, "out of memory");
    } catch (const std::exception& e) {
        return fail(Error, libraryFailure(e));
    }

    // Every cloud succeeded: only now does anything reach the inputs or the outputs.
    // A Ctrl-C that came while this ran is heard before the inputs change, not after: heard
    // once the call has returned, it raised with the inputs already changed.
    Interruption::check();
    // Each result was computed from the inputs as they were, so a cloud listed twice takes two
    // results of the same original cloud, one after the other.
    for (size_t i = 0; i < m_clouds.size(); ++i) {
        PointCloud& input = *m_clouds[i];
        // In place there is exactly one result per input, because curvature, the only mode with
        // three, is refused in place by invalidSettings().
        if (!m_createNew) {
            moveContents(results[i].front(), input);
            // Emitted once per listed cloud, after its contents and dimensions have both changed.
            input.signalDataChanged.emitSignal();
            continue;
        }
        // Outputs are added in input order and, within one input, in the order the filter returned
        // them.
        for (CloudContents& contents : results[i]) {
            // Each new cloud takes the input's name plus the result's suffix, its transform to
            // world and its components, then receives the contents; m_output takes ownership.
            auto output = std::make_unique<PointCloud>();
            output->setName(input.name() + contents.nameSuffix);
            output->setMatrixToWorld(input.matrixToWorld());
            output->components() = input.components();
            moveContents(contents, *output);
            m_output.add(std::move(output));
        }
    }
    return Success;
}

}  // namespace Tervalon
