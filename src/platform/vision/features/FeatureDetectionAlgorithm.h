#pragma once

#include "platform/core/ObservableParameter.h"
#include "platform/data/Algorithm.h"
#include "platform/vision/features/FeatureDetectors.h"
#include "platform/vision/features/FeatureMatchPruners.h"
#include "platform/vision/features/FeatureMatchers.h"
#include "platform/vision/features/FeatureSamplers.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Tervalon {

class SharedImageSet;

/// Keypoint detection over an image set, with a matcher and a pruner for the keypoints of
/// any two of its images.
///
/// The four components are chosen by name (the string parameters) and configured from the
/// sub-blocks "<detector name> Detector Parameters", "Sampler Parameters", "Matcher
/// Parameters" and, unless the pruner is "None", "Pruner Parameters"; configuration()
/// reports all of them for the components that the names select. compute() detects and
/// samples the keypoints of every image, the images in parallel; the detector and sampler
/// parameters are checked first, and a failed run logs its reason and leaves no keypoints
/// (those of an earlier run are dropped when a run starts). Matching and pruning run
/// outside compute(), through matcher() and pruner().
///
/// The image set is borrowed: it must outlive the algorithm.
class FeatureDetectionAlgorithm : public Algorithm {
public:
    explicit FeatureDetectionAlgorithm(SharedImageSet* images);
    ~FeatureDetectionAlgorithm() override;

    /// True for one non-empty image set of 2-D 8-bit images with 1, 3 or 4 channels.
    static bool createCompatible(const DataList& data, Algorithm** algorithm);

    void configure(const Properties* properties) override;
    void configuration(Properties* properties) const override;

    /// The keypoints of the last successful run, one list per image; empty before it.
    const std::vector<std::vector<Keypoint>>& detectedFeatures() const { return m_features; }

    /// Called during compute(), on the thread that runs it, with each image's keypoints as
    /// soon as they are final (in any order) while other images are still searched: a
    /// caller converts them meanwhile instead of after the run. A run that fails may have
    /// handed some images on before; what the handler made of them is then to be dropped.
    /// A run keeps the handler, and the images, it started with.
    using FeaturesHandler = std::function<void(int image, const std::vector<Keypoint>& keypoints)>;
    void setFeaturesHandler(FeaturesHandler handler) { m_featuresHandler = std::move(handler); }
    SharedImageSet* images() const { return m_images; }
    /// The components the names select; null for a name that selects none.
    FeatureDetector* detector() const;
    FeatureSampler* sampler() const;
    FeatureMatcher* matcher() const;
    FeatureMatchPruner* pruner() const;

    ObservableParameter<std::string> p_detectorName{"ORB"};
    ObservableParameter<std::string> p_samplerName{"Identity"};
    /// Raised by a caller while it rewrites the whole configuration: names that select no
    /// component are then not reported, since the caller is still choosing.
    ObservableParameter<bool> p_configuring{false};
    ObservableParameter<std::string> p_matcherName{"BruteForce"};
    ObservableParameter<std::string> p_prunerName{"None"};

protected:
    int run() override;

private:
    /// Replaces each component whose name no longer matches its name parameter.
    void syncComponents() const;
    /// The components that have a block, with its name, in the order configuration()
    /// writes them: every component present, the pruner unless it is "None".
    std::vector<std::pair<std::string, Configurable*>> componentBlocks() const;

    SharedImageSet* m_images = nullptr;
    mutable std::unique_ptr<FeatureDetector> m_detector;
    mutable std::unique_ptr<FeatureSampler> m_sampler;
    mutable std::unique_ptr<FeatureMatcher> m_matcher;
    mutable std::unique_ptr<FeatureMatchPruner> m_pruner;
    std::vector<std::vector<Keypoint>> m_features;
    FeaturesHandler m_featuresHandler;
};

}  // namespace Tervalon
