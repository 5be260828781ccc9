/*
 * Checks an image set and optional masks, runs a flow method from OpticalFlowFactory on each pair
 * of consecutive images, and post-processes each flow. createCompatible() and run() both call
 * inputProblem(), so the inputs are checked again when the algorithm runs. configure() only stores
 * the method's sub-block; run() and configuration() build the method and apply that block to it.
 * Each flow is checked with isFloatImage() and then set to NaN by invalidate() where the mask
 * label differs and, optionally, where flowInsideImage() finds that it leaves the image.
 */
#include "platform/vision/opticalflow/OpticalFlowAlgorithm.h"

#include "platform/core/ParameterTable.h"
#include "platform/core/Log.h"
#include "platform/data/ImageDescriptor.h"
#include "platform/data/SharedImageSet.h"
#include "platform/vision/opticalflow/OpticalFlowFactory.h"

#include <fmt/format.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <limits>

namespace Tervalon::Vision {

namespace {

// The integer pixel types a mask may have: signed and unsigned 8-bit and 16-bit, and signed
// 32-bit.
bool isIntegerType(int pixelType) {
    switch (pixelType) {
        case GL_BYTE:
        case GL_UNSIGNED_BYTE:
        case GL_SHORT:
        case GL_UNSIGNED_SHORT:
        case GL_INT: return true;
        default: return false;
    }
}

/// Why the inputs cannot be processed; empty when they can.
std::string inputProblem(const SharedImageSet* images, const SharedImageSet* masks) {
    // The checks run in a fixed order and the first failure is returned, so each message names one
    // problem. Example: three 640x480 RGB images with two masks pass the image checks and return
    // "2 masks were given for 3 images".
    if (!images || images->size() < 2) return "at least two images are needed";
    const SharedImage& first = *images->get(0);
    for (int i = 0; i < images->size(); ++i) {
        const SharedImage& image = *images->get(i);
        if (!image.mem() || image.slices() != 1 || image.width() == 0 || image.height() == 0)
            return fmt::format("image {} is not a 2-D image with pixels", i);
        if (image.channels() != 1 && image.channels() != 3 && image.channels() != 4)
            return fmt::format("image {} has {} channels; 1, 3 or 4 are supported", i, image.channels());
        if (image.width() != first.width() || image.height() != first.height() ||
            image.channels() != first.channels())
            return fmt::format("image {} differs from image 0 in size or channels", i);
    }
    if (!masks) return {};
    if (masks->size() != images->size())
        return fmt::format("{} masks were given for {} images", masks->size(), images->size());
    for (int i = 0; i < masks->size(); ++i) {
        const SharedImage& mask = *masks->get(i);
        if (!mask.mem() || mask.slices() != 1 || mask.channels() != 1 || !isIntegerType(mask.pixelType()))
            return fmt::format("mask {} is not a 2-D single-channel integer image", i);
        if (mask.width() != first.width() || mask.height() != first.height())
            return fmt::format("mask {} is {}x{}, its image {}x{}", i, mask.width(), mask.height(), first.width(),
                               first.height());
    }
    return {};
}

/// Sets the flow and the uncertainty to NaN where `keep` is zero.
void invalidate(cv::Mat& flow, cv::Mat* uncertainty, const cv::Mat& keep) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // keep == 0 gives 255 where keep is zero, so only those pixels are written, and both x and y
    // become NaN.
    flow.setTo(cv::Scalar(nan, nan), keep == 0);
    if (uncertainty) uncertainty->setTo(nan, keep == 0);
}

/// 255 where the flow stays inside the image, else 0.
cv::Mat flowInsideImage(const cv::Mat& flow) {
    cv::Mat inside(flow.size(), CV_8U);
    // A displaced position is valid from 0 to the last column or row, inclusive. In a 640-wide
    // image, a pixel at x 630 with an x flow of 10 lands at 640, beyond 639, and is marked 0.
    const float maxX = float(flow.cols - 1), maxY = float(flow.rows - 1);
    for (int y = 0; y < flow.rows; ++y) {
        const cv::Vec2f* row = flow.ptr<cv::Vec2f>(y);
        uchar* out = inside.ptr<uchar>(y);
        for (int x = 0; x < flow.cols; ++x) {
            const float tx = float(x) + row[x][0], ty = float(y) + row[x][1];
            // A NaN flow fails both tests and counts as leaving.
            out[x] = (tx >= 0.0f && tx <= maxX && ty >= 0.0f && ty <= maxY) ? 255 : 0;
        }
    }
    return inside;
}

// A null image gives false. The image must also lie on the grid of `like`, the pair's first image.
bool isFloatImage(const SharedImage* image, int channels, const SharedImage& like) {
    return image && image->mem() && image->slices() == 1 && image->channels() == channels &&
           image->pixelType() == GL_FLOAT && image->width() == like.width() && image->height() == like.height();
}

}  // namespace

OpticalFlowAlgorithm::OpticalFlowAlgorithm(SharedImageSet* images, SharedImageSet* masks)
    : Algorithm(2), m_images(images), m_masks(masks) {}

OpticalFlowAlgorithm::~OpticalFlowAlgorithm() = default;

