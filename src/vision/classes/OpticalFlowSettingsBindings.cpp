// Binds platform/vision/opticalflow/OpticalFlowRAFT.h and OpticalFlowSEARAFT.h: their settings classes.
#include "vision/classes/OverlapCollisionFlowBindings.h"

#include "platform/bindings/Dedent.h"
#include "platform/vision/opticalflow/OpticalFlowRAFT.h"
#include "platform/vision/opticalflow/OpticalFlowSEARAFT.h"
#include "vision/module/ParameterKeywords.h"

#include <memory>

namespace py = pybind11;

namespace Tervalon::VisionPython {

namespace {

using PyBridgeTools::dedent;

// Shared keyword descriptions, each handed to keyword() alongside the matching setting below; the
// uncertainty text instead feeds the read-only property.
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

// Its three {} placeholders line up, in order, with the three entries of the RAFT keyword tuple.
const char* const kRaftTemplate = R"(
	Implementation of a learning based optical flow algorithm based on `this paper on RAFT <https://arxiv.org/abs/2003.12039>`_.

	Parameters:
		initialize_from_previous_computation: {}
		num_refinements: {}
		resize_to_default_resolution: {}
	)";

// Two {} placeholders, matching the two entries of the SEARAFT keyword tuple in order.
const char* const kSeaRaftTemplate = R"(
	Implementation of a learning based optical flow algorithm (a variant of RAFT) based on `this paper on SEARAFT <https://arxiv.org/abs/2405.14793>`_.

	Parameters:
		use_larger_model: {}
		resize_to_default_resolution: {}
	)";

// Works for either settings class: the read-only property simply forwards to the object's
// hasUncertainty(), so Python cannot set it.
template <class Settings>
void bindHasUncertainty(py::class_<Settings>& cls, const std::string& doc) {
    cls.def_property_readonly("has_uncertainty", [](const Settings& settings) { return settings.hasUncertainty(); },
                              doc.c_str());
}

}  // namespace

void bindOpticalFlowSettings(py::module_& m) {
    // Dedented once and reused by both classes.
    const std::string uncertaintyDoc = dedent(kUncertaintyDoc, true);

    {
        using S = OpticalFlowRAFT;
        py::class_<S> raft(m, "OpticalFlowRAFTSettings");
        // Tuple order matters: it is the order in which the descriptions fill kRaftTemplate's
        // placeholders.
        const auto keywords = std::make_tuple(keyword(&S::p_initializeFromPreviousComputation, kInitializeDoc),
                                              keyword(&S::p_numRefinements, kRefinementsDoc),
                                              keyword(&S::p_resizeToDefaultResolution, kResizeDoc));
        // Constructor and properties are built from the same keywords and parameter list, so each
        // keyword of the constructor has a property of the same setting.
        defineParameterConstructor<S>(raft, kRaftTemplate, keywords, ParameterListOf<S>());
        defineParameterProperties<S>(raft, keywords, ParameterListOf<S>());
        bindHasUncertainty(raft, uncertaintyDoc);
    }

    {
        using S = OpticalFlowSEARAFT;
        // Bound exactly like the RAFT settings, with a two-entry keyword tuple.
        py::class_<S> seaRaft(m, "OpticalFlowSEARAFTSettings");
        // The larger-model flag is exposed under this property name; there is no
        // use_larger_model property (the keyword is use_larger_model).
        const auto keywords = std::make_tuple(
            keyword(&S::p_useLargerModel, kLargerModelDoc).withProperty("initialize_from_previous_computation"),
            keyword(&S::p_resizeToDefaultResolution, kResizeDoc));
        defineParameterConstructor<S>(seaRaft, kSeaRaftTemplate, keywords, ParameterListOf<S>());
        defineParameterProperties<S>(seaRaft, keywords, ParameterListOf<S>());
        // Both settings classes expose has_uncertainty with the same shared docstring.
        bindHasUncertainty(seaRaft, uncertaintyDoc);
    }
}

}  // namespace Tervalon::VisionPython
