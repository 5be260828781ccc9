// Binds platform/vision/opticalflow/OpticalFlowAlgorithm.h: estimate_optical_flow.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "base/InputWarnings.h"
#include "platform/bindings/Dedent.h"
#include "platform/bindings/Errors.h"
#include "platform/core/ParameterTable.h"
#include "platform/core/Properties.h"
#include "platform/core/String.h"
#include "platform/data/DataList.h"
#include "platform/data/SharedImageSet.h"
#include "platform/ml/Engine.h"
#include "platform/vision/ml/MLHelpers.h"
#include "platform/vision/opticalflow/OpticalFlowAlgorithm.h"
#include "platform/vision/opticalflow/OpticalFlowRAFT.h"
#include "platform/vision/opticalflow/OpticalFlowSEARAFT.h"
#include "vision/functions/FunctionRegistration.h"
#include "vision/module/AlgorithmRunner.h"
#include "vision/module/CompatibilityCheck.h"
#include "vision/module/ConfigurationLog.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace py = pybind11;

namespace Tervalon::VisionPython {
namespace {

using Vision::OpticalFlowAlgorithm;
using Vision::MLHelpers::MLModelType;

// Exposes estimate_optical_flow once per supported flow method and lets pybind11 choose the
// overload by the type of the settings object passed. A call checks images and masks, sets the
// mask and validity options on the flow algorithm, then writes the method settings and the
// requested runtime model type into the algorithm's configuration and reads it back before
// running. The outputs are told apart by set name: the flow set is required, the uncertainty set
// optional. Nothing is registered unless the torch engine is available.
constexpr const char* kEstimateOpticalFlowDoc = R"(
	Given a SharedImageSet of n images, returns another SharedImageSet of (n-1) 2-channel images, each holding the optical flow in x and y:
	the first output image holds the flow between the first and the second image, and so on.

	Parameters:
		images: input image set.
		masks: optional mask image set.
		ml_model_type: the type of the runtime ML model to use for the estimation.
		mask_label: if not -1, the masks apply to the output map: the flow is kept where the mask of the pair's first image equals this label.
		remove_invalid_flow: if set to True, remove pixels that get transformed outside of image boundaries (set to NaN).
		optical_flow: settings used to estimate flow. The method used for the estimation is determined by the type of the settings provided.

