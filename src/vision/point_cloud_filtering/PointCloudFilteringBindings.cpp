// Binds platform/vision/filtering/PointCloudFilteringAlgorithm.h: the point_cloud_filtering functions.
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "platform/bindings/Dedent.h"
#include "platform/data/DataList.h"
#include "platform/data/PointCloud.h"
#include "platform/vision/filtering/PointCloudFilteringAlgorithm.h"
#include "vision/module/AlgorithmRunner.h"
#include "vision/module/CompatibilityCheck.h"
#include "vision/module/RegistrationSteps.h"
#include "vision/module/ReleasedRun.h"
#include "vision/module/WholeNumbers.h"

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace py = pybind11;

namespace Tervalon::VisionPython {

namespace {

using Filter = PointCloudFilteringAlgorithm;
/// The clouds of a call, held for its whole length: converting a later argument may run
/// Python code (__float__, __bool__) that drops the caller's list and with it the clouds.
using Clouds = std::vector<std::shared_ptr<PointCloud>>;
using Result = std::vector<std::shared_ptr<PointCloud>>;
// Gives WholeNumbers the argument name for its error, so remove_borders refuses a border_crop of
// 2.5 or 2**32 with a ValueError that starts "border_crop must hold whole numbers".
struct BorderCrop {
    static constexpr const char* text = "border_crop";
};

/// The run every filter shares: check, configure the mode, the shared switches and the
/// filter's own settings, run, and hand back the new clouds (none when in place).
/// `releaseLock` (for a filter that takes long next to copying its input): a run that makes
/// new clouds works on copies of the inputs without the interpreter lock, so that other
/// Python threads, and other calls, go on meanwhile and none can change the points under
/// it. A run in place changes its inputs and keeps the lock.
Result runPointCloudFilter(const Clouds& clouds, Filter::FilteringMode mode, bool useGpu, bool inPlace,
                           const std::function<void(Filter&)>& setOwnSettings, bool releaseLock = false) {
    // An empty list is refused before any check or copy, so no filter function below ever runs an
    // algorithm without input.
    if (clouds.empty()) throw py::value_error("Empty list is not supported");
    // The algorithm takes raw pointers, which stay valid because `clouds` holds a shared owner of
    // each for the whole call.
    std::vector<PointCloud*> inputs;
    for (const std::shared_ptr<PointCloud>& cloud : clouds) inputs.push_back(cloud.get());
    {
        // The check runs on the caller's clouds, before any copy replaces them in `inputs`, and in
        // its own scope, so the temporary DataList is gone before the run.
        DataList checked;
        for (PointCloud* cloud : inputs) checked.add(cloud);
        requireCompatible<Filter>(checked);
    }
    // A run in place must write into the caller's clouds, so it never works on copies and keeps
    // the lock even when the filter asks for release. Example: sor_filter with in_place=True runs
    // on the originals under the lock; with in_place=False both clouds of a two-cloud call are
    // copied and the run goes on without the lock.
    releaseLock = releaseLock && !inPlace;
    // Owns the copies until this function returns; the algorithm holds only raw pointers to them,
    // so they must outlive both the run and the extraction of its outputs.
    std::vector<std::unique_ptr<Data>> copies;
    if (releaseLock) {
        // Taken by reference, so each entry of `inputs` is replaced by a pointer to its copy and
        // the algorithm sees only copies.
        for (PointCloud*& cloud : inputs) {
            copies.push_back(cloud->cloneData());
            cloud = static_cast<PointCloud*>(copies.back().get());
        }
    }
    // Built on whatever `inputs` now holds, originals or copies. The settings lambda runs here,
    // while the call's arguments that it captures by reference are still alive.
    Filter algorithm(inputs);
    algorithm.setMode(mode);
    algorithm.setUseGPU(useGpu);
    // in_place=True turns new-cloud creation off, so the filter writes into its inputs and nothing
    // is extracted afterwards.
    algorithm.setCreateNewPointCloud(!inPlace);
    setOwnSettings(algorithm);
    if (inPlace) {
        // The caller's clouds now hold the result, so an empty list is returned, as the Returns
        // section of the docstrings states.
        runAlgorithm(algorithm);
        return {};
    }
    std::vector<std::unique_ptr<PointCloud>> outputs;
    // Only the new-cloud path can release the lock, and only for a filter that asked for it; both
    // forms fill `outputs` with the run's PointCloud outputs.
    if (releaseLock)
        runAlgorithmExtractAll<PointCloud>(algorithm, outputs, ComputeReleasingLock{});
    else
        runAlgorithmExtractAll<PointCloud>(algorithm, outputs);
    // The unique owners move into shared owners so that Python can hold the clouds. The list holds
    // as many clouds as the run produced; nothing checks that count against the inputs, and
    // estimate_curvature's docstring names three output clouds.
    Result result;
    result.reserve(outputs.size());
    for (auto& output : outputs) result.emplace_back(std::move(output));
    return result;
}

// The parts every docstring shares. Each filter's template places them with {0} and {1}.
constexpr const char* kParameters =
    "\n\t\tParameters:"
    "\n\t\t\tpoint_clouds: input point cloud."
    "\n\t\t\tuse_gpu: attempts to improve performance by moving some of the computation onto the GPU."
    "\n\t\t\tin_place: if set to True, input point clouds are overriden, instead of generating output.";
// kParameters and kReturns fill {0} and {1} of each template. They start with a newline and the
// same two-tab indent as the templates, so after dedent the shared lines and the filter's own
// lines form one section.
constexpr const char* kReturns =
    "\n\t\tReturns:"
    "\n\t\t\tlist [ pointCloud ]: list of filtered point clouds, return Empty list if ``in_place`` is True.";

// Each template's own parameter lines follow {0} at three tabs, the depth of kParameters' entries,
// so they continue the Parameters list that kParameters opens.
constexpr const char* kComputeNormalsDoc =
    "\n\t\tComputes a normal for each point from the relative positions of itself and other nearby points. "
    "\n\t\tFor a dense cloud with non-zero camera intrinsics and a non-identity transform matrix, the normals are "
    "chosen to point towards the camera."
    "\n"
    "\n\t\t{0}"
    "\n\t\t\twindow_size: for dense clouds with ``use_nn`` off, the range around each point used (1 to 101)."
    "\n\t\t\tradius: for non-dense clouds or with ``use_nn`` on, the radius within which neighbours are used."
    "\n\t\t\tdistance_threshold:  for dense clouds with ``use_nn`` off, decides whether two points are too far "
    "apart to be used together."
    "\n\t\t\tremove_points: points where the computation fails are removed, otherwise their normal is set to NAN."
    "\n\t\t\tuse_nn: dense clouds take the approach of sparse ones (no effect on sparse clouds)."
    "\n"
    "\n\t\t{1}";

constexpr const char* kDenoiseDoc =
    "\n\t\tFits a plane at the position of each point, using randomly chosen points from the vicinity of that target "
    "point. "
    "\n\t\tThe point is then moved onto that plane; points with 5 or fewer neighbours in range are left as they "
    "are."
    "\n"
    "\n\t\t{0}"
    "\n\t\t\twindow_size: with ``use_gpu`` on and a dense cloud, the search range for neighbour voxels."
    "\n\t\t\tradius: with ``use_gpu`` off or a non-dense cloud, the search range in millimetres for the nearest "
    "neighbour voxels when the local plane is estimated."
    "\n"
    "\n\t\t{1}";

constexpr const char* kSorDoc =
    "\n\t\tThis mode removes all points where the average distance to the ``neighbors`` nearest neighbors exceeds "
    "a threshold. "
    "\n\t\tThe threshold is the average of that distance over all points plus its standard deviation times "
    "``std_dev_multiplier``."
    "\n"
    "\n\t\t{0}"
    "\n\t\t\tneighbors: k+1 in that equation, the number of neighbours used per point (at least 2)."
    "\n\t\t\tstd_dev_multiplier: the multiplier M, lower values filter more strictly."
    "\n"
    "\n\t\t{1}";

constexpr const char* kDistanceSubsamplingDoc =
    "\n\t\tRemoves all points where one of their nearest neighbors is closer than a specified distance. "
    "\n\t\tPoints are visited in order, and a point stays unless a point kept before it is that close."
    "\n"
    "\n\t\t{0}"
    "\n\t\t\tradius_mm: that minimum distance in millimetres."
    "\n"
    "\n\t\t{1}";

constexpr const char* kRemoveBordersDoc =
    "\n\t\tIf the point cloud is dense, this removes the boundary by an erosion operation. "
    "\n\t\tOn other clouds it does nothing."
    "\n"
    "\n\t\t{0}"
    "\n\t\t\tborder_pixels: the size of the erosion in pixels of the dense cloud."
    "\n\t\t\tborder_crop:  four indices of further cropping after the erosion, the thickness of the boundary strip "
    "to remove, in the order low x, high x, low y, high y."
    "\n"
    "\n\t\t{1}";

constexpr const char* kViewingAngleDoc =
    "\n\t\tRemoves all points where the dot product between a points' normal vector and the normalized vector from "
    "the origin "
    "\n\t\tto that point falls below a given threshold. "
    "\n\t\tThe camera sits at the origin, and the angle is measured between the normal and the direction from the "
    "point to the camera, so surfaces facing the camera stay. "
    "\n\t\tDoes nothing on point clouds without normals."
    "\n"
    "\n\t\t{0}"
    "\n\t\t\tmax_viewing_angle: the largest allowed angle between the normal and the direction to the camera, in "
    "degrees."
    "\n"
    "\n\t\t{1}";

constexpr const char* kAdditiveNoiseDoc =
    "\n\t\tAdds Gaussian noise to the position of all points."
    "\n"
    "\n\t\t{0}"
    "\n\t\t\tnoise_standard_deviation_mm: the standard deviation of the distribution in millimetres."
    "\n\t\t\tadd_noise_in_normal_direction: on clouds with normals, each point moves along its normal by a "
    "length drawn from the distribution."
    "\n"
    "\n\t\t{1}";

constexpr const char* kRandomSubsamplingDoc =
    "\n\t\tDiscards points from the point cloud at random. "
    "\n"
    "\n\t\t{0}"
    "\n\t\t\tdiscard_probability: each point is dropped independently with this probability, between 0 and 1."
    "\n\t\t\tfinal_points_num: the number of points to end with: a surplus is dropped at random, a shortfall is "
    "filled by duplicating random points, and where more points are missing than the cloud holds, the whole cloud "
    "is duplicated, several times if need be."
    "\n"
    "\n\t\t{1}";

constexpr const char* kInvertNormalsDoc =
    "\n\t\tFlips all normals."
    "\n"
    "\n\t\t{0}"
    "\n"
    "\n\t\t{1}";

constexpr const char* kVoxelGridDoc =
    "\n\t\tConverts the point cloud to a voxel grid, then creates a new point cloud by averaging the points inside "
    "each voxel."
    "\n"
    "\n\t\t{0}"
    "\n\t\t\tleaf_size: the voxel size in millimetres."
    "\n"
    "\n\t\t{1}";

constexpr const char* kUniformDoc =
    "\n\t\tConverts the point cloud to a voxel grid, then creates a new point cloud by keeping the points closest "
    "to each voxel center and discarding the rest."
    "\n"
    "\n\t\t{0}"
    "\n\t\t\tleaf_size: the voxel size in millimetres."
    "\n"
    "\n\t\t{1}";

constexpr const char* kRadiusOutlierDoc =
    "\n\t\tRemoves all points that have less than the required number of neighbors inside the given radius."
    "\n"
    "\n\t\t{0}"
    "\n\t\t\tradius: the search radius in millimetres."
    "\n\t\t\tmin_num_neighbors: the number of other points needed inside it to keep a point."
    "\n"
    "\n\t\t{1}";

constexpr const char* kClusteredIterativeDoc =
    "\n\t\tDownsamples the point cloud by grouping nearby points into clusters, then replacing them with the "
    "average over each cluster. "
    "\n\t\tClusters grow by adding nearby points that meet the three settings."
    "\n"
    "\n\t\t{0}"
    "\n\t\t\tmax_points_per_cluster: a full cluster makes a new one start."
    "\n\t\t\tmax_variation: a point is not added if the cluster's variation (variance along the least "
    "significant principal component divided by the sum of the variances along all three) would rise above it."
    "\n\t\t\tcluster_radius: the largest distance in millimetres between points of one cluster."
    "\n"
    "\n\t\t{1}";

constexpr const char* kClusteredHierarchicalDoc =
    "\n\t\tDownsamples the point cloud by grouping nearby points into clusters, then replacing them with the "
    "average over each cluster. "
    "\n\t\tClusters start as the whole cloud and are split along their most significant principal component while "
    "they break the settings; a cluster of equal points cannot be split and stays as it is."
    "\n"
    "\n\t\t{0}"
    "\n\t\t\tmax_points_per_cluster: larger clusters are split."
    "\n\t\t\tmax_variation: clusters of higher variation (variance along the least significant principal "
    "component divided by the sum of the variances along all three) are split."
    "\n"
    "\n\t\t{1}";

constexpr const char* kConnectedComponentDoc =
    "\n\t\tIf the point cloud is dense, this filter groups the point clouds index map into connected components "
    "and discards "
    "\n\t\tall points with indices whose component does not reach the specified minimum size. "
    "\n\t\tOn other clouds it does nothing."
    "\n"
    "\n\t\t{0}"
    "\n\t\t\tmin_size: the smallest component kept, in pixels of the dense cloud."
    "\n\t\t\tmax_number: the largest number of components that remain."
    "\n\t\t\tdilation_radius: when greater than 0, the index map is first dilated by this radius."
    "\n"
    "\n\t\t{1}";

constexpr const char* kFlyingPixelDoc =
    "\n\t\tIf the point cloud is dense this filter converts it to a depth image, then for each pixel of that depth "
    "image computes "
    "\n\t\tthe mean of the absolute difference between the pixel and all other pixels in a given search window "
    "centered on it. "
    "\n\t\tA point whose mean exceeds the threshold is dropped; on other clouds the filter does nothing."
    "\n"
    "\n\t\t{0}"
    "\n\t\t\twindow_size: the diameter of the search window, which must be odd (an even value is reduced by 1), "
    "at most 101."
    "\n\t\t\tmax_allowed_depth_var: the threshold for that mean."
    "\n"
    "\n\t\t{1}";

constexpr const char* kNormalizeDoc =
    "\n\t\tMoves the point clouds such that the center is at the coordinate origin. "
    "\n\t\tThe positions are then scaled: "
    "\n\t\t* Sphere mode: the point farthest from the centre ends at half the scale. "
    "\n\t\t* Bounding Box mode: the largest side of the axis-aligned bounding box ends at the scale."
    "\n"
    "\n\t\t{0}"
    "\n\t\t\tscale: the target size in millimetres."
    "\n\t\t\tsame_scale: one factor for all clouds of the call (then typically only the largest meets the "
    "target), otherwise each cloud separately."
    "\n\t\t\tuse_sphere: sphere mode instead of bounding-box mode."
    "\n"
    "\n\t\t{1}";

// This docstring asks for in_place=False, while the binding below defaults in_place to True like
// every other filter, so a call must pass it explicitly to get the new clouds.
constexpr const char* kCurvatureDoc =
    "\n\t\tComputes the direction of maximum curvature at each point, then creates 3 output point clouds that "
    "encode the 3 components "
    "\n\t\tof this direction vector as heat map (red > blue) stored in the point colors. "
    "\n\t\tThe clouds are new, so this filter needs ``in_place=False``."
    "\n"
    "\n\t\t{0}"
    "\n\t\t\tnum_neighbors: the number of nearby points used per point."
    "\n"
    "\n\t\t{1}";

constexpr const char* kQuadricDoc =
    "\n\t\tThis algorithm creates a probabilistic plane quadric at each point, converts the point cloud to a sparse "
    "voxel grid, "
    "\n\t\tthen averages the quadrics and normals of voxels within a certain radius. "
    "\n\t\tThe averaged quadrics and normals of each voxel then give a new point cloud."
    "\n"
    "\n\t\t{0}"
    "\n\t\t\tvoxel_grid_size: the cell size in millimetres."
    "\n\t\t\tconsolidating_radius: the averaging radius in millimetres."
    "\n\t\t\tstd: the variance used to build the quadric."
    "\n\t\t\tmax_angle: neighboring voxels are used only if the angle in degrees between their normal and the "
    "target voxel's normal does not exceed this value."
    "\n\t\t\tmin_color_dot: with colour weighting on, neighboring voxels are used only if the dot product of their "
    "and the target voxel's normalized RGB colours exceeds this value."
    "\n\t\t\tuse_colors: switches the colour weighting on."
    "\n"
    "\n\t\t{1}";

// fmt::runtime is needed because the template arrives as a plain pointer rather than a literal fmt
// can check at compile time. A stray brace therefore throws only when registration runs, so a
// literal brace in a template must be doubled.
std::string docstring(const char* text) {
    return PyBridgeTools::dedent(fmt::format(fmt::runtime(text), kParameters, kReturns), true);
}

}  // namespace

// Every filter function follows one pattern: the cloud list first, then keyword-only use_gpu and
// in_place, both True by default, then the filter's own settings. Each body names its mode and
// passes a lambda that hands those settings to the algorithm.
void bindPointCloudFiltering(py::module_& module) {
    py::module_ m = module.def_submodule("point_cloud_filtering");
    m.attr("__doc__") = py::str(PyBridgeTools::dedent(R"doc(
	Performs various operations on point clouds.)doc", true));

    auto clouds = py::arg("point_clouds");
    // useGpu() and inPlace() build a new defaulted argument for each definition, so every function
    // shows the same two keywords.
    auto useGpu = [] { return py::arg("use_gpu") = true; };
    auto inPlace = [] { return py::arg("in_place") = true; };

    // Each settings lambda captures the call's arguments by reference, which holds because
    // runPointCloudFilter calls it before returning. window_size, radius and distance_threshold
    // are all passed on every call; the docstring says which of them a dense or a sparse cloud
    // uses.
    m.def(
        "compute_normals",
        [](const Clouds& c, bool gpu, bool place, int windowSize, double radius, double distanceThreshold,
           bool removePoints, bool useNN) {
            return runPointCloudFilter(c, Filter::NORMALS, gpu, place, [&](Filter& f) {
                f.setNormalWindowSize(windowSize);
                f.setNormalRadius(radius);
                f.setNormalDistanceThreshold(distanceThreshold);
                f.setNormalRemovePoints(removePoints);
                f.setNormalUseNN(useNN);
            });
        },
        clouds, py::kw_only(), useGpu(), inPlace(), py::arg("window_size") = 5, py::arg("radius") = 5.0,
        py::arg("distance_threshold") = 30.0, py::arg("remove_points") = true, py::arg("use_nn") = false,
        docstring(kComputeNormalsDoc).c_str());
    // window_size and radius are both passed on every call; according to the docstring, the GPU
    // switch and the cloud type decide which of them applies.
    m.def(
        "denoise",
        [](const Clouds& c, bool gpu, bool place, int windowSize, double radius) {
            return runPointCloudFilter(c, Filter::DENOISE, gpu, place, [&](Filter& f) {
                f.setDenoiseWindowSize(windowSize);
                f.setDenoiseRadius(radius);
            });
        },
        clouds, py::kw_only(), useGpu(), inPlace(), py::arg("window_size") = 9, py::arg("radius") = 5.0,
        docstring(kDenoiseDoc).c_str());
    // The only function here that passes true for releaseLock, so with in_place=False it works on
    // copies while other Python threads run; every other filter keeps the lock throughout.
    m.def(
        "sor_filter",
        [](const Clouds& c, bool gpu, bool place, int neighbors, double multiplier) {
            return runPointCloudFilter(
                c, Filter::SOR, gpu, place,
                [&](Filter& f) {
                    f.setSorNeighbors(neighbors);
                    f.setSorStdDevMultiplier(multiplier);
                },
                true);
        },
        clouds, py::kw_only(), useGpu(), inPlace(), py::arg("neighbors") = 7, py::arg("std_dev_multiplier") = 2.5,
        docstring(kSorDoc).c_str());
    // The Python name radius_mm feeds setSubsampleRadius, a separate setter from the radius of the
    // other modes.
    m.def(
        "distance_subsampling",
        [](const Clouds& c, bool gpu, bool place, double radius) {
            return runPointCloudFilter(c, Filter::DISTANCE_SUBSAMPLING, gpu, place,
                                       [&](Filter& f) { f.setSubsampleRadius(radius); });
        },
        clouds, py::kw_only(), useGpu(), inPlace(), py::arg("radius_mm") = 1.0,
        docstring(kDistanceSubsamplingDoc).c_str());
    // border_crop is read through WholeNumbers<4>, so it must hold four whole numbers in the int32
    // range. The default is a zero Vector4i, converted to a Python array when the function is
    // defined.
    m.def(
        "remove_borders",
        [](const Clouds& c, bool gpu, bool place, int borderPixels, const WholeNumbers<4, BorderCrop>& borderCrop) {
            return runPointCloudFilter(c, Filter::REMOVE_BORDERS, gpu, place, [&](Filter& f) {
                f.setBorderPixels(borderPixels);
                // The conversion operator hands the checked Eigen vector to the setter.
                f.setBorderCrop(borderCrop);
            });
        },
        clouds, py::kw_only(), useGpu(), inPlace(), py::arg("border_pixels") = 2,
        py::arg("border_crop") = Eigen::Vector4i::Zero().eval(), docstring(kRemoveBordersDoc).c_str());
    // max_viewing_angle is in degrees; the integer default 70 reaches the double parameter as
    // 70.0.
    m.def(
        "viewing_angle_filter",
        [](const Clouds& c, bool gpu, bool place, double maxAngle) {
            return runPointCloudFilter(c, Filter::VIEWING_ANGLE, gpu, place,
                                       [&](Filter& f) { f.setMaxViewingAngle(maxAngle); });
        },
        clouds, py::kw_only(), useGpu(), inPlace(), py::arg("max_viewing_angle") = 70,
        docstring(kViewingAngleDoc).c_str());
    // Both settings are passed on every call; according to the docstring, noise along normals
    // affects only clouds that have normals.
    m.def(
        "additive_noise_filter",
        [](const Clouds& c, bool gpu, bool place, double deviation, bool alongNormals) {
            return runPointCloudFilter(c, Filter::ADDITIVE_NOISE, gpu, place, [&](Filter& f) {
                f.setNoiseStandardDeviation(deviation);
                f.setAddNoiseInNormalDirection(alongNormals);
            });
        },
        clouds, py::kw_only(), useGpu(), inPlace(), py::arg("noise_standard_deviation_mm") = 2.0,
        py::arg("add_noise_in_normal_direction") = true, docstring(kAdditiveNoiseDoc).c_str());
    // final_points_num is an unsigned int, so a negative count fails argument conversion and the
    // filter never runs.
    m.def(
        "random_subsampling",
        [](const Clouds& c, bool gpu, bool place, double discardProbability, unsigned int finalPointsNum) {
            return runPointCloudFilter(c, Filter::RANDOM_SUBSAMPLING, gpu, place, [&](Filter& f) {
                f.setDiscardProbability(discardProbability);
                f.setFinalPointsNum(finalPointsNum);
            });
        },
        clouds, py::kw_only(), useGpu(), inPlace(), py::arg("discard_probability") = 0.5,
        py::arg("final_points_num") = 65536u, docstring(kRandomSubsamplingDoc).c_str());
    // Has no settings of its own, so the lambda leaves the algorithm as the shared switches set
    // it.
    m.def(
        "invert_normals",
        [](const Clouds& c, bool gpu, bool place) {
            return runPointCloudFilter(c, Filter::INVERT_NORMALS, gpu, place, [](Filter&) {});
        },
        clouds, py::kw_only(), useGpu(), inPlace(), docstring(kInvertNormalsDoc).c_str());
    // voxel_grid_subsampling and uniform_subsampling both take leaf_size, default 2.0, but feed
    // separate setters, so each mode keeps its own value.
    m.def(
        "voxel_grid_subsampling",
        [](const Clouds& c, bool gpu, bool place, double leafSize) {
            return runPointCloudFilter(c, Filter::VOXEL_GRID, gpu, place,
                                       [&](Filter& f) { f.setLeafSizeVoxelGrid(leafSize); });
        },
        clouds, py::kw_only(), useGpu(), inPlace(), py::arg("leaf_size") = 2.0, docstring(kVoxelGridDoc).c_str());
    m.def(
        "uniform_subsampling",
        [](const Clouds& c, bool gpu, bool place, double leafSize) {
            return runPointCloudFilter(c, Filter::UNIFORM_SUBSAMPLING, gpu, place,
                                       [&](Filter& f) { f.setLeafSizeUniform(leafSize); });
        },
        clouds, py::kw_only(), useGpu(), inPlace(), py::arg("leaf_size") = 2.0, docstring(kUniformDoc).c_str());
    // radius feeds setOutlierRadius, which is separate from the normal and the denoise radius.
    m.def(
        "radius_outlier_removal",
        [](const Clouds& c, bool gpu, bool place, double radius, int minNeighbors) {
            return runPointCloudFilter(c, Filter::RADIUS_OUTLIER_REMOVAL, gpu, place, [&](Filter& f) {
                f.setOutlierRadius(radius);
                f.setMinNeighborsWithinRadius(minNeighbors);
            });
        },
        clouds, py::kw_only(), useGpu(), inPlace(), py::arg("radius") = 5.0, py::arg("min_num_neighbors") = 3,
        docstring(kRadiusOutlierDoc).c_str());
    // Shares the Python names max_points_per_cluster and max_variation with the hierarchical
    // function below, but sets the Iterative fields; cluster_radius exists only in this mode.
    m.def(
        "clustered_iterative_subsampling",
        [](const Clouds& c, bool gpu, bool place, int maxPoints, double maxVariation, double clusterRadius) {
            return runPointCloudFilter(c, Filter::CLUSTERED_ITERATIVE, gpu, place, [&](Filter& f) {
                f.setMaxPointsPerClusterIterative(maxPoints);
                f.setMaxVariationIterative(maxVariation);
                f.setClusterRadiusIterative(clusterRadius);
            });
        },
        clouds, py::kw_only(), useGpu(), inPlace(), py::arg("max_points_per_cluster") = 30,
        py::arg("max_variation") = 0.1, py::arg("cluster_radius") = 5.0, docstring(kClusteredIterativeDoc).c_str());
    // Sets only the Hierarchical fields and takes no radius, so the two clustered modes never
    // share settings.
    m.def(
        "clustered_hierarchical_subsampling",
        [](const Clouds& c, bool gpu, bool place, int maxPoints, double maxVariation) {
            return runPointCloudFilter(c, Filter::CLUSTERED_HIERARCHICAL, gpu, place, [&](Filter& f) {
                f.setMaxPointsPerClusterHierarchical(maxPoints);
                f.setMaxVariationHierarchical(maxVariation);
            });
        },
        clouds, py::kw_only(), useGpu(), inPlace(), py::arg("max_points_per_cluster") = 30,
        py::arg("max_variation") = 0.1, docstring(kClusteredHierarchicalDoc).c_str());
    // The default max_number 2147483647 is the largest value an int holds, so by default the
    // number of components is not limited; dilation_radius 0 skips the dilation, according to the
    // docstring.
    m.def(
        "connected_component_removal",
        [](const Clouds& c, bool gpu, bool place, int minSize, int maxNumber, int dilationRadius) {
            return runPointCloudFilter(c, Filter::CONNECTED_COMPONENT_REMOVAL, gpu, place, [&](Filter& f) {
                f.setConnectedComponentMinSize(minSize);
                f.setConnectedComponentMaxNumber(maxNumber);
                f.setConnectedComponentDilationRadius(dilationRadius);
            });
        },
        clouds, py::kw_only(), useGpu(), inPlace(), py::arg("min_size") = 10, py::arg("max_number") = 2147483647,
        py::arg("dilation_radius") = 0, docstring(kConnectedComponentDoc).c_str());
    // An even window_size is passed on as given; the docstring says the filter reduces it by 1, so
    // 4 behaves as 3.
    m.def(
        "flying_pixel_filter",
        [](const Clouds& c, bool gpu, bool place, int windowSize, double maxVariation) {
            return runPointCloudFilter(c, Filter::FLYING_PIXEL, gpu, place, [&](Filter& f) {
                f.setFlyingPixelWindowSize(windowSize);
                f.setFlyingPixelMaxAllowedDepthVar(maxVariation);
            });
        },
        clouds, py::kw_only(), useGpu(), inPlace(), py::arg("window_size") = 3,
        py::arg("max_allowed_depth_var") = 5.0, docstring(kFlyingPixelDoc).c_str());
    // same_scale matters only for calls with more than one cloud, where a single factor then
    // serves all of them.
    m.def(
        "normalize",
        [](const Clouds& c, bool gpu, bool place, double scale, bool sameScale, bool useSphere) {
            return runPointCloudFilter(c, Filter::NORMALIZE, gpu, place, [&](Filter& f) {
                f.setNormalizationScale(scale);
                f.setUseSphereForNormalization(useSphere);
                f.setNormalizationSameScale(sameScale);
            });
        },
        clouds, py::kw_only(), useGpu(), inPlace(), py::arg("scale") = 1.0, py::arg("same_scale") = false,
        py::arg("use_sphere") = true, docstring(kNormalizeDoc).c_str());
    // With the default in_place=True, the call returns an empty list; the curvature clouds come
    // back only with in_place=False.
    m.def(
        "estimate_curvature",
        [](const Clouds& c, bool gpu, bool place, int neighbours) {
            return runPointCloudFilter(c, Filter::CURVATURE, gpu, place,
                                       [&](Filter& f) { f.setNumNeighborsCurvature(neighbours); });
        },
        clouds, py::kw_only(), useGpu(), inPlace(), py::arg("num_neighbors") = 100, docstring(kCurvatureDoc).c_str());
    // The six settings go to a single setter as positional arguments, and five of them are
    // doubles, so reordering the lambda's parameters or the call would swap values without any
    // error.
    m.def(
        "quadric_based_subsampling",
        [](const Clouds& c, bool gpu, bool place, double voxelGridSize, double consolidatingRadius, double std,
           double maxAngle, double minColorDot, bool useColors) {
            return runPointCloudFilter(c, Filter::QUADRIC_BASED_SUBSAMPLING, gpu, place, [&](Filter& f) {
                f.setQuadricBasedSubsamplingParameter(voxelGridSize, consolidatingRadius, std, maxAngle, minColorDot,
                                                      useColors);
            });
        },
        clouds, py::kw_only(), useGpu(), inPlace(), py::arg("voxel_grid_size") = 5.0,
        py::arg("consolidating_radius") = 30.0, py::arg("std") = 0.1, py::arg("max_angle") = 90.0,
        py::arg("min_color_dot") = 0.99, py::arg("use_colors") = true, docstring(kQuadricDoc).c_str());
}

}  // namespace Tervalon::VisionPython
