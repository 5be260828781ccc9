// Binds platform/vision/tracking/TrackingSequenceComparisonAlgorithm.h: compare_tracking_sequences.
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "platform/bindings/Dedent.h"
#include "platform/core/Properties.h"
#include "platform/data/DataList.h"
#include "platform/data/TrackingSequence.h"
#include "platform/vision/tracking/TrackingSequenceComparisonAlgorithm.h"
#include "vision/functions/FunctionRegistration.h"
#include "vision/module/AlgorithmRunner.h"
#include "vision/module/CompatibilityCheck.h"
#include "vision/module/ParameterKeywords.h"

#include <utility>

namespace py = pybind11;

namespace Tervalon::VisionPython {
namespace {

using Comparison = TrackingSequenceComparisonAlgorithm;
using Result = std::pair<Comparison::Statistics<double>, Comparison::Statistics<Eigen::Vector2d>>;

// The text is tab-indented and starts with a newline; bindCompareTrackingSequences passes it
// through PyBridgeTools::dedent before attaching it.
constexpr const char* kCompareDoc = R"(
	Algorithm to compare two TrackingSequences in terms of relative pose error (RPE) and absolute trajectory error (ATE),
	the ATE is well-suited for measuring the performance of visual SLAM systems. In contrast, the RPE is well-suited for measuring the 
	drift of a visual odometry system, for example the drift per second. References: `TUM-Benchmark-Tools`_. `TUM-Benchmark-Article`_.

	Parameters:
		reference: reference tracking sequence.
		input: target tracking sequence, which is being compared to the reference.
		iter_delta_rpe: only consider pose pairs that have a distance of delta (in terms of number of frames).
		use_auto_alignment: align the tracking sequences before comparing.
		use_interpolation: compared with interpolated poses, instead of closest match.
		use_timestamp_filtering_ate: when searching for ate correspondences between two tracking sequences, filter the ones with big timestamp differences.
		use_timestamp_filtering_rpe: when searching for rpe correspondences between two tracking sequences, filter the ones with timestamp differences that are greater the max_diff_two_consecutive_timestamps from source tracking sequence.
		timestamp_filtering_ate_max_distance: threshold used for filtering correspondences when ``use_timestamp_filtering_ate`` is set to True.
		allow_duplicates: allow different poses to have the same timestamps, only the closest would be used.

	Returns:
		- absolute trajectory error statistics.
		- relative pose error statistics array 2 (angle error, translational error).

	.. _TUM-Benchmark-Tools: https://cvg.cit.tum.de/data/datasets/rgbd-dataset/tools
	.. _TUM-Benchmark-Article: https://cvg.cit.tum.de/_media/spezial/bib/sturm12iros.pdf)";

// Checks the two sequences, configures a comparison with the keyword values, runs it and returns
// its ATE and RPE statistics as a pair.
Result compareTrackingSequences(TrackingSequence* reference, TrackingSequence* input, int iterDeltaRpe,
                                bool useAutoAlignment, bool useInterpolation, bool useTimestampFilteringAte,
                                bool useTimestampFilteringRpe, double timestampFilteringAteMaxDistance,
                                bool allowDuplicates) {
    // The list exists only for the compatibility check, with the reference first and the input
    // second.
    DataList list;
    list.add(reference);
    list.add(input);
    // Runs before the comparison is built or configured, so an unsuitable pair is rejected without
    // any computation.
    requireCompatible<Comparison>(list);

    // Timestamps are seconds; the threshold is milliseconds. The algorithm refuses
    // iter_delta_rpe < 1, a negative or NaN threshold, and fewer than 3 associated poses.
    Comparison algorithm(reference, input);
    Properties properties;
    // Writing the comparison's own configuration first means any key not overwritten below goes
    // back to configure with the value it already has.
    algorithm.configuration(&properties);
    // The arguments reach the comparison through its configuration, read by the same rules
    // as a saved one; each key is the one its setting has in the comparison's list.
    const auto key = [&](auto member) { return parameterKey(algorithm, member); };
    // refIdx is pinned to 0, matching the reference's place first in the list and first in the
    // constructor; it is not offered as a keyword.
    properties.setParam(key(&Comparison::refIdx), 0);
    properties.setParam(key(&Comparison::iterDeltaRpe), iterDeltaRpe);
    properties.setParam(key(&Comparison::useAutoAlignment), useAutoAlignment);
    properties.setParam(key(&Comparison::useInterpolation), useInterpolation);
    properties.setParam(key(&Comparison::useTimestampFilteringAte), useTimestampFilteringAte);
    properties.setParam(key(&Comparison::useTimestampFilteringRpe), useTimestampFilteringRpe);
    properties.setParam(key(&Comparison::timestampFilteringAteMaxDistance), timestampFilteringAteMaxDistance);
    properties.setParam(key(&Comparison::allowDuplicates), allowDuplicates);
    // configure must follow every setParam, and runAlgorithm must follow configure, or the run
    // uses stale settings.
    algorithm.configure(&properties);
    runAlgorithm(algorithm);

    // first holds the ATE statistics of scalars; second holds the RPE statistics of 2-vectors,
    // which the docstring gives as angle error then translational error.
    Result result;
    result.first = algorithm.ateStatistics;
    result.second = algorithm.rpeStatistics();
    return result;
}

}  // namespace

// The comparison built on the dummy sequence, used for both inputs, only supplies keyword names
// and default values; it is never run.
void bindCompareTrackingSequences(py::module_& module, const DummyInputs& dummies) {
    const Comparison defaults(dummies.trackingSequence.get(), dummies.trackingSequence.get());
    Properties configuration;
    defaults.configuration(&configuration);
    // Each keyword is its setting's key in snake case, and defaults to the value a default
    // comparison writes (read back as the type given).
    const auto keyword = [&](auto member) { return parameterKeyword(defaults, member); };
    // paramOrDefault returns fallback when the key is absent, and the fallback's type sets the
    // read type; the threshold's 20 is an int, so its default is read as an int.
    const auto written = [&](auto member, auto fallback) {
        return configuration.paramOrDefault(parameterKey(defaults, member), fallback);
    };
    using C = Comparison;
    const std::string doc = PyBridgeTools::dedent(kCompareDoc, true);
    // reference and input are positional; everything after py::kw_only() must be passed by
    // keyword. iter_delta_rpe defaults to a fixed 1 rather than a written value.
    module.def("compare_tracking_sequences", &compareTrackingSequences, py::arg("reference"), py::arg("input"),
               py::kw_only(), py::arg(keyword(&C::iterDeltaRpe).c_str()) = 1,
               py::arg(keyword(&C::useAutoAlignment).c_str()) = written(&C::useAutoAlignment, true),
               py::arg(keyword(&C::useInterpolation).c_str()) = written(&C::useInterpolation, true),
               py::arg(keyword(&C::useTimestampFilteringAte).c_str()) = written(&C::useTimestampFilteringAte, true),
               py::arg(keyword(&C::useTimestampFilteringRpe).c_str()) = written(&C::useTimestampFilteringRpe, true),
               py::arg(keyword(&C::timestampFilteringAteMaxDistance).c_str()) =
                   written(&C::timestampFilteringAteMaxDistance, 20),
               py::arg(keyword(&C::allowDuplicates).c_str()) = written(&C::allowDuplicates, false), doc.c_str());
}

}  // namespace Tervalon::VisionPython
