#include "platform/vision/features/FeatureDetectionAlgorithm.h"

#include "platform/core/Interruption.h"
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
#include <atomic>
#include <condition_variable>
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
    if (!component && !quiet) Log::inputWarning("", fmt::format("No {} is named \"{}\"", what, name));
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

/// The detection of every image cut into the detector's parts, which all run as tasks of
/// their own: one task per image left cores idle while the last images of a set of a few more
/// images than cores ran alone (12 images on 8 cores took two rounds of whole images).
///
/// The tasks go image by image, each image's larger parts first: images are then finished,
/// and handed on to the caller, one after the other while the rest are searched, and the last
/// tasks are small ones (taking the largest parts of all images first left every image to be
/// handed on at the end). An image is cut (its pyramid made) by a task of its own, as many
/// images ahead as there are threads, so that cutting overlaps the search and only about as
/// many images are held cut at once as whole-image detections held pyramids before, however
/// large the set. A part waits for its image's cut, which an earlier task has already begun.
/// An image's keypoints are sampled, and queued to be handed on, by whichever thread ends its
/// last part.
void runInParts(const std::vector<std::shared_ptr<SharedImage>>& images, const FeatureDetector& detector,
                const FeatureSampler& sampler, std::vector<std::vector<Keypoint>>& features,
                std::vector<std::string>& errors, const FeatureDetectionAlgorithm::FeaturesHandler& handler) {
    const int count = int(images.size());
    const int partsEach = detector.partsOfDetection();
    std::vector<std::unique_ptr<FeatureDetector::Parts>> parts(static_cast<size_t>(count));
    std::unique_ptr<std::atomic<int>[]> partsLeft(new std::atomic<int>[size_t(count)]);
    for (int i = 0; i < count; ++i) partsLeft[size_t(i)] = partsEach;
    std::vector<char> cut(static_cast<size_t>(count), 0);  // guarded by cutMutex
    std::mutex cutMutex;
    std::condition_variable cutDone;
    std::mutex mutex;        // guards errors and ready
    std::vector<int> ready;  // images whose keypoints are final and not yet handed on
    const auto fail = [&](int i, const std::exception& error) {
        std::string reason = libraryFailure(error);
        std::lock_guard<std::mutex> lock(mutex);
        if (errors[size_t(i)].empty()) errors[size_t(i)] = std::move(reason);
    };
    const auto cutImage = [&](int i) {
        bool stopped = false;
        try {
            Interruption::check();
            const SharedImage* image = images[size_t(i)].get();
            if (!image) throw std::invalid_argument("the image set has no image here");
            parts[size_t(i)] = detector.cut(*image);
            if (!parts[size_t(i)]) throw std::logic_error("the detector did not cut the detection into parts");
        } catch (const Interrupted&) {
            stopped = true;
        } catch (const std::exception& e) {
            fail(i, e);
        }
        {
            std::lock_guard<std::mutex> lock(cutMutex);
            cut[size_t(i)] = 1;
        }
        cutDone.notify_all();
        // Only once the image's parts no longer wait for its cut.
        if (stopped) throw Interrupted();
    };
    const auto finish = [&](int i) {
        const std::unique_ptr<FeatureDetector::Parts> done = std::move(parts[size_t(i)]);
        if (!done) return;  // not cut: failed, or stopped
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!errors[size_t(i)].empty()) return;
        }
        try {
            std::vector<Keypoint> keypoints = done->result();
            features[size_t(i)] = sampler.keepsEverything() ? std::move(keypoints) : sampler.sample(keypoints);
        } catch (const std::exception& e) {
            fail(i, e);
            return;
        }
        if (handler) {
            std::lock_guard<std::mutex> lock(mutex);
            ready.push_back(i);
        }
    };
    const auto runPart = [&](int i, int part) {
        {
            std::unique_lock<std::mutex> lock(cutMutex);
            cutDone.wait(lock, [&] { return cut[size_t(i)] != 0; });
        }
        // An image that could not be cut has no parts to run, only to count down.
        if (parts[size_t(i)]) {
            Interruption::check();
            try {
                parts[size_t(i)]->run(part);
            } catch (const std::exception& e) {
                fail(i, e);
            }
        }
        if (--partsLeft[size_t(i)] == 0) finish(i);
    };

    // (image, part), where part -1 cuts the image.
    std::vector<std::pair<int, int>> tasks;
    const int ahead = Parallel::workersFor(count);
    for (int i = 0; i < ahead; ++i) tasks.emplace_back(i, -1);
    for (int i = 0; i < count; ++i) {
        for (int part = 0; part < partsEach; ++part) tasks.emplace_back(i, part);
        if (i + ahead < count) tasks.emplace_back(i + ahead, -1);
    }
    const std::function<void(int)> runTask = [&](int t) {
        const auto [image, part] = tasks[size_t(t)];
        if (part < 0)
            cutImage(image);
        else
            runPart(image, part);
    };
    if (handler) {
        const auto handReady = [&] {
            std::vector<int> handing;
            {
                std::lock_guard<std::mutex> lock(mutex);
                handing.swap(ready);
            }
            for (int i : handing) handler(i, features[size_t(i)]);
        };
        Parallel::forEachWithCaller(int(tasks.size()), runTask, 0, handReady);
    } else {
        Parallel::forEach(int(tasks.size()), runTask);
    }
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
        // OpenCV's detection of one image cannot be stopped: the stop is heard between images.
        Interruption::check();
        try {
            const SharedImage* image = images[size_t(i)].get();
            if (!image) throw std::invalid_argument("the image set has no image here");
            std::vector<Keypoint> keypoints = detector.detect(*image);
            features[size_t(i)] = sampler.keepsEverything() ? std::move(keypoints) : sampler.sample(keypoints);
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
    if (detector.partsOfDetection() > 0) {
        runInParts(images, detector, sampler, features, errors, handler);
    } else if (detector.usesSeveralCores() && count < cores) {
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
