/*
 * Runs a monocular depth estimator over every image of a set and collects the depth maps, and
 * optionally point clouds, as outputs. createCompatible and run screen images with the same
 * imageRefusal check. run then builds the estimator from the factory, configures it with the
 * stored sub-block, and estimates the images through runInParallel, whose work lambda writes each
 * result into its own slot of the depths and clouds vectors. Results reach m_output only when
 * every index succeeded, and the first failure reason becomes the Error message.
 */
#include "platform/vision/depth/MonocularDepthEstimationAlgorithm.h"
#include "platform/data/LibraryFailure.h"

#include "platform/core/ParameterTable.h"
#include "platform/core/Log.h"
#include "platform/data/ImageDescriptor.h"
#include "platform/data/PointCloud.h"
#include "platform/data/SharedImageSet.h"
#include "platform/vision/calibration/CameraCalibrationDataComponent.h"
#include "platform/vision/depth/DepthBackProjection.h"
#include "platform/vision/depth/MonocularDepthEstimationFactory.h"

#include <fmt/format.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace Tervalon {

namespace {

/// Empty when the image can be estimated, else why not.
std::string imageRefusal(const SharedImage* image) {
    if (!image || !image->mem()) return "the image holds no pixels";
    const MemImage& pixels = *image->mem();
    const int type = pixels.pixelType();
    if (pixels.slices() != 1 || pixels.width() <= 0 || pixels.height() <= 0) return "the image is not a 2-D image";
    if (pixels.channels() != 3 && pixels.channels() != 4)
        return fmt::format("the image is not RGB or RGBA: it has {} channel(s)", pixels.channels());
    if (type != GL_UNSIGNED_BYTE && type != GL_UNSIGNED_SHORT && type != GL_FLOAT)
        return "the image's pixel type is not uint8, uint16 or float32";
    return {};
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    // Example: {"a", "b"} gives 'a', 'b', and an empty list gives an empty string.
    for (const std::string& name : names) text += (text.empty() ? "'" : ", '") + name + "'";
    return text;
}

/// Runs `work(i)` for i in [0, count) until it returns false once; then no further index
/// is started. Index 0 runs alone first, so that a failure every image would meet (a
/// missing model, a bad setting) is met and reported once; the rest share a few threads.
/// Returns whether every call succeeded.
template <class Work>
bool runInParallel(int count, Work work) {
    // Zero images means nothing to run, which counts as success.
    if (count == 0) return true;
    // Index 0 runs on the calling thread before any helper exists, so a failure here creates no
    // thread.
    if (!work(0)) return false;
    std::atomic<int> next{1};
    std::atomic<bool> failed{false};
    auto worker = [&] {
        // next++ hands each index to exactly one thread. Once failed is set, a thread stops before
        // running a newly taken index, but calls already running finish.
        for (int i = next++; i < count && !failed; i = next++)
            if (!work(i)) failed = true;
    };
    // hardware_concurrency() may return 0, which the clamp raises to 1. count is at least 1 here,
    // so the upper bound is valid. Example: 3 images on 16 cores gives 3 threads, the caller plus
    // 2 helpers.
    const int threads = std::clamp(int(std::thread::hardware_concurrency()), 1, std::min(count, 8));
    std::vector<std::thread> helpers;
    for (int t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back(worker);
        } catch (const std::system_error&) {
            break;  // fewer helpers; the work still gets done
        }
    }
    // The calling thread works too, so every index is still processed even when no helper could be
    // started.
    worker();
    // Joining before returning keeps next, failed and the references captured by work alive while
    // helpers use them.
    for (std::thread& helper : helpers) helper.join();
    return !failed;
}

/// Whether a map holds at least one finite value (an integer map always does, unless empty).
bool hasFiniteValue(const cv::Mat& map) {
    if (map.empty()) return false;
    // Integer values cannot be NaN or infinite, so any non-empty integer map passes.
    if (map.depth() != CV_32F && map.depth() != CV_64F) return true;
    // Values per row are columns times channels. They are read through row pointers, so a
    // non-continuous map is handled.
    const int count = map.cols * map.channels();
    for (int row = 0; row < map.rows; ++row) {
        for (int k = 0; k < count; ++k) {
            const double value = map.depth() == CV_32F ? double(map.ptr<float>(row)[k]) : map.ptr<double>(row)[k];
            if (std::isfinite(value)) return true;
        }
    }
    return false;
}

}  // namespace

MonocularDepthEstimationAlgorithm::MonocularDepthEstimationAlgorithm(SharedImageSet* images)
    : Algorithm(1), m_images(images) {}

MonocularDepthEstimationAlgorithm::~MonocularDepthEstimationAlgorithm() = default;

bool MonocularDepthEstimationAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm) {
    SharedImageSet* images = oneImageSet(data, &imageRefusal);
    if (!images) return false;
    // A null pointer only asks whether the data fits. Otherwise a new algorithm on that image set
    // is handed out through it.
    if (algorithm) *algorithm = new MonocularDepthEstimationAlgorithm(images);
    return true;
}

namespace {

/// The algorithm's own parameters; the estimator's are kept in a sub-block after them.
constexpr auto kDepthParameters = [](auto& self, auto&& visit) {
    // configure and configuration share this one table, so the keys read and written stay the
    // same.
    visit("exportPointClouds", self.p_exportPointClouds);
    visit("method", self.p_methodName);
};

}  // namespace

