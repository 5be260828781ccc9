/*
 * Translates the OpenGL pixel-type codes into value sizes, readable names and OpenCV depths, and
 * back. It also decides whether a descriptor may be allocated. validationError checks the pixel
 * type first, then sizes and channels, then the row and byte limits of the cv::Mat layout in which
 * slices are stacked along the rows. MemImage::create refuses any descriptor it faults.
 * spacingProblem does the matching check for pixel spacing.
 */
#include "platform/data/ImageDescriptor.h"

#include <cmath>

#include <opencv2/core.hpp>

#include <fmt/format.h>

namespace Tervalon {

int ImageDescriptor::bytesPerValue(int pixelType) {
    switch (pixelType) {
        case GL_BYTE:
        case GL_UNSIGNED_BYTE: return 1;
        case GL_SHORT:
        case GL_UNSIGNED_SHORT:
        case GL_HALF_FLOAT: return 2;
        case GL_INT:
        case GL_UNSIGNED_INT:
        case GL_FLOAT: return 4;
        case GL_DOUBLE: return 8;
        // A result of 0 for an unknown type makes byteSize of such a descriptor 0.
        default: return 0;
    }
}

std::string ImageDescriptor::pixelTypeName(int pixelType) {
    switch (pixelType) {
        case GL_BYTE: return "int8";
        case GL_UNSIGNED_BYTE: return "uint8";
        case GL_SHORT: return "int16";
        case GL_UNSIGNED_SHORT: return "uint16";
        case GL_HALF_FLOAT: return "float16";
        case GL_INT: return "int32";
        case GL_UNSIGNED_INT: return "uint32";
        case GL_FLOAT: return "float32";
        case GL_DOUBLE: return "float64";
        default: return fmt::format("unknown pixel type {}", pixelType);
    }
}

int ImageDescriptor::cvDepth(int pixelType) {
    switch (pixelType) {
        case GL_BYTE: return CV_8S;
        case GL_UNSIGNED_BYTE: return CV_8U;
        case GL_SHORT: return CV_16S;
        case GL_UNSIGNED_SHORT: return CV_16U;
        case GL_HALF_FLOAT: return CV_16F;
        case GL_INT: return CV_32S;
        case GL_FLOAT: return CV_32F;
        case GL_DOUBLE: return CV_64F;
        default: return -1;  // OpenCV has no unsigned 32-bit type
    }
}

int ImageDescriptor::pixelTypeFromCvDepth(int depth) {
    switch (depth) {
        case CV_8S: return GL_BYTE;
        case CV_8U: return GL_UNSIGNED_BYTE;
        case CV_16S: return GL_SHORT;
        case CV_16U: return GL_UNSIGNED_SHORT;
        case CV_16F: return GL_HALF_FLOAT;
        case CV_32S: return GL_INT;
        case CV_32F: return GL_FLOAT;
        case CV_64F: return GL_DOUBLE;
        // 0 matches no PixelType value, so MemImage::setMat reads it as an unsupported depth.
        default: return 0;
    }
}

std::string ImageDescriptor::validationError() const {
    // cvDepth has no entry for GL_UNSIGNED_INT, so uint32 descriptors are refused here even though
    // bytesPerValue and pixelTypeName know that type.
    if (cvDepth(pixelType) < 0) return fmt::format("unsupported pixel type {}", pixelType);
    if (width <= 0 || height <= 0 || slices <= 0)
        return fmt::format("invalid image size {} x {} x {}", width, height, slices);
    if (channels < 1 || channels > 4)
        return fmt::format("invalid number of channels {} (1 to 4)", channels);
    // cv::Mat indexes rows and columns with int; the slices are stacked along the rows.
    if (int64_t(height) * int64_t(slices) > int64_t(INT32_MAX))
        return fmt::format("image too large: {} x {} x {}", width, height, slices);
    // The byte count must not wrap around: a file announcing 2^30 x 2^30 pixels of four
    // doubles named 0 bytes, which it then held, and the image was allocated at that size.
    if (double(pixelCount()) * channels * bytesPerValue() > std::ldexp(1.0, 62))
        return fmt::format("image too large: {} x {} x {} of {} channels", width, height, slices, channels);
    // Reached only when every check passes. For example, 512 x 512 x 200 float32 with one channel
    // gives 102400 rows and 209715200 bytes, both within the limits.
    return {};
}

std::string spacingProblem(const Eigen::Vector3d& spacing, const std::string& argument) {
    // allFinite rejects NaN and infinities, and the component test rejects zero and negatives. For
    // example, (1, 1, 0) yields the message.
    if (spacing.allFinite() && (spacing.array() > 0).all()) return {};
    return fmt::format("{} must be three positive finite numbers, got ({}, {}, {})", argument, spacing.x(), spacing.y(),
                       spacing.z());
}

// Every field must match, spacing compared exactly, so two descriptors of equal size but different
// spacing or metric flag are unequal.
bool ImageDescriptor::operator==(const ImageDescriptor& other) const {
    return pixelType == other.pixelType && width == other.width && height == other.height &&
           slices == other.slices && channels == other.channels && spacing == other.spacing &&
           isMetric == other.isMetric;
}

}  // namespace Tervalon
