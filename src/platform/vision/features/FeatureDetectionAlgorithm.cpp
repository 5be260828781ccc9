#include "platform/vision/features/FeatureDetectionAlgorithm.h"

#include "platform/core/Log.h"
#include "platform/core/Parallel.h"
#include "platform/core/ParameterTable.h"
#include "platform/core/Properties.h"
#include "platform/data/LibraryFailure.h"
#include "platform/data/SharedImageSet.h"
#include "platform/vision/imaging/GrayImage.h"

#include <fmt/format.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <mutex>
#include <thread>

namespace Tervalon {

namespace {

template <class Component, class Factory>
void syncComponent(std::unique_ptr<Component>& component, const std::string& name, Factory create, bool quiet,
                   const char* what) {
    if (component && component->name() == name) return;
    component = create(name);
    if (!component && !quiet) Log::log(Log::Warning, "", fmt::format("No {} is named \"{}\"", what, name));
}

/// Empty when features can be detected on the image, else why not.
std::string imageRefusal(const SharedImage* image) {
    if (!image || !image->mem() || image->mem()->mat().empty()) return "the image holds no pixels";
    if (image->slices() != 1) return "the image is not 2-D";
    if (image->pixelType() != GL_UNSIGNED_BYTE) return not8BitReason("the image", image->mem()->mat().depth());
    if (image->channels() != 1 && image->channels() != 3 && image->channels() != 4)
        return fmt::format("the image has {} channels, not 1, 3 or 4", image->channels());
    return {};
}

}  // namespace

FeatureDetectionAlgorithm::FeatureDetectionAlgorithm(SharedImageSet* images) : Algorithm(1), m_images(images) {}
FeatureDetectionAlgorithm::~FeatureDetectionAlgorithm() = default;

bool FeatureDetectionAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm) {
    SharedImageSet* images = oneImageSet(data, &imageRefusal);
    if (!images) return false;
    if (algorithm) *algorithm = new FeatureDetectionAlgorithm(images);
    return true;
}

void FeatureDetectionAlgorithm::syncComponents() const {
    const bool quiet = p_configuring;
    syncComponent(m_detector, p_detectorName.value(), createFeatureDetector, quiet, "feature detector");
    syncComponent(m_sampler, p_samplerName.value(), createFeatureSampler, quiet, "keypoint sampler");
    syncComponent(m_matcher, p_matcherName.value(), createFeatureMatcher, quiet, "feature matcher");
    syncComponent(m_pruner, p_prunerName.value(), createFeatureMatchPruner, quiet, "match pruner");
}

FeatureDetector* FeatureDetectionAlgorithm::detector() const {
    syncComponents();
    return m_detector.get();
}
FeatureSampler* FeatureDetectionAlgorithm::sampler() const {
    syncComponents();
    return m_sampler.get();
}
FeatureMatcher* FeatureDetectionAlgorithm::matcher() const {
    syncComponents();
    return m_matcher.get();
}
FeatureMatchPruner* FeatureDetectionAlgorithm::pruner() const {
    syncComponents();
    return m_pruner.get();
}

namespace {

/// The names of the pipeline's parts; each part's parameters follow in its own sub-block.
constexpr auto kPipelineParameters = [](auto& self, auto&& visit) {
    visit("detector", self.p_detectorName);
    visit("sampler", self.p_samplerName);
    visit("matcher", self.p_matcherName);
    visit("pruner", self.p_prunerName);
};

}  // namespace

void FeatureDetectionAlgorithm::configure(const Properties* properties) {
    if (!properties) return;
    readParameters(properties, *this, kPipelineParameters);
    syncComponents();
    for (const auto& [name, component] : componentBlocks())
        if (const Properties* block = properties->subProperties(name)) component->configure(block);
}

void FeatureDetectionAlgorithm::configuration(Properties* properties) const {
    if (!properties) return;
    syncComponents();
    writeParameters(properties, *this, kPipelineParameters);
    for (const auto& [name, component] : componentBlocks())
        component->configuration(properties->subProperties(name, true));
}