void MonocularDepthEstimationAlgorithm::configure(const Properties* properties) {
    if (!properties) return;
    readParameters(properties, *this, kDepthParameters);
    // The block is copied as given and renamed to kEstimatorBlock, so configuration writes it back
    // under that name. Without the block, the earlier estimator settings stay.
    if (const Properties* estimator = properties->subProperties(kEstimatorBlock)) {
        m_estimatorParameters = *estimator;
        m_estimatorParameters.setName(kEstimatorBlock);
    }
}

void MonocularDepthEstimationAlgorithm::configuration(Properties* properties) const {
    if (!properties) return;
    writeParameters(properties, *this, kDepthParameters);
    // Removing first keeps a single estimator block when properties already held one.
    properties->removeSubProperties(kEstimatorBlock);
    properties->addSubProperties(m_estimatorParameters)->setName(kEstimatorBlock);
}

int MonocularDepthEstimationAlgorithm::run() {
    if (!m_images || m_images->empty()) {
        return fail(InvalidInput, "there are no images");
    }
    // Every image is checked before any estimator is built, so a bad image fails the run without
    // loading a model.
    for (int i = 0; i < m_images->size(); ++i)
        if (std::string refusal = imageRefusal(m_images->get(i)); !refusal.empty()) {
            return fail(InvalidInput, fmt::format("image {}: {}", i, refusal));
        }
    // A new estimator is built on each run, so a changed method or setting takes effect on the
    // next run.
    const std::unique_ptr<MonocularDepthEstimation> estimator =
        MonocularDepthEstimationFactory::create(p_methodName.value());
    if (!estimator) {
        return fail(Unsupported, fmt::format("unknown method '{}'; the methods are {}", p_methodName.value(),
                                             joined(MonocularDepthEstimationFactory::names())));
    }
    estimator->configure(&m_estimatorParameters);

    const auto* calibration = m_images->components().findComponent<CameraCalibrationDataComponent>();
    const bool withClouds = p_exportPointClouds.value() && calibration;
    const int count = m_images->size();
    std::vector<std::unique_ptr<SharedImage>> depths(static_cast<size_t>(count));
    std::vector<std::unique_ptr<PointCloud>> clouds(withClouds ? size_t(count) : 0);
    std::mutex reasonMutex;
    std::string reason;
    auto fail = [&](const std::string& why) {
        std::lock_guard<std::mutex> lock(reasonMutex);
        if (reason.empty()) reason = why;
        return false;
    };

    const bool complete = runInParallel(count, [&](int index) {
        try {
            // Each call writes only slot index of depths and clouds, so threads share no result
            // storage. compute is called from several threads at once, which the estimator
            // interface allows.
            const std::shared_ptr<SharedImage> image = m_images->getShared(index);
            // A NaN or infinite pixel spreads through the network into the depths around it,
            // which would pass for an estimate.
            if (image->mem()->pixelType() == GL_FLOAT && !cv::checkRange(image->mem()->mat(), true))
                return fail(fmt::format("image {} holds pixel values that are not finite (NaN or infinity)", index));
            std::unique_ptr<SharedImage> depth = estimator->compute(image);
            if (!depth) return fail(fmt::format("no depth map for image {}", index));  // the estimator logged why
            if (!depth->mem() || depth->width() != image->width() || depth->height() != image->height() ||
                depth->channels() != 1 || depth->slices() != 1)
                return fail(fmt::format("{} returned a depth map that does not match image {}", estimator->name(),
                                        index));
            // A network whose output is NaN or infinite everywhere (a broken or mismatched model
            // file) estimated nothing; single invalid pixels stay, as invalid depth.
            if (!hasFiniteValue(depth->mem()->mat()))
                return fail(fmt::format("{} returned no finite depth for image {}: the model gives no estimate",
                                        estimator->name(), index));
            // The cloud is coloured from the image's own pixels. A calibration sized for other
            // images makes backProjectDepth return null, which fails the whole run.
            if (withClouds) {
                std::string cloudReason;
                clouds[size_t(index)] =
                    backProjectDepth(depth->mem()->mat(), image->mem()->mat(), *calibration, cloudReason);
                if (!clouds[size_t(index)])
                    return fail(fmt::format("no point cloud for image {}: {}", index, cloudReason));
            }
            // A slot is filled only after every check for its image has passed.
            depths[size_t(index)] = std::move(depth);
            return true;
        } catch (const std::exception& e) {
            // Turning an exception into a failed index keeps it from leaving a helper thread,
            // where an uncaught exception would call std::terminate.
            return fail(fmt::format("image {}: {}", index, libraryFailure(e)));
        }
    });
    // Any failure discards every depth map and cloud made so far; they are freed with the vectors.
    if (!complete) {
        return Algorithm::fail(Error, reason);
    }

    auto depthImages = std::make_unique<SharedImageSet>();
    // Depth maps are added in image order, so depth i belongs to image i.
    for (auto& depth : depths) depthImages->add(std::shared_ptr<SharedImage>(std::move(depth)));
    depthImages->setModality(Data::DEPTH);
    depthImages->setName("Depth");
    depthImages->setMatrixToWorld(m_images->matrixToWorld());
    // The output gets its own clone of the calibration, separate from the input's.
    if (calibration) depthImages->components().addComponent(calibration->clone());
    m_output.add(std::move(depthImages));
    // Clouds follow the depth set, one per image in image order. The vector is empty when clouds
    // were not produced.
    for (auto& cloud : clouds) m_output.add(std::move(cloud));
    return Success;
}

}  // namespace Tervalon
