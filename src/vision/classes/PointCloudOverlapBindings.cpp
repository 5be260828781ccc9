// Binds platform/vision/overlap/PointCloudOverlapAlgorithm.h: PointCloudsOverlap.
#include "vision/classes/OverlapCollisionFlowBindings.h"

#include "platform/bindings/Dedent.h"
#include "platform/bindings/Errors.h"
#include "platform/data/DataList.h"
#include "platform/data/PointCloud.h"
#include "platform/vision/overlap/PointCloudOverlapAlgorithm.h"
#include "vision/module/AlgorithmRunner.h"
#include "vision/module/CompatibilityCheck.h"
#include "vision/module/ParameterKeywords.h"

#include <fmt/format.h>
#include <pybind11/stl.h>

#include <memory>
#include <tuple>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;

namespace Tervalon::VisionPython {

namespace {

using PyBridgeTools::dedent;

// Collects non-owning pointers in the same order as the input, so index i in the algorithm is
// cloud i of the Python list; an empty list gives an empty vector.
std::vector<const PointCloud*> pointersOf(const std::vector<std::shared_ptr<PointCloud>>& clouds) {
    std::vector<const PointCloud*> pointers;
    pointers.reserve(clouds.size());
    for (const auto& cloud : clouds) pointers.push_back(cloud.get());
    return pointers;
}

/// The algorithm borrows its clouds; the Python object holds this subclass, which keeps
/// them alive for as long as the algorithm lives, whatever Python does with its own
/// references.
class PointCloudOverlapKeepingClouds : public PointCloudOverlapAlgorithm {
public:
    // The base is built from pointers taken from clouds before m_clouds takes it over; moving a
    // vector of shared_ptr keeps the same PointCloud objects, so those pointers stay valid.
    explicit PointCloudOverlapKeepingClouds(std::vector<std::shared_ptr<PointCloud>> clouds)
        : PointCloudOverlapAlgorithm(pointersOf(clouds)), m_clouds(std::move(clouds)) {}

private:
    // Owns the clouds for the algorithm's lifetime; never read, only held.
    std::vector<std::shared_ptr<PointCloud>> m_clouds;
};

const char* const kBidirectionalDoc =
    "If set to False, then the oer lap between point clouds 'i' to 'j', will be the same as 'j' to 'i'.";
const char* const kRmsDoc =
    "If set to True then root mean square error is also calculate when building the overlap map.";
const char* const kDistanceDoc =
    "Maximum distance in mm for points in different point clouds to be considered the same one.";
const char* const kAngleDoc =
    "Maximum normal angle in degrees for points in different point clouds to be considered the same one.";

// Four {} placeholders, filled in order by the bidirectional, RMS, distance and angle descriptions
// in bindPointCloudOverlap.
const char* const kInitTemplate = R"(

	Computes the pairwise overlap of a set of dense point clouds.

	Arguments:
		clouds: A list of point clouds to compute the overlap for.
		compute_bidirectional_overlap: {}
		compute_rms: {}
		matching_distance_threshold: {}
		matching_angle_threshold: {}
	)";

const char* const kComputeOverlapDoc = R"(
	Builds the internal overlap map, also return the overlapping points as point clouds.

	Parameters:
		export_overlap_point_clouds: if True, return a list of overlap point_clouds.

	Returns:
		overlap point_clouds.
	)";

const char* const kPairOverlapDoc = R"(
	Return the overlap between the source and target point clouds. ``compute_overlap`` must be called before this function.

	Parameters:
		idx_source: index of source point cloud.
		idx_target: index of target point cloud.

	Returns:
		- overlap factor in range [0;1].
		- contains true for each source point cloud point which overlaps with the target point cloud.
		- RMS error, return -1 if ``compute_rms`` was set to False.
	)";

// Factory behind the Python constructor: it checks the input, builds the owning subclass and
// applies the four settings.
std::unique_ptr<PointCloudOverlapAlgorithm> makeOverlap(std::vector<std::shared_ptr<PointCloud>> clouds,
                                                        bool computeBidirectionalOverlap, bool computeRMS,
                                                        double matchingDistanceThreshold,
                                                        double matchingAngleThreshold) {
    // Rejected first, before any compatibility check or construction happens.
    if (clouds.empty()) throw py::value_error("Empty list is not supported");
    DataList inputs;
    // A list of raw pointers built only for the compatibility check; ownership stays in clouds.
    for (const auto& cloud : clouds) inputs.add(cloud.get());
    // Runs before the algorithm is created, so an unsupported input fails without building
    // anything.
    requireCompatible<PointCloudOverlapAlgorithm>(inputs);

    // The settings are applied after construction, so the keyword values override whatever the
    // constructor set.
    auto algorithm = std::make_unique<PointCloudOverlapKeepingClouds>(std::move(clouds));
    algorithm->setComputeBidirectionalOverlap(computeBidirectionalOverlap);
    algorithm->setComputeRMS(computeRMS);
    algorithm->setMatchingDistanceThreshold(matchingDistanceThreshold);
    algorithm->setMatchingAngleThreshold(matchingAngleThreshold);
    return algorithm;
}

