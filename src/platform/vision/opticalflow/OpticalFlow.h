#pragma once

#include "platform/core/Configurable.h"
#include "platform/core/ParameterTable.h"

#include <memory>
#include <string>
#include <vector>

namespace Tervalon {

class Properties;
class SharedImage;
class SharedImageSet;

/// Settings and runner of one learned dense optical-flow method.
///
/// The configuration holds the method's parameters and the sub-block "ML model types"
/// with the parameter "ML backend": the runtime model type chosen for the method, whose
/// attribute "values" lists the model types the method offers, separated by ", ".
///
/// The learned methods need model weights that this build does not ship: compute() logs
/// the reason and returns null. Settings and configuration are complete.
class OpticalFlow : public Configurable {
public:
    static constexpr const char* kModelTypesBlock = "ML model types";
    static constexpr const char* kBackendKey = "ML backend";

    ~OpticalFlow() override;

    /// Name of the method, as the optical-flow algorithm records it ("RAFT", "SEARAFT").
    virtual std::string name() const = 0;
    /// Flow from `first` to `second`: a set of one 2-channel float image (x and y
    /// displacement in pixels) and, for methods with uncertainty, a second one-channel
    /// image. Null, with the reason logged, when the flow cannot be computed.
    virtual std::unique_ptr<SharedImageSet> compute(const SharedImage& first, const SharedImage& second) = 0;
    /// Whether compute() also produces an uncertainty map.
    virtual bool hasUncertainty() const;

    /// The runtime model type chosen for the method (the "ML backend" parameter).
    const std::string& modelType() const { return m_modelType; }
    /// Names of the runtime model types the methods offer (MLHelpers::modelTypeToString),
    /// in the order of the enumeration.
    static std::vector<std::string> availableModelTypes();

protected:
    OpticalFlow();
    OpticalFlow(const OpticalFlow&) = default;
    OpticalFlow& operator=(const OpticalFlow&) = default;

    /// The "ML model types" sub-block as the last entry of a method's parameter list: the
    /// model type under "ML backend", taken only when it is one of availableModelTypes()
    /// (an unknown one is ignored with a warning and the previous one kept).
    template <class Self, class Visit>
    static void visitModelType(Self& self, Visit&& visit);
    void refuseModelType(const std::string& modelType) const;
    /// That entry alone, for a method whose configuration is written by hand.
    void writeModelTypes(Properties* properties) const { visitModelType(*this, ParameterWriter{properties}); }
    void readModelTypes(const Properties* properties) { visitModelType(*this, ParameterReader{properties}); }
    /// Logs why a learned method cannot run here and returns null.
    std::unique_ptr<SharedImageSet> failWithoutWeights(const SharedImage& first, const SharedImage& second) const;

    std::string m_modelType;
};

template <class Self, class Visit>
void OpticalFlow::visitModelType(Self& self, Visit&& visit) {
    visit(kModelTypesBlock,
          inBlock(kBackendKey, oneOf(self.m_modelType, availableModelTypes(),
                                     [&self](const std::string& modelType) { self.refuseModelType(modelType); })));
}

}  // namespace Tervalon