std::vector<std::pair<std::string, Configurable*>> FeatureDetectionAlgorithm::componentBlocks() const {
    std::vector<std::pair<std::string, Configurable*>> blocks;
    if (m_detector) blocks.emplace_back(m_detector->name() + " Detector Parameters", m_detector.get());
    if (m_sampler) blocks.emplace_back("Sampler Parameters", m_sampler.get());
    if (m_matcher) blocks.emplace_back("Matcher Parameters", m_matcher.get());
    if (m_pruner && m_pruner->name() != "None") blocks.emplace_back("Pruner Parameters", m_pruner.get());
    return blocks;
}

int FeatureDetectionAlgorithm::run() {
    m_features.clear();
    if (!m_images || m_images->empty()) {
        return fail(InvalidInput, "a non-empty image set is needed");
    }
    syncComponents();
    if (!m_detector || !m_sampler) {
        return fail(Unconfigured, fmt::format("not configured: no detector \"{}\" or sampler \"{}\"",
                                              p_detectorName.value(), p_samplerName.value()));
    }
    for (const std::string& error : {m_detector->parameterError(), m_sampler->parameterError()})
        if (!error.empty()) {
            return fail(InvalidInput, fmt::format("{}: {}", m_detector->name(), error));
        }

    // The handler hands results to Python, whose code (a garbage collector callback, a
    // __del__) may meanwhile add images to the set or start another run of this algorithm,
    // which sets a handler of its own: the run works on what was there when it started.
    const std::vector<std::shared_ptr<SharedImage>> images = m_images->images();
    const FeaturesHandler handler = m_featuresHandler;
    const int count = int(images.size());
    std::vector<std::vector<Keypoint>> features(static_cast<size_t>(count));
    std::vector<std::string> errors(static_cast<size_t>(count));
    const FeatureDetector& detector = *m_detector;
    const FeatureSampler& sampler = *m_sampler;
    // One task per image on long-lived threads rather than cv::parallel_for_: OpenCV runs
    // nested parallel regions serially, which would stop SIFT from using the idle cores when
    // there are fewer images than cores.
    const int cores = std::max(1, int(std::thread::hardware_concurrency()));
    std::mutex readyMutex;
    std::vector<int> ready;  // images whose keypoints are final and not yet handed on
    const std::function<void(int)> detect = [&](int i) {
        try {
            const SharedImage* image = images[size_t(i)].get();
            if (!image) throw std::invalid_argument("the image set has no image here");
            features[size_t(i)] = sampler.sample(detector.detect(*image));
        } catch (const std::exception& e) {
            errors[size_t(i)] = libraryFailure(e);
            return;
        }
        if (handler) {
            std::lock_guard<std::mutex> lock(readyMutex);
            ready.push_back(i);
        }
    };
    // Hands the finished images on, on the calling thread (the handler may need the
    // interpreter lock that thread holds).
    const auto handReady = [&] {
        std::vector<int> handing;
        {
            std::lock_guard<std::mutex> lock(readyMutex);
            handing.swap(ready);
        }
        for (int i : handing) handler(i, features[size_t(i)]);
    };
    if (detector.usesSeveralCores() && count < cores) {
        // A detection that keeps several cores busy itself and allocates and frees a large
        // working set on every call (SIFT's pyramid): a small set runs on the threads that
        // keep that memory, as glibc would give it back to the kernel after each image and
        // fault it in again page by page, which cost as much as the detection. Two images
        // side by side also fill the cores SIFT leaves idle between its parallel regions.
        size_t workingBytes = 0;
        for (const std::shared_ptr<SharedImage>& image : images)
            if (image)
                workingBytes = std::max(workingBytes, detector.workingBytes(image->width(), image->height()));
        Parallel::forEachKeepingMemory(count, workingBytes, detect);
        if (handler) handReady();
    } else if (handler) {
        Parallel::forEachWithCaller(count, detect, std::min(count, cores), handReady);
    } else {
        Parallel::forEach(count, detect, std::min(count, cores));
    }
    for (int i = 0; i < count; ++i)
        if (!errors[size_t(i)].empty()) {
            return fail(Error, fmt::format("{} on image {}: {}", detector.name(), i, errors[size_t(i)]));
        }
    m_features = std::move(features);
    return Success;
}

}  // namespace Tervalon
