#include "platform/vision/opticalflow/OpticalFlow.h"
#include "platform/vision/opticalflow/OpticalFlowRAFT.h"
#include "platform/vision/opticalflow/OpticalFlowSEARAFT.h"

#include "platform/core/Log.h"
#include "platform/core/ParameterTable.h"
#include "platform/core/Properties.h"
#include "platform/data/SharedImage.h"
#include "platform/data/SharedImageSet.h"
#include "platform/vision/ml/MLHelpers.h"

#include <fmt/format.h>

#include <algorithm>

namespace Tervalon {

namespace {

const char* const kModelTypesBlock = "ML model types";
const char* const kBackendKey = "ML backend";

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

}  // namespace

// ---- OpticalFlow ----------------------------------------------------------------------

OpticalFlow::OpticalFlow() : m_modelType(availableModelTypes().front()) {}

OpticalFlow::~OpticalFlow() = default;

bool OpticalFlow::hasUncertainty() const { return false; }

std::vector<std::string> OpticalFlow::availableModelTypes() {
    // The formats in which the trained RAFT-family models are published.
    using Vision::MLHelpers::MLModelType;
    return {Vision::MLHelpers::modelTypeToString(MLModelType::TORCHSCRIPT),
            Vision::MLHelpers::modelTypeToString(MLModelType::ONNX)};
}

void OpticalFlow::writeModelTypes(Properties* properties) const {
    Properties* block = properties->subProperties(kModelTypesBlock, true);
    block->setParam(kBackendKey, m_modelType);
    block->setParamAttribute(kBackendKey, "values", joined(availableModelTypes()));
}

void OpticalFlow::readModelTypes(const Properties* properties) {
    const Properties* block = properties->subProperties(kModelTypesBlock);
    std::string modelType;
    if (!block || !block->param(kBackendKey, modelType)) return;
    const auto available = availableModelTypes();
    if (std::find(available.begin(), available.end(), modelType) == available.end()) {
        Log::warning(fmt::format("{} optical flow: unknown ML model type '{}' ignored; available: {}", name(),
                                 modelType, joined(available)));
        return;
    }
    m_modelType = modelType;
}

std::unique_ptr<SharedImageSet> OpticalFlow::failWithoutWeights(const SharedImage& first,
                                                                const SharedImage& second) const {
    if (first.width() != second.width() || first.height() != second.height())
        Log::error(fmt::format("{} optical flow: the images differ in size ({}x{} and {}x{})", name(), first.width(),
                               first.height(), second.width(), second.height()));
    else
        Log::error(fmt::format("{} optical flow needs trained model weights ({}), which this installation does "
                               "not provide",
                               name(), m_modelType));
    return nullptr;
}

// ---- OpticalFlowRAFT ------------------------------------------------------------------

OpticalFlowRAFT::OpticalFlowRAFT() = default;
OpticalFlowRAFT::~OpticalFlowRAFT() = default;

std::string OpticalFlowRAFT::name() const { return "RAFT"; }

namespace {

// The method's own parameters; the model types follow them.
constexpr auto kRAFTParameters = [](auto& self, auto&& visit) {
    visit("initializeFromPreviousComputation", self.p_initializeFromPreviousComputation);
    visit("numRefinements", self.p_numRefinements);
    visit("resizeToDefaultResolution", self.p_resizeToDefaultResolution);
};

constexpr auto kSEARAFTParameters = [](auto& self, auto&& visit) {
    visit("useLargerModel", self.p_useLargerModel);
    visit("resizeToDefaultResolution", self.p_resizeToDefaultResolution);
};

}  // namespace

void OpticalFlowRAFT::configure(const Properties* properties) {
    if (!properties) return;
    readParameters(properties, *this, kRAFTParameters);
    readModelTypes(properties);
}

void OpticalFlowRAFT::configuration(Properties* properties) const {
    if (!properties) return;
    writeParameters(properties, *this, kRAFTParameters);
    writeModelTypes(properties);
}

void OpticalFlowRAFT::configureDefaults() {
    p_initializeFromPreviousComputation = false;
    p_numRefinements = 0;
    p_resizeToDefaultResolution = true;
    m_modelType = availableModelTypes().front();
}

std::unique_ptr<SharedImageSet> OpticalFlowRAFT::compute(const SharedImage& first, const SharedImage& second) {
    return failWithoutWeights(first, second);
}

// ---- OpticalFlowSEARAFT ---------------------------------------------------------------

OpticalFlowSEARAFT::OpticalFlowSEARAFT() = default;
OpticalFlowSEARAFT::~OpticalFlowSEARAFT() = default;

std::string OpticalFlowSEARAFT::name() const { return "SEARAFT"; }

bool OpticalFlowSEARAFT::hasUncertainty() const { return true; }

void OpticalFlowSEARAFT::configure(const Properties* properties) {
    if (!properties) return;
    readParameters(properties, *this, kSEARAFTParameters);
    readModelTypes(properties);
}

void OpticalFlowSEARAFT::configuration(Properties* properties) const {
    if (!properties) return;
    writeParameters(properties, *this, kSEARAFTParameters);
    writeModelTypes(properties);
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
