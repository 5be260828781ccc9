// Binds platform/vision/opticalflow/OpticalFlowRAFT.h and OpticalFlowSEARAFT.h: their settings classes.
#include "vision/classes/OverlapCollisionFlowBindings.h"

#include "platform/bindings/Dedent.h"
#include "platform/vision/opticalflow/OpticalFlowRAFT.h"
#include "platform/vision/opticalflow/OpticalFlowSEARAFT.h"

#include <fmt/format.h>

#include <memory>

namespace py = pybind11;
using namespace pybind11::literals;

namespace Tervalon::VisionPython {

namespace {

using PyBridgeTools::dedent;

const char* const kInitializeDoc =
    "If `True`, it stores the computed optical flow internally and subsequent calls will initialize the "
    "computation from the previously stored flow.";
const char* const kRefinementsDoc =
    "Setting to a value 'n' > 0 will perform 'n'-many optical flow refinement steps on top of the flow computed "
    "at n-1'th step.";
const char* const kResizeDoc =
    "Resize images to match the size used during training. It is recommended to keep this set to `True`, as the "
    "ML model was trained on lower-resolution images.";
const char* const kUncertaintyDoc = "If ``True``. Then optical flow estimation will return an uncertainty map.";
const char* const kLargerModelDoc = "Use large models if available.";

const char* const kRaftTemplate = R"(
	Implementation of a learning based optical flow algorithm based on `this paper on RAFT <https://arxiv.org/abs/2003.12039>`_.

	Parameters:
		initialize_from_previous_computation: {}
		num_refinements: {}
		resize_to_default_resolution: {}
	)";

const char* const kSeaRaftTemplate = R"(
	Implementation of a learning based optical flow algorithm (a variant of RAFT) based on `this paper on SEARAFT <https://arxiv.org/abs/2405.14793>`_.

	Parameters:
		use_larger_model: {}
		resize_to_default_resolution: {}
	)";

template <class Settings>
void bindHasUncertainty(py::class_<Settings>& cls, const std::string& doc) {
    cls.def_property_readonly("has_uncertainty", [](const Settings& settings) { return settings.hasUncertainty(); },
                              doc.c_str());
}

}  // namespace

void bindOpticalFlowSettings(py::module_& m) {
    const std::string initializeDoc = dedent(kInitializeDoc, true);
    const std::string refinementsDoc = dedent(kRefinementsDoc, true);
    const std::string resizeDoc = dedent(kResizeDoc, true);
    const std::string uncertaintyDoc = dedent(kUncertaintyDoc, true);

    py::class_<OpticalFlowRAFT> raft(m, "OpticalFlowRAFTSettings");
    // The keyword defaults are fixed here, whatever the library's own defaults are.
    raft.def(py::init([](bool initializeFromPreviousComputation, int numRefinements,
                         bool resizeToDefaultResolution) {
                 auto settings = std::make_unique<OpticalFlowRAFT>();
                 settings->p_initializeFromPreviousComputation = initializeFromPreviousComputation;
                 settings->p_numRefinements = numRefinements;
                 settings->p_resizeToDefaultResolution = resizeToDefaultResolution;
                 return settings;
             }),
             "initialize_from_previous_computation"_a = false, "num_refinements"_a = 0,
             "resize_to_default_resolution"_a = true,
             dedent(fmt::format(kRaftTemplate, initializeDoc, refinementsDoc, resizeDoc), true).c_str());
    raft.def_property(
        "initialize_from_previous_computation",
        [](const OpticalFlowRAFT& s) { return s.p_initializeFromPreviousComputation.value(); },
        [](OpticalFlowRAFT& s, bool value) { s.p_initializeFromPreviousComputation = value; }, initializeDoc.c_str());
    raft.def_property(
        "num_refinements", [](const OpticalFlowRAFT& s) { return s.p_numRefinements.value(); },
        [](OpticalFlowRAFT& s, int value) { s.p_numRefinements = value; }, refinementsDoc.c_str());
    raft.def_property(
        "resize_to_default_resolution", [](const OpticalFlowRAFT& s) { return s.p_resizeToDefaultResolution.value(); },
        [](OpticalFlowRAFT& s, bool value) { s.p_resizeToDefaultResolution = value; }, resizeDoc.c_str());
    bindHasUncertainty(raft, uncertaintyDoc);

    const std::string largerModelDoc = dedent(kLargerModelDoc, true);
    py::class_<OpticalFlowSEARAFT> seaRaft(m, "OpticalFlowSEARAFTSettings");
    seaRaft.def(py::init([](bool useLargerModel, bool resizeToDefaultResolution) {
                    auto settings = std::make_unique<OpticalFlowSEARAFT>();
                    settings->p_useLargerModel = useLargerModel;
                    settings->p_resizeToDefaultResolution = resizeToDefaultResolution;
                    return settings;
                }),
                "use_larger_model"_a = false, "resize_to_default_resolution"_a = true,
                dedent(fmt::format(kSeaRaftTemplate, largerModelDoc, resizeDoc), true).c_str());
    // The larger-model flag is exposed under this name; there is no use_larger_model property.
    seaRaft.def_property(
        "initialize_from_previous_computation", [](const OpticalFlowSEARAFT& s) { return s.p_useLargerModel.value(); },
        [](OpticalFlowSEARAFT& s, bool value) { s.p_useLargerModel = value; }, largerModelDoc.c_str());
    seaRaft.def_property(
        "resize_to_default_resolution",
        [](const OpticalFlowSEARAFT& s) { return s.p_resizeToDefaultResolution.value(); },
        [](OpticalFlowSEARAFT& s, bool value) { s.p_resizeToDefaultResolution = value; }, resizeDoc.c_str());
    bindHasUncertainty(seaRaft, uncertaintyDoc);
}

}  // namespace Tervalon::VisionPython
