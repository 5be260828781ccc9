/*
 * Implements the shared base of the learned optical-flow methods and the two built-in methods,
 * RAFT and SEARAFT. Each method reads and writes its settings through visitParameters with a
 * ParameterReader or ParameterWriter and resets them in configureDefaults(). Each compute() ends
 * in failWithoutWeights(), which logs a reason and returns null. The base holds the chosen runtime
 * model type, which starts as the first entry of availableModelTypes() and is reset to it by each
 * configureDefaults().
 */
#include "platform/vision/opticalflow/OpticalFlow.h"
#include "platform/vision/opticalflow/OpticalFlowRAFT.h"
#include "platform/vision/opticalflow/OpticalFlowSEARAFT.h"

#include "platform/core/Log.h"
#include "platform/core/ParameterTable.h"
#include "platform/core/Properties.h"
#include "platform/core/String.h"
#include "platform/data/SharedImage.h"
#include "platform/data/SharedImageSet.h"
#include "platform/vision/ml/MLHelpers.h"

#include <fmt/format.h>

namespace Tervalon {

// ---- OpticalFlow ----------------------------------------------------------------------

OpticalFlow::OpticalFlow() : m_modelType(availableModelTypes().front()) {}

OpticalFlow::~OpticalFlow() = default;

bool OpticalFlow::hasUncertainty() const { return false; }

// The list is built anew on each call. Its first entry, "torchscript", is the default model type
// of every method.
std::vector<std::string> OpticalFlow::availableModelTypes() {
    // The formats in which the trained RAFT-family models are published.
    using Vision::MLHelpers::MLModelType;
    return {Vision::MLHelpers::modelTypeToString(MLModelType::TORCHSCRIPT),
            Vision::MLHelpers::modelTypeToString(MLModelType::ONNX)};
}

// Called back when a configuration names a type outside availableModelTypes(). It only logs a
// warning and does not touch m_modelType. For example, "tflite" is reported with "available:
// torchscript, onnx".
void OpticalFlow::refuseModelType(const std::string& modelType) const {
    Log::inputWarning("", fmt::format("{} optical flow: unknown ML model type '{}' ignored; available: {}", name(),
                                      modelType, String::join(availableModelTypes(), ", ")));
}

std::unique_ptr<SharedImageSet> OpticalFlow::failWithoutWeights(const SharedImage& first,
                                                                const SharedImage& second) const {
    // The size check comes first, so a caller passing mismatched images is told about that rather
    // than about the weights.
    if (first.width() != second.width() || first.height() != second.height())
        Log::error(fmt::format("{} optical flow: the images differ in size ({}x{} and {}x{})", name(), first.width(),
                               first.height(), second.width(), second.height()));
    else
        Log::error(fmt::format("{} optical flow needs trained model weights ({}), which this installation does "
                               "not provide",
                               name(), m_modelType));
    // Null in every case; the optical-flow algorithm treats this as a failed pair.
    return nullptr;
}

// ---- OpticalFlowRAFT ------------------------------------------------------------------

OpticalFlowRAFT::OpticalFlowRAFT() = default;
OpticalFlowRAFT::~OpticalFlowRAFT() = default;

std::string OpticalFlowRAFT::name() const { return "RAFT"; }

// A null properties pointer leaves every setting unchanged, here and in configuration().
void OpticalFlowRAFT::configure(const Properties* properties) {
    if (properties) visitParameters(*this, ParameterReader{properties});
}

void OpticalFlowRAFT::configuration(Properties* properties) const {
    if (properties) visitParameters(*this, ParameterWriter{properties});
}

void OpticalFlowRAFT::configureDefaults() {
    p_initializeFromPreviousComputation = false;
    p_numRefinements = 0;
    p_resizeToDefaultResolution = true;
    // Picks the same model type as the constructor, so a reset method matches a newly built one.
    m_modelType = availableModelTypes().front();
}

std::unique_ptr<SharedImageSet> OpticalFlowRAFT::compute(const SharedImage& first, const SharedImage& second) {
    return failWithoutWeights(first, second);
}

// ---- OpticalFlowSEARAFT ---------------------------------------------------------------

OpticalFlowSEARAFT::OpticalFlowSEARAFT() = default;
OpticalFlowSEARAFT::~OpticalFlowSEARAFT() = default;

std::string OpticalFlowSEARAFT::name() const { return "SEARAFT"; }

// SEARAFT declares an uncertainty map, so the algorithm expects a second, one-channel image from
// its compute().
bool OpticalFlowSEARAFT::hasUncertainty() const { return true; }

void OpticalFlowSEARAFT::configure(const Properties* properties) {
    if (properties) visitParameters(*this, ParameterReader{properties});
}

void OpticalFlowSEARAFT::configuration(Properties* properties) const {
    if (properties) visitParameters(*this, ParameterWriter{properties});
}

void OpticalFlowSEARAFT::configureDefaults() {
    p_useLargerModel = false;
    p_resizeToDefaultResolution = true;
    m_modelType = availableModelTypes().front();
}

std::unique_ptr<SharedImageSet> OpticalFlowSEARAFT::compute(const SharedImage& first, const SharedImage& second) {
    return failWithoutWeights(first, second);
}

}  // namespace Tervalon
