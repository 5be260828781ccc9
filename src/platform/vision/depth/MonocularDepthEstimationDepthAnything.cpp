#include "platform/vision/depth/MonocularDepthEstimationDepthAnything.h"

#include "platform/core/LargeBuffers.h"
#include "platform/data/LibraryFailure.h"

#include "platform/core/Log.h"
#include "platform/core/ParameterTable.h"
#include "platform/core/ProcessLocks.h"
#include "platform/core/Properties.h"
#include "platform/data/ImageDescriptor.h"
#include "platform/data/SharedImage.h"
#include "platform/vision/depth/ModelFiles.h"
#include "platform/vision/depth/OnnxInputShape.h"

#include <fmt/format.h>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

namespace Tervalon {

/// A model read once, and the networks made from it. A network keeps its buffers between
/// forward passes, so one network serves one call at a time: concurrent calls (the images of
/// a set, or several Python threads) each borrow a network of their own instead of queueing
/// for one, as a user running the model in a thread pool would.
struct MonocularDepthEstimationDepthAnything::Network
    : std::enable_shared_from_this<MonocularDepthEstimationDepthAnything::Network> {
    /// The model file's bytes, so that every network is made from the same model even if the
    /// file is replaced meanwhile.
    std::vector<uchar> model;
    /// The input's width and height as the model fixes them; 0 where the model leaves them free.
    int fixedWidth = 0;
    int fixedHeight = 0;
    /// Networks no call is using, each counted in the budget of kept memory under its entry;
    /// under the lock of DepthIdleNetworks.
    std::vector<std::pair<cv::dnn::Net, uint64_t>> idle;

    ~Network() {
        for (const auto& kept : idle) LargeBuffers::keptMemory().forget(kept.second);
    }

    cv::dnn::Net borrow() {
        std::pair<cv::dnn::Net, uint64_t> taken;
        {
            std::lock_guard<std::mutex> lock(ProcessLocks::get(ProcessLocks::DepthIdleNetworks));
            if (!idle.empty()) {
                taken = idle.back();
                idle.pop_back();
            }
        }
        if (taken.second) {
            LargeBuffers::keptMemory().forget(taken.second);
            return taken.first;
        }
        cv::dnn::Net net = cv::dnn::readNetFromONNX(model);
        if (net.empty()) throw cv::Exception(cv::Error::StsError, "the network is empty", "", "", 0);
        return net;
    }

    void giveBack(const cv::dnn::Net& net) {
        // As many networks are kept as calls ran at once, at most one per core, within the
        // budget: a network holds its weights (about the model's size) and the buffers of a pass.
        const uint64_t entry = LargeBuffers::keptMemory().newEntry();
        {
            std::lock_guard<std::mutex> lock(ProcessLocks::get(ProcessLocks::DepthIdleNetworks));
            if (idle.size() >= std::max(1u, std::thread::hardware_concurrency())) return;
            idle.emplace_back(net, entry);
        }
        std::weak_ptr<Network> self = weak_from_this();
        if (!LargeBuffers::keptMemory().keep(entry, 2 * model.size(), [self, entry] {
                if (auto network = self.lock()) network->drop(entry);
            }))
            drop(entry);
    }

    /// Forgets the idle network of that entry.
    void drop(uint64_t entry) {
        cv::dnn::Net dropped;  // freed once the lock is dropped
        std::lock_guard<std::mutex> lock(ProcessLocks::get(ProcessLocks::DepthIdleNetworks));
        for (auto it = idle.begin(); it != idle.end(); ++it)
            if (it->second == entry) {
                dropped = it->first;
                idle.erase(it);
                return;
            }
    }
};

namespace {

using Network = MonocularDepthEstimationDepthAnything::Network;

// ImageNet statistics, in RGB order, that the model was trained with.
const float kMean[3] = {0.485f, 0.456f, 0.406f};
const float kStd[3] = {0.229f, 0.224f, 0.225f};

/// Networks read so far, by path, with the size and time of the file they were read from;
/// under the lock of DepthModels.
struct NetworkCache {
    struct Entry {
        std::string stamp;
        std::shared_ptr<Network> network;
    };
    std::map<std::string, Entry> entries;
};

NetworkCache& cache() {
    // Never destroyed: networks may still be in use while the process exits.
    static auto* instance = new NetworkCache;
    return *instance;
}

/// Identity and version of a file: a file replaced (new inode) or rewritten (size, time)
/// gives another stamp.
std::string fileStamp(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return {};
    return fmt::format("{}:{}:{}:{}.{}", status.st_dev, status.st_ino, status.st_size, status.st_mtim.tv_sec,
                       status.st_mtim.tv_nsec);
}

bool validSide(int side) {
    return side > 0 && side % MonocularDepthEstimationDepthAnything::kPatchSize == 0 &&
           side <= MonocularDepthEstimationDepthAnything::kMaxInputSize;
}

/// The image as float RGB in [0, 1]; empty (with `reason` set) for pixels the model cannot take.
cv::Mat rgbInUnitRange(const MemImage& pixels, std::string& reason) {
    if (pixels.slices() != 1) {
        reason = fmt::format("volumes are not supported ({} slices)", pixels.slices());
        return {};
    }
    if (pixels.channels() != 3 && pixels.channels() != 4) {
        reason = fmt::format("an RGB image is needed, not {} channel(s)", pixels.channels());
        return {};
    }
    double scale = 0;
    switch (pixels.mat().depth()) {
        case CV_8U: scale = 1.0 / 255.0; break;
        case CV_16U: scale = 1.0 / 65535.0; break;
        case CV_32F: scale = 1.0; break;
        default:
            reason = fmt::format("pixels of type {} are not supported (uint8, uint16 or float32)",
                                 ImageDescriptor::pixelTypeName(pixels.pixelType()));
            return {};
    }
    cv::Mat rgb;
    if (pixels.channels() == 4)
        cv::cvtColor(pixels.mat(), rgb, cv::COLOR_RGBA2RGB);
    else
        rgb = pixels.mat();
    cv::Mat result;
    rgb.convertTo(result, CV_32F, scale);
    return result;
}

/// The network's input: the image resized to width x height (bicubic, as the model's own
/// preprocessing) and normalised, as a 1 x 3 x height x width blob.
cv::Mat inputBlob(const cv::Mat& rgb, int width, int height) {
    cv::Mat resized;
    cv::resize(rgb, resized, cv::Size(width, height), 0, 0, cv::INTER_CUBIC);
    const int shape[] = {1, 3, height, width};
    cv::Mat blob(4, shape, CV_32F);
    cv::Mat planes[3];
    for (int c = 0; c < 3; ++c) planes[c] = cv::Mat(height, width, CV_32F, blob.ptr<float>(0, c));
    cv::split(resized, planes);
    // Subtract, then divide: two correctly rounded steps that any other implementation
    // of the model's preprocessing reproduces bit for bit.
    for (int c = 0; c < 3; ++c) {
        cv::subtract(planes[c], cv::Scalar(kMean[c]), planes[c]);
        cv::divide(planes[c], cv::Scalar(kStd[c]), planes[c]);
    }
    return blob;
}

/// The last two dimensions of the network's output as a float map; empty when the output
/// holds more than one map, or no map at all (a single value or a vector).
cv::Mat outputMap(const cv::Mat& output) {
    if (output.dims < 2) return {};
    const int rows = output.size[output.dims - 2];
    const int cols = output.size[output.dims - 1];
    if (size_t(rows) * size_t(cols) != output.total() || rows < 2 || cols < 2) return {};
    cv::Mat map(rows, cols, output.type(), const_cast<uchar*>(output.ptr()));
    cv::Mat result;
    map.convertTo(result, CV_32F);
    return result;
}

/// A scaled side, rounded to the nearest multiple of the patch size (halves to
/// even, as NumPy rounds), and rounded up instead where that falls below `minimum`.
int patchMultiple(double side, int minimum) {
    constexpr int patch = MonocularDepthEstimationDepthAnything::kPatchSize;
    const double patches = side / patch;
    double rounded = std::nearbyint(patches) * patch;
    if (rounded < minimum) rounded = std::ceil(patches) * patch;
    return rounded > MonocularDepthEstimationDepthAnything::kMaxInputSize ? -1 : int(rounded);
}

}  // namespace

bool MonocularDepthEstimationDepthAnything::freeInputSize(int imageWidth, int imageHeight, int minWidth,
                                                          int minHeight, int& width, int& height) {
    if (imageWidth <= 0 || imageHeight <= 0) return false;
    // Depth Anything's resize: keep the aspect ratio, the smallest scale at which both sides
    // reach their minimum.
    const double scale = std::max(double(minWidth) / imageWidth, double(minHeight) / imageHeight);
    width = patchMultiple(scale * imageWidth, minWidth);
    height = patchMultiple(scale * imageHeight, minHeight);
    return width > 0 && height > 0;
}

MonocularDepthEstimationDepthAnything::MonocularDepthEstimationDepthAnything() = default;
MonocularDepthEstimationDepthAnything::~MonocularDepthEstimationDepthAnything() = default;

std::string MonocularDepthEstimationDepthAnything::name() const { return "Depth Anything V2 Small"; }

namespace {

constexpr auto kDepthAnythingParameters = [](auto& self, auto&& visit) {
    visit("inputWidth", self.p_inputWidth);
    visit("inputHeight", self.p_inputHeight);
};

}  // namespace

void MonocularDepthEstimationDepthAnything::configure(const Properties* properties) {
    readParameters(properties, *this, kDepthAnythingParameters);
}

void MonocularDepthEstimationDepthAnything::configuration(Properties* properties) const {
    writeParameters(properties, *this, kDepthAnythingParameters);
}

void MonocularDepthEstimationDepthAnything::configureDefaults() {
    p_inputWidth = kDefaultInputSize;
    p_inputHeight = kDefaultInputSize;
}

std::shared_ptr<Network> MonocularDepthEstimationDepthAnything::network() {
    if (m_loadTried.load(std::memory_order_acquire)) return m_network;
    // One lock for every estimator's first load, held while the model is read: a fork (which
    // takes it) finds no load half done, and a load waits for another of the same file.
    std::lock_guard<std::mutex> lock(ProcessLocks::get(ProcessLocks::DepthModels));
    if (m_loadTried.load(std::memory_order_relaxed)) return m_network;
    struct Tried {
        std::atomic<bool>& tried;
        ~Tried() { tried.store(true, std::memory_order_release); }  // once m_network is set
    } tried{m_loadTried};

    const std::string path = ModelFiles::find(kModelFile);
    if (path.empty()) {
        Log::error(fmt::format("{}: model file {}; place the file in one of these folders or add its folder to "
                               "TERVALON_MODEL_PATH",
                               name(), ModelFiles::notFoundMessage(kModelFile)));
        return nullptr;
    }
    NetworkCache& networks = cache();
    const std::string stamp = fileStamp(path);
    auto found = networks.entries.find(path);
    if (found != networks.entries.end() && found->second.stamp == stamp) return m_network = found->second.network;
    try {
        auto loaded = std::make_shared<Network>();
        std::ifstream file(path, std::ios::binary);
        if (!file) throw cv::Exception(cv::Error::StsError, "the file cannot be opened", "", "", 0);
        loaded->model.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        // The first network is made here, so that a model that cannot be read fails the load.
        loaded->giveBack(loaded->borrow());
        // N x C x H x W; a side the model fixes is the size it was exported for.
        const std::vector<int64_t> shape =
            onnxInputShape(reinterpret_cast<const unsigned char*>(loaded->model.data()), loaded->model.size());
        if (shape.size() == 4 && shape[2] > 0 && shape[3] > 0 && shape[2] <= kMaxInputSize &&
            shape[3] <= kMaxInputSize) {
            loaded->fixedHeight = int(shape[2]);
            loaded->fixedWidth = int(shape[3]);
        }
        networks.entries[path] = {stamp, loaded};
        m_network = loaded;
    } catch (const cv::Exception& e) {
        Log::error(fmt::format("{}: the model file {} is not an ONNX network that OpenCV can load ({})", name(), path,
                               libraryFailure(e)));
    }
    return m_network;
}

std::unique_ptr<SharedImage> MonocularDepthEstimationDepthAnything::compute(std::shared_ptr<SharedImage> image) {
    const int minWidth = p_inputWidth, minHeight = p_inputHeight;
    if (!validSide(minWidth) || !validSide(minHeight)) {
        Log::error(fmt::format("{}: the input size {}x{} must be positive multiples of {}, at most {}", name(),
                               minWidth, minHeight, kPatchSize, kMaxInputSize));
        return nullptr;
    }
    if (!image || !image->mem()) {
        Log::error(name() + ": the image holds no pixels");
        return nullptr;
    }
    std::string reason;
    const cv::Mat rgb = rgbInUnitRange(*image->mem(), reason);
    if (rgb.empty()) {
        Log::error(name() + ": " + reason);
        return nullptr;
    }
    const std::shared_ptr<Network> loaded = network();
    if (!loaded) return nullptr;

    int width = loaded->fixedWidth, height = loaded->fixedHeight;
    if ((width == 0 || height == 0) && !freeInputSize(rgb.cols, rgb.rows, minWidth, minHeight, width, height)) {
        Log::error(fmt::format("{}: a {}x{} image scaled to at least {}x{} with its aspect ratio kept exceeds the "
                               "largest input side, {}",
                               name(), rgb.cols, rgb.rows, minWidth, minHeight, kMaxInputSize));
        return nullptr;
    }
    try {
        const cv::Mat blob = inputBlob(rgb, width, height);
        cv::dnn::Net net = loaded->borrow();
        net.setInput(blob);
        const cv::Mat map = outputMap(net.forward());  // a copy: the network reuses its buffers
        loaded->giveBack(net);
        if (map.empty()) {
            Log::error(name() + ": the network's output is not one depth map");
            return nullptr;
        }
        cv::Mat depth;
        cv::resize(map, depth, rgb.size(), 0, 0, cv::INTER_LINEAR);
        auto result = std::make_unique<SharedImage>(MemImage::fromMat(depth));
        result->setMatrixToWorld(image->matrixToWorld());
        return result;
    } catch (const cv::Exception& e) {
        Log::error(fmt::format("{}: the network failed: {}", name(), libraryFailure(e)));
        return nullptr;
    }
}

}  // namespace Tervalon