// Shared by compute_overlap and __call__: each call turns the overlap map on and sets the export
// flag for that run only.
std::vector<std::shared_ptr<PointCloud>> computeOverlap(PointCloudOverlapAlgorithm& algorithm,
                                                        bool exportOverlapPointClouds) {
    algorithm.setComputeOverlapMap(true);
    algorithm.setExportOverlapPointClouds(exportOverlapPointClouds);
    // A failed run raises: its map is gone, and reporting it as success would leave the
    // caller with an empty list and no reason.
    runAlgorithm(algorithm);
    // The outputs are taken out of the algorithm; only PointCloud entries are moved into the
    // returned list, in the order extractAll yields them.
    OwningDataList outputs = algorithm.takeOutput();
    std::vector<std::shared_ptr<PointCloud>> clouds;
    for (auto& cloud : outputs.extractAll<PointCloud>()) clouds.push_back(std::move(cloud));
    return clouds;
}

// Returns (overlap, per-point flags, RMS) for one ordered pair of clouds.
std::tuple<double, std::vector<bool>, double> pairOverlap(const PointCloudOverlapAlgorithm& algorithm,
                                                          int source, int target) {
    // Indices are checked against the cloud count: with 3 clouds, 0 to 2 pass, while 3 or -1 raise
    // IndexError.
    const int count = algorithm.numberOfClouds();
    if (source < 0 || source >= count)
        throw py::index_error(fmt::format("idx_source {} is out of range for {} point clouds", source, count));
    if (target < 0 || target >= count)
        throw py::index_error(fmt::format("idx_target {} is out of range for {} point clouds", target, count));
    // Checked after the indices, so a bad index reports IndexError even when no map exists yet.
    if (!algorithm.hasOverlapMap())
        throw PyBridgeTools::AlgorithmExecutionError(
            "No overlap map: compute_overlap must run successfully before pair_overlap");
    std::vector<bool> flags;
    // flags is filled by overlap() alongside the returned factor.
    const double overlap = algorithm.overlap(source, target, &flags);
    // Only the first member of the pair that rms() returns goes back to Python.
    const double rms = algorithm.rms(source, target).first;
    return {overlap, std::move(flags), rms};
}

}  // namespace

void bindPointCloudOverlap(py::module_& m) {
    using Overlap = PointCloudOverlapAlgorithm;
    py::class_<Overlap, Algorithm> cls(m, "PointCloudsOverlap");

    // Each description is dedented once and used twice: inside the constructor docstring and as
    // its property's docstring.
    const std::string bidirectionalDoc = dedent(kBidirectionalDoc, true);
    const std::string rmsDoc = dedent(kRmsDoc, true);
    const std::string distanceDoc = dedent(kDistanceDoc, true);
    const std::string angleDoc = dedent(kAngleDoc, true);
    const std::string initDoc =
        dedent(fmt::format(kInitTemplate, bidirectionalDoc, rmsDoc, distanceDoc, angleDoc), true);

    // The defaults are the library's, read from an algorithm over a two-point cloud.
    const PointCloud dummy({Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(-1, 0, 0)},
                           {Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(0, 1, 0)},
                           {Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(-1, 0, 0)}, 0, 0, "");
    // Both entries point at the same stack cloud; the object only serves to read default settings
    // and key names, and it lives until the function returns.
    const auto defaults = std::make_unique<Overlap>(std::vector<const PointCloud*>{&dummy, &dummy});
    // Each setting's keyword and property are named by its key in the algorithm's list.
    const auto name = [&](const auto& setting) { return parameterKeywordOf(*defaults, setting); };
    // One name per setting, used as both the constructor keyword and the property name, so the two
    // can never disagree.
    const std::string bidirectional = name(defaults->computeBidirectionalOverlap());
    const std::string rms = name(defaults->computeRMS());
    const std::string distance = name(defaults->matchingDistanceThreshold());
    const std::string angle = name(defaults->matchingAngleThreshold());

    // The default values are read once, here, and fixed into the Python signature.
    cls.def(py::init(&makeOverlap), "clouds"_a,
            py::arg(bidirectional.c_str()) = defaults->computeBidirectionalOverlap(),
            py::arg(rms.c_str()) = defaults->computeRMS(),
            py::arg(distance.c_str()) = defaults->matchingDistanceThreshold(),
            py::arg(angle.c_str()) = defaults->matchingAngleThreshold(), initDoc.c_str());
    // The properties read and write the live algorithm, so changing one after construction affects
    // the next compute_overlap.
    cls.def_property(bidirectional.c_str(), &Overlap::computeBidirectionalOverlap,
                     &Overlap::setComputeBidirectionalOverlap, bidirectionalDoc.c_str());
    cls.def_property(rms.c_str(), &Overlap::computeRMS, &Overlap::setComputeRMS, rmsDoc.c_str());
    cls.def_property(distance.c_str(), &Overlap::matchingDistanceThreshold, &Overlap::setMatchingDistanceThreshold,
                     distanceDoc.c_str());
    cls.def_property(angle.c_str(), &Overlap::matchingAngleThreshold, &Overlap::setMatchingAngleThreshold,
                     angleDoc.c_str());

    const std::string computeDoc = dedent(kComputeOverlapDoc, true);
    // compute_overlap and __call__ are two separate bindings of the same function with the same
    // signature and docs.
    cls.def("compute_overlap", &computeOverlap, "export_overlap_point_clouds"_a = false, computeDoc.c_str());
    cls.def("__call__", &computeOverlap, "export_overlap_point_clouds"_a = false, computeDoc.c_str());
    // Python index arguments are plain ints, checked inside pairOverlap before the algorithm is
    // queried.
    cls.def("pair_overlap", &pairOverlap, "idx_source"_a, "idx_target"_a, dedent(kPairOverlapDoc, true).c_str());
}

}  // namespace Tervalon::VisionPython
