/*
 * Keeps an image's pixels in one OpenCV matrix and derives its geometry from it. The Image base
 * keeps spacing and the metric flag. Width, channels and pixel type are read off the matrix, and
 * height is its row count divided by the slice count. Instances come only from create, fromMat or
 * clone, since the constructor is private.
 */
#include "platform/data/MemImage.h"

#include <opencv2/core.hpp>

#include <fmt/format.h>

#include <stdexcept>

namespace Tervalon {

Image::~Image() = default;

ImageDescriptor Image::descriptor() const {
    ImageDescriptor d(pixelType(), width(), height(), slices(), channels());
    d.spacing = m_spacing;
    d.isMetric = m_isMetric;
    return d;
}

std::unique_ptr<MemImage> MemImage::create(const ImageDescriptor& descriptor) {
    const std::string error = descriptor.validationError();
    if (!error.empty()) throw std::invalid_argument("Cannot create image: " + error);
    // Depth and channel count are known valid here because validationError has passed.
    const int type = CV_MAKETYPE(ImageDescriptor::cvDepth(descriptor.pixelType), descriptor.channels);
    std::unique_ptr<MemImage> image(new MemImage());
    // Slices are stacked along the rows: 256 x 256 with 10 slices becomes a 2560-row, 256-column
    // matrix.
    image->m_mat = cv::Mat::zeros(descriptor.height * descriptor.slices, descriptor.width, type);
    image->m_slices = descriptor.slices;
    image->setSpacing(descriptor.spacing);
    image->setMetric(descriptor.isMetric);
    return image;
}

std::unique_ptr<MemImage> MemImage::fromMat(cv::Mat mat, int slices) {
    std::unique_ptr<MemImage> image(new MemImage());
    image->setMat(std::move(mat), slices);
    return image;
}

void MemImage::setMat(cv::Mat mat, int slices) {
    if (mat.empty() || mat.dims != 2) throw std::invalid_argument("An image needs a non-empty 2-D matrix");
    if (ImageDescriptor::pixelTypeFromCvDepth(mat.depth()) == 0)
        throw std::invalid_argument(fmt::format("Unsupported matrix depth {}", mat.depth()));
    if (mat.channels() < 1 || mat.channels() > 4)
        throw std::invalid_argument(fmt::format("Invalid number of channels {} (1 to 4)", mat.channels()));
    if (slices < 1 || mat.rows % slices != 0)
        throw std::invalid_argument(
            fmt::format("{} rows cannot be split into {} slices", mat.rows, slices));
    // Assigned only after every check, so a throw leaves the previous matrix and slice count in
    // place.
    m_mat = std::move(mat);
    m_slices = slices;
}

int MemImage::pixelType() const { return ImageDescriptor::pixelTypeFromCvDepth(m_mat.depth()); }

cv::Mat MemImage::slice(int index) const {
    if (index < 0 || index >= m_slices)
        throw std::out_of_range(fmt::format("Slice {} out of range (0 to {})", index, m_slices - 1));
    const int h = height();
    // Covers rows [index*h, (index+1)*h). With h = 256, slice 2 is rows 512 to 767, a view sharing
    // the pixels.
    return m_mat.rowRange(index * h, (index + 1) * h);
}

std::unique_ptr<MemImage> MemImage::clone() const {
    // The copy constructor copies spacing, metric flag and slice count but only the matrix header.
    // The clone below gives the copy its own pixels.
    std::unique_ptr<MemImage> copy(new MemImage(*this));
    copy->m_mat = m_mat.clone();
    return copy;
}

}  // namespace Tervalon
