// Binds nothing itself: creates the features submodule's class objects and runs its registrations in order.
#include "vision/features/FeatureDetectionBindings.h"

#include "vision/module/RegistrationSteps.h"

namespace py = pybind11;

namespace Tervalon::VisionPython {

// The features submodule carries no docstring of its own; every class object exists before
// the first registration runs, bases before the classes derived from them.
FeatureDetectionBindings::FeatureDetectionBindings(py::module_& parent)
    : m_module(parent.def_submodule("features")),
      m_keypoint(m_module, "Keypoint"),
      m_featureMatch(m_module, "FeatureMatch"),
      m_detection(m_module, "Detection"),
      m_detectorType(m_module, "DetectorType"),
      m_adaptiveDetector(m_module, "DetectorWithAdaptiveThreshold"),
      m_orb(m_module, "ORB"),
      m_sift(m_module, "SIFT"),
      m_shiTomasi(m_module, "ShiTomasi"),
      m_ride(m_module, "RIDE"),
      m_nmsSampler(m_module, "NMSSampler"),
      m_matcher(m_module, "Matcher"),
      m_matcherNorm(m_module, "MatcherNorm"),
      m_bruteForceMatcher(m_module, "BruteForceMatcher"),
      m_gridBasedMatcher(m_module, "GridBasedMatcher"),
      m_matchPruner(m_module, "MatchPruner"),
      m_homographyPruner(m_module, "HomographyMatchPruner"),
      m_fundamentalPruner(m_module, "FundamentalMatrixMatchPruner"),
      m_automaticPruner(m_module, "AutomaticMatchPruner"),
      m_matchScorePruner(m_module, "MatchScorePruner"),
      m_gmsPruner(m_module, "GMSPruner") {}

FeatureDetectionBindings::~FeatureDetectionBindings() = default;

void FeatureDetectionBindings::bind() {
    bindDetectors();
    bindSampler();
    bindMatchers();
    bindMatchPruners();
    bindDetection();
}

void bindFeatures(py::module_& module) {
    FeatureDetectionBindings bindings(module);
    bindings.bindDetectors();
    bindings.bindSampler();
    bindings.bindMatchers();
    bindings.bindMatchPruners();
    bindings.bindDetection();
}

}  // namespace Tervalon::VisionPython
