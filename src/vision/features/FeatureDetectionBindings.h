/*
 * Declares the registration object of the features submodule. The constructor creates the
 * submodule and one class object per feature type. bind runs the five steps, each defined in its
 * own source file and filling the class objects it needs through these members. Members are
 * initialized in declaration order, so a base's member must stay above those of classes naming it
 * as a base, which pybind11 requires registered first.
 */
#pragma once

#include "platform/bindings/BindingsInterface.h"
#include "platform/vision/features/FeatureDetectionAlgorithm.h"
#include "platform/vision/features/FeatureDetectors.h"
#include "platform/vision/features/FeatureMatchPruners.h"
#include "platform/vision/features/FeatureMatchers.h"
#include "platform/vision/features/FeatureSamplers.h"
#include "platform/vision/features/Keypoint.h"

#include <pybind11/pybind11.h>

#include <memory>
#include <string>

namespace Tervalon::VisionPython {

/// Registration object of the features submodule: creates the submodule and every class
/// object first, so that any registration can name any feature class, then fills them.
/// It lives only for the registration step.
class FeatureDetectionBindings : public PyBridgeTools::BindingsInterface {
public:
    // Class objects use a std::shared_ptr holder instead of pybind11's default std::unique_ptr, so
    // Python and C++ can share ownership. The Bases give the Python inheritance.
    template <class T, class... Bases>
    using SharedClass = pybind11::class_<T, Bases..., std::shared_ptr<T>>;

    explicit FeatureDetectionBindings(pybind11::module_& parent);
    ~FeatureDetectionBindings() override;

    void bind() override;

    void bindDetectors();
    void bindSampler();
    void bindMatchers();
    void bindMatchPruners();
    void bindDetection();

private:
    pybind11::module_ m_module;
    pybind11::class_<Keypoint> m_keypoint;
    pybind11::class_<FeatureMatch> m_featureMatch;
    pybind11::class_<FeatureDetectionAlgorithm> m_detection;
    SharedClass<FeatureDetector> m_detectorType;
    SharedClass<FeatureDetectorWithAdaptiveThreshold, FeatureDetector> m_adaptiveDetector;
    SharedClass<ORBFeatureDetector, FeatureDetectorWithAdaptiveThreshold> m_orb;
    SharedClass<SIFTFeatureDetector, FeatureDetectorWithAdaptiveThreshold> m_sift;
    SharedClass<ShiTomasiFeatureDetector, FeatureDetector> m_shiTomasi;
    SharedClass<RIDEFeatureDetector, FeatureDetector> m_ride;
    SharedClass<NMSSampler> m_nmsSampler;
    SharedClass<FeatureMatcher> m_matcher;
    // Exposes the nested BruteForceMatcher::Norm at module level under the name MatcherNorm.
    pybind11::enum_<BruteForceMatcher::Norm> m_matcherNorm;
    SharedClass<BruteForceMatcher, FeatureMatcher> m_bruteForceMatcher;
    SharedClass<GridBasedMatcher, FeatureMatcher> m_gridBasedMatcher;
    SharedClass<FeatureMatchPruner> m_matchPruner;
    SharedClass<HomographyMatchPruner, FeatureMatchPruner> m_homographyPruner;
    SharedClass<FundamentalMatrixMatchPruner, FeatureMatchPruner> m_fundamentalPruner;
    SharedClass<AutomaticMatchPruner, FeatureMatchPruner> m_automaticPruner;
    SharedClass<MatchScorePruner, FeatureMatchPruner> m_matchScorePruner;
    SharedClass<GMSPruner, FeatureMatchPruner> m_gmsPruner;
};

}  // namespace Tervalon::VisionPython
