#pragma once

#include "platform/core/ObservableParameter.h"
#include "platform/vision/depth/MonocularDepthEstimation.h"

#include <atomic>
#include <memory>

namespace Tervalon {

/// Depth Anything V2 Small, run from an ONNX file through OpenCV's dnn module.
///
/// The model is the file kModelFile, searched with ModelFiles::find (TERVALON_MODEL_PATH,
/// then ~/.local/share/tervalon/models); no weights ship with this library. The network
/// takes a 1 x 3 x H x W float RGB image, ImageNet mean/std normalised; its output
/// (1 x H x W, 1 x 1 x H x W or H x W) is the model's relative depth, which compute()
/// resizes back to the image's size (bilinear, pixel centres aligned). Pixels are scaled to
/// [0, 1] first (uint8 / 255, uint16 / 65535, float32 as they are) and resized to the input
/// size bicubically, in float. The input size is the one the model file declares where it
/// fixes both sides; a model with free sides gets Depth Anything's own size (freeInputSize).
///
/// The network is read once per process and file (again only when the file changes) and
/// shared by every estimator; its forward passes are serialised, while the images'
/// preparation runs in the calling threads. A missing or unreadable model fails compute()
/// with the file name and the folders searched in the log, once per estimator.
class MonocularDepthEstimationDepthAnything : public MonocularDepthEstimation {
public:
    static constexpr const char* kModelFile = "depth_anything_v2_small.onnx";
    /// The resolution the model was trained at; sides must be multiples of the patch size.
    static constexpr int kDefaultInputSize = 518;
    static constexpr int kPatchSize = 14;
    /// Largest input side accepted: larger inputs would exhaust memory in the network.
    static constexpr int kMaxInputSize = 4088;

    MonocularDepthEstimationDepthAnything();
    ~MonocularDepthEstimationDepthAnything() override;

    /// "inputWidth", "inputHeight".
    void configure(const Properties* properties) override;
    void configuration(Properties* properties) const override;
    void configureDefaults() override;

    /// "Depth Anything V2 Small".
    std::string name() const override;
    std::unique_ptr<SharedImage> compute(std::shared_ptr<SharedImage> image) override;

    /// The input size for a model with free sides: the image scaled with its aspect ratio
    /// kept until both sides reach minWidth x minHeight, each side then rounded to the
    /// nearest multiple of kPatchSize, or up where the nearest is below its minimum. False
    /// (sizes undefined) for an empty image or a side over kMaxInputSize.
    static bool freeInputSize(int imageWidth, int imageHeight, int minWidth, int minHeight, int& width,
                              int& height);

    /// Smallest input size in pixels for a model with free sides (the model's own size is
    /// used where it fixes both): positive multiples of kPatchSize, at most kMaxInputSize;
    /// checked by compute().
    ObservableParameter<int> p_inputWidth{kDefaultInputSize};
    ObservableParameter<int> p_inputHeight{kDefaultInputSize};

    struct Network;

private:
    /// The shared network, loaded on first use; null (reason logged the first time) when
    /// it cannot be loaded.
    std::shared_ptr<Network> network();

    /// Set once the load was tried, after m_network; read without a lock.
    std::atomic<bool> m_loadTried{false};
    std::shared_ptr<Network> m_network;
};

}  // namespace Tervalon