	Returns:
		tuple[SharedImageSet, SharedImageSet | None]: 
			- The optical flow image set.
			- The uncertainty field, if available; otherwise, `None`.)";

/// Writes the settings and the chosen runtime model type into the algorithm's configuration.
/// The model type must be one of those the method lists, by exact name.
template <class Settings>
void selectMLModelType(Properties& properties, const Settings& settings, MLModelType modelType) {
    // Looks the method block up in the configuration the algorithm itself has just written.
    Properties* sub = properties.subProperties(OpticalFlowAlgorithm::kMethodBlock, false);
    // The algorithm writes the block only for a method it knows.
    if (!sub)
        throw PyBridgeTools::IncompatibleError(
            fmt::format("Could not find 'Optical Flow Parameters' subProperty of '{}'", settings.name()));
    // The settings are written into the block before the model-types block is looked up inside it,
    // so the lookup sees what the settings wrote.
    settings.configuration(sub);
    Properties* ml = sub->subProperties(OpticalFlow::kModelTypesBlock, false);
    if (!ml)
        throw PyBridgeTools::IncompatibleError(
            fmt::format("Could not find 'ML model Types' subProperty of '{}'", settings.name()));
    std::string backend;
    if (!ml->param(OpticalFlow::kBackendKey, backend))
        throw PyBridgeTools::IncompatibleError(fmt::format(
            "Could not find parameter 'ML backend' for  'ML model Types' Property of '{}'", settings.name()));
    // The choices attribute holds the offered backend names as one comma-separated string.
    const std::optional<std::string> available = ml->paramAttribute(OpticalFlow::kBackendKey, kChoicesAttribute);
    if (!available)
        throw PyBridgeTools::IncompatibleError(
            fmt::format("Could not extract available ML backends for '{}'", settings.name()));
    const std::string requested = Vision::MLHelpers::modelTypeToString(modelType);
    // An exact match: a value outside the enumeration has an empty name, which every list "contains".
    std::vector<std::string> offered = String::split(*available, ',');
    // Trimming turns "A, B" into "A" and "B" rather than "A" and " B", so a request for "B"
    // matches.
    for (std::string& name : offered) name = String::trim(name);
    if (requested.empty() || std::find(offered.begin(), offered.end(), requested) == offered.end())
        throw PyBridgeTools::IncompatibleError(fmt::format("model type '{}' is not supported for '{}'. Available types: [{}]",
                                                           requested, settings.name(), *available));
    // Only a name found in the list is written back, replacing the backend the settings held.
    ml->setParam(OpticalFlow::kBackendKey, requested);
}

using FlowAndUncertainty = std::tuple<std::shared_ptr<SharedImageSet>, std::shared_ptr<SharedImageSet>>;

template <class Settings>
FlowAndUncertainty computeOpticalFlow(SharedImageSet* images, const Settings* settings, MLModelType modelType,
                                      SharedImageSet* masks, int maskLabel, bool removeInvalidFlow) {
    // A null settings pointer, which is what a Python None becomes for a pointer argument, is
    // refused before anything else.
    if (!settings) throw PyBridgeTools::IncompatibleError("Invalid OpticalFlow settings.");
    {
        // Masks are added even when null; compatibility is judged on images and masks together.
        DataList inputs;
        inputs.add(images);
        inputs.add(masks);
        requireCompatible<OpticalFlowAlgorithm>(inputs);
    }
    OpticalFlowAlgorithm algorithm(images, masks);
    algorithm.p_maskLabel = maskLabel;
    algorithm.p_removeInvalidFlow = removeInvalidFlow;
    // Must be set before configuration() below, since the method block selectMLModelType looks for
    // is only written for a method the algorithm knows.
    algorithm.p_methodName = settings->name();

    // The algorithm writes its current settings, the method settings and model type are layered
    // on, and configure reads the result back; the dump follows configure, so it logs the final
    // values.
    Properties configuration;
    algorithm.configuration(&configuration);
    selectMLModelType(configuration, *settings, modelType);
    algorithm.configure(&configuration);
    logConfigurationDump(algorithm, "Optical flow configuration:\n");

    runAlgorithm(algorithm);
    std::unique_ptr<SharedImageSet> flow, uncertainty;
    {
        OwningDataList outputs = algorithm.takeOutput();
        // Output sets are matched by name; null entries and sets with other names are ignored, and
        // a later set with a matching name replaces an earlier one.
        for (auto& imageSet : outputs.extractAllImages(Data::UNKNOWN, Data::NA)) {
            if (!imageSet) continue;
            if (imageSet->name() == OpticalFlowAlgorithm::kFlowName)
                flow = std::move(imageSet);
            else if (imageSet->name() == OpticalFlowAlgorithm::kUncertaintyName)
                uncertainty = std::move(imageSet);
        }
    }
    // The flow set is required; a missing uncertainty set stays null and reaches Python as None.
    if (!flow) throw PyBridgeTools::AlgorithmExecutionError("Could not extract optical flow shared image set.");
    return {std::move(flow), std::move(uncertainty)};
}

/// The method's settings may hold a model type it ignores, with a warning.
template <class Settings>
FlowAndUncertainty estimateOpticalFlow(SharedImageSet* images, const Settings* settings, MLModelType modelType,
                                       SharedImageSet* masks, int maskLabel, bool removeInvalidFlow) {
    return BaseBindings::withInputWarnings([&] {
        return computeOpticalFlow(images, settings, modelType, masks, maskLabel, removeInvalidFlow);
    });
}

template <class Settings>
void defineEstimateOpticalFlow(py::module_& module, const py::object& defaultModelType, bool withDocstring) {
    const std::string doc = withDocstring ? PyBridgeTools::dedent(kEstimateOpticalFlowDoc, true) : std::string();
    // masks defaults to None, which arrives on the C++ side as a null pointer.
    module.def("estimate_optical_flow", &estimateOpticalFlow<Settings>, py::arg("images"), py::arg("optical_flow"),
               py::kw_only(), py::arg("ml_model_type") = defaultModelType, py::arg("masks") = py::none(), py::arg("mask_label") = -1,
               py::arg("remove_invalid_flow") = false, doc.c_str());
}

}  // namespace

void bindEstimateOpticalFlow(py::module_& module, const DummyInputs&) {
    // Without a registered torch engine, estimate_optical_flow is not added to the module at all,
    // so Python sees no such attribute.
    if (!ML::Engine::isRegistered("torch", true, 0)) return;
    // The default model type is the enum value 0, converted once into a Python object and shared
    // by both overloads.
    const py::object defaultModelType = py::cast(static_cast<MLModelType>(0));
    // RAFT settings are registered first, so pybind11 tries that overload before the SEA-RAFT one;
    // only the second carries the docstring.
    defineEstimateOpticalFlow<OpticalFlowRAFT>(module, defaultModelType, false);
    defineEstimateOpticalFlow<OpticalFlowSEARAFT>(module, defaultModelType, true);
}

}  // namespace Tervalon::VisionPython