bool OpticalFlowAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm) {
    if (data.size() != 1 && data.size() != 2)
        return refuse(fmt::format("an image set and optional masks are needed, got {} inputs", data.size()));
    // A first entry that is not an image set gives null here, and inputProblem() then reports that
    // two images are needed.
    auto* images = dynamic_cast<SharedImageSet*>(data.get(0));
    SharedImageSet* masks = nullptr;
    // A null second entry counts as no masks; a non-null one must be an image set.
    if (data.get(1)) {
        masks = dynamic_cast<SharedImageSet*>(data.get(1));
        if (!masks) return refuse("the masks are not an image set");
    }
    if (std::string problem = inputProblem(images, masks); !problem.empty()) return refuse(problem);
    // With a null `algorithm` only the check is done.
    if (algorithm) *algorithm = new OpticalFlowAlgorithm(images, masks);
    return true;
}

namespace {

/// The algorithm's own parameters; the method's are kept in a sub-block after them.
constexpr auto kFlowParameters = [](auto& self, auto&& visit) {
    visit("maskLabel", self.p_maskLabel);
    visit("removeInvalidFlow", self.p_removeInvalidFlow);
    visit("method", self.p_methodName);
};

}  // namespace

void OpticalFlowAlgorithm::configure(const Properties* properties) {
    if (!properties) return;
    readParameters(properties, *this, kFlowParameters);
    // The sub-block is copied whole and applied only when a method is built. Without a sub-block,
    // the parameters held from before are kept.
    if (const Properties* block = properties->subProperties(kMethodBlock)) m_methodParameters = *block;
}

void OpticalFlowAlgorithm::configuration(Properties* properties) const {
    if (!properties) return;
    writeParameters(properties, *this, kFlowParameters);
    // The old block is removed first, so an unknown method name leaves no stale method block
    // behind.
    properties->removeSubProperties(kMethodBlock);
    if (auto method = OpticalFlowFactory::create(p_methodName.value())) {
        // The stored parameters pass through a fresh method, so what is written is that method's
        // own configuration of them.
        method->configure(&m_methodParameters);
        method->configuration(properties->addSubProperties(kMethodBlock));
    }
}

int OpticalFlowAlgorithm::run() {
    if (const std::string problem = inputProblem(m_images, m_masks); !problem.empty()) {
        return fail(InvalidInput, problem);
    }
    const std::unique_ptr<OpticalFlow> method = OpticalFlowFactory::create(p_methodName.value());
    if (!method) {
        std::string known;
        // Builds a quoted list such as "'RAFT', 'SEARAFT'" for the message.
        for (const std::string& name : OpticalFlowFactory::names()) known += (known.empty() ? "'" : ", '") + name + "'";
        return fail(Unsupported, fmt::format("unknown method '{}'; the methods are {}", p_methodName.value(), known));
    }
    method->configure(&m_methodParameters);
    const bool withUncertainty = method->hasUncertainty();
    // A label of -1 turns masking off even when masks were given.
    const bool masked = m_masks && p_maskLabel.value() != -1;

    auto flows = std::make_unique<SharedImageSet>();
    auto uncertainties = std::make_unique<SharedImageSet>();
    // n images give n-1 pairs; with 2 images the loop runs once, for pair (0, 1).
    for (int i = 0; i + 1 < m_images->size(); ++i) {
        const SharedImage& first = *m_images->get(i);
        std::unique_ptr<SharedImageSet> result = method->compute(first, *m_images->get(i + 1));
        if (!result) {
            // The sets built so far are released with their unique pointers, so a failed pair
            // leaves no output at all.
            return fail(Error, fmt::format("{} computed no flow between images {} and {}", method->name(), i, i + 1));
        }
        const SharedImage* flowImage = result->get(0);
        const SharedImage* uncertaintyImage = withUncertainty ? result->get(1) : nullptr;
        if (!isFloatImage(flowImage, 2, first) || (withUncertainty && !isFloatImage(uncertaintyImage, 1, first))) {
            return fail(Error, fmt::format("{} returned flow for images {} and {} that does not fit them",
                                           method->name(), i, i + 1));
        }
        cv::Mat flow = flowImage->mem()->mat();
        cv::Mat uncertainty = withUncertainty ? uncertaintyImage->mem()->mat() : cv::Mat();
        cv::Mat* uncertaintyOrNull = withUncertainty ? &uncertainty : nullptr;
        if (masked) {
            cv::Mat labels;
            // Converting to 32-bit integers lets one comparison with the label work for every
            // allowed mask type. The mask of the pair's first image is used.
            m_masks->get(i)->mem()->mat().convertTo(labels, CV_32S);
            invalidate(flow, uncertaintyOrNull, labels == p_maskLabel.value());
        }
        // Runs after masking. A NaN flow counts as leaving the image, so masked pixels stay NaN.
        if (p_removeInvalidFlow.value()) invalidate(flow, uncertaintyOrNull, flowInsideImage(flow));

        auto flowOut = std::make_shared<SharedImage>(MemImage::fromMat(flow));
        // The output takes the first image's placement, because the flow is defined on that
        // image's grid.
        flowOut->setMatrixToWorld(first.matrixToWorld());
        flows->add(flowOut);
        if (withUncertainty) {
            auto uncertaintyOut = std::make_shared<SharedImage>(MemImage::fromMat(uncertainty));
            uncertaintyOut->setMatrixToWorld(first.matrixToWorld());
            uncertainties->add(uncertaintyOut);
        }
    }
    flows->setName(kFlowName);
    m_output.add(std::move(flows));
    if (withUncertainty) {
        uncertainties->setName(kUncertaintyName);
        m_output.add(std::move(uncertainties));
    }
    return Success;
}

}  // namespace Tervalon::Vision
