/*
 * Splits each image of one image set into a left and a right half and outputs them as two image
 * sets or as one stereo set. acceptsInput and firstRefusal vet the data before the algorithm is
 * created. run checks the pixels again, names and places the outputs, splits all images in
 * parallel into preallocated or empty matrices, then wraps the halves in input order. refusal()
 * decides which images are acceptable, and split() does the cutting.
 */
#include "platform/vision/stereo/StereoSplitAlgorithm.h"

#include "platform/core/LargeBuffers.h"
#include "platform/core/Log.h"
#include "platform/data/SharedImageSet.h"
#include "platform/vision/stereo/StereoSharedImageSet.h"

#include <fmt/format.h>
#include <opencv2/core.hpp>

#include <vector>

namespace Tervalon {

StereoSplitAlgorithm::StereoSplitAlgorithm(SharedImageSet* images) : Algorithm(1), m_images(images) {}

StereoSplitAlgorithm::~StereoSplitAlgorithm() = default;

// The first failing image ends the check, and its index prefixes the reason, for example "image 3
// is a volume of 2 slices".
std::string StereoSplitAlgorithm::firstRefusal(const SharedImageSet& images, std::string (*refusal)(const Image&)) {
    for (int i = 0; i < images.size(); ++i) {
        const Image* image = images.images()[size_t(i)]->img();
        if (!image) return fmt::format("image {} holds no pixels", i);
        if (image->slices() != 1) return fmt::format("image {} is a volume of {} slices", i, image->slices());
        const std::string reason = refusal(*image);
        if (!reason.empty()) return fmt::format("image {} {}", i, reason);
    }
    return {};
}

// An input that is not one image set is declined without a reason; an unacceptable image refuses
// it with the reason from firstRefusal.
bool StereoSplitAlgorithm::acceptsInput(const DataList& data, std::string (*refusal)(const Image&)) {
    const SharedImageSet* images = oneImageSet(data);
    if (!images) return false;
    if (std::string reason = firstRefusal(*images, refusal); !reason.empty()) return refuse(reason);
    return true;
}

int StereoSplitAlgorithm::run() {
    // The checks of firstRefusal are repeated here on the in-memory pixels, and any failure stops
    // the run before an output is made.
    if (!m_images || m_images->empty()) {
        return fail(IncompleteInput, "no images to split");
    }
    for (int i = 0; i < m_images->size(); ++i) {
        const MemImage* image = m_images->images()[size_t(i)]->mem();
        const std::string reason = !image ? "holds no pixels"
                                   : image->slices() != 1 ? fmt::format("is a volume of {} slices", image->slices())
                                                          : refusal(*image);
        if (!reason.empty()) {
            return fail(InvalidInput, fmt::format("image {} {}", i, reason));
        }
    }

    auto makeSet = [this](const char* suffix) {
        auto set = std::make_unique<SharedImageSet>();
        // With a stereo set the halves keep the input's name, since the stereo set carries it.
        // Otherwise "Scan" becomes "Scan left" and "Scan right", and an unnamed set stays unnamed.
        set->setName(createStereoImageSet.value() || m_images->name().empty() ? m_images->name()
                                                                             : m_images->name() + suffix);
        set->setMatrixToWorld(m_images->matrixToWorld());
        set->setModality(m_images->modality());
        return set;
    };
    std::unique_ptr<SharedImageSet> left = makeSet(" left");
    std::unique_ptr<SharedImageSet> right = makeSet(" right");
    // The images are independent: split them in parallel, then collect them in order.
    const auto& inputs = m_images->images();
    std::vector<cv::Mat> leftPixels(inputs.size()), rightPixels(inputs.size());
    // Each spacing is read inside the parallel loop and passed to split together with the two
    // output matrices, then applied to the halves.
    std::vector<Eigen::Vector3d> spacings(inputs.size());
    // A recording's frames share one size: each camera's views then share one buffer backed
    // by huge pages (fresh memory written once costs a page fault every 4 KiB, as much as the
    // copy itself).
    if (m_images->pixelsAlike() && inputs.size() > 1) {
        const cv::Mat& first = inputs.front()->mem()->mat();
        leftPixels = LargeBuffers::allocateImages(int(inputs.size()), viewSize(first), first.type());
        rightPixels = LargeBuffers::allocateImages(int(inputs.size()), viewSize(first), first.type());
    }
    // Each index writes only its own slots of the three vectors, so the workers never share an
    // element.
    cv::parallel_for_(cv::Range(0, int(inputs.size())), [&](const cv::Range& range) {
        for (int i = range.start; i < range.end; ++i) {
            spacings[size_t(i)] = inputs[size_t(i)]->mem()->spacing();
            split(inputs[size_t(i)]->mem()->mat(), leftPixels[size_t(i)], rightPixels[size_t(i)], spacings[size_t(i)]);
        }
    });
    // Wrapping runs serially in input order, so the half at index i of each output set comes from
    // input image i. Each half gets the source image's spacing, metric flag and world matrix.
    for (size_t i = 0; i < inputs.size(); ++i) {
        // Copying a cv::Mat copies only its header, so the halves keep the pixel buffers that
        // split filled.
        for (auto [pixels, set] : {std::pair{leftPixels[i], left.get()}, std::pair{rightPixels[i], right.get()}}) {
            std::unique_ptr<MemImage> half = MemImage::fromMat(pixels);
            half->setSpacing(spacings[i]);
            half->setMetric(inputs[i]->mem()->isMetric());
            auto shared = std::make_shared<SharedImage>(std::move(half));
            shared->setMatrixToWorld(inputs[i]->matrixToWorld());
            set->add(std::move(shared));
        }
    }

    if (createStereoImageSet.value()) {
        // The stereo constructor's length check holds because both sets received one half per
        // input image.
        auto stereo = std::make_unique<StereoSharedImageSet>(std::shared_ptr<SharedImageSet>(std::move(left)),
                                                             std::shared_ptr<SharedImageSet>(std::move(right)));
        stereo->setName(m_images->name());
        stereo->setMatrixToWorld(m_images->matrixToWorld());
        m_output.add(std::move(stereo));
    } else {
        m_output.add(std::move(left));
        m_output.add(std::move(right));
    }
    return Success;
}

}  // namespace Tervalon
