#pragma once

#include <Eigen/Core>

#include <string>

namespace Tervalon {

// Pixel types are named by the OpenGL data-type codes, as image files and viewers do.
enum PixelType : int {
    GL_BYTE = 0x1400,
    GL_UNSIGNED_BYTE = 0x1401,
    GL_SHORT = 0x1402,
    GL_UNSIGNED_SHORT = 0x1403,
    GL_INT = 0x1404,
    GL_UNSIGNED_INT = 0x1405,
    GL_FLOAT = 0x1406,
    GL_DOUBLE = 0x140A,
    GL_HALF_FLOAT = 0x140B
};

/// Size and type of an image: everything needed to allocate it.
struct ImageDescriptor {
    int pixelType = GL_UNSIGNED_BYTE;
    int width = 0;
    int height = 0;
    int slices = 1;
    int channels = 1;
    /// Size of one pixel along x, y and z; in millimetres when `isMetric`, else in pixels.
    Eigen::Vector3d spacing = Eigen::Vector3d::Ones();
    bool isMetric = false;

    ImageDescriptor() = default;
    ImageDescriptor(int pixelType, int width, int height, int slices = 1, int channels = 1)
        : pixelType(pixelType), width(width), height(height), slices(slices), channels(channels) {}

    bool is3D() const { return slices > 1; }
    size_t pixelCount() const { return size_t(width) * size_t(height) * size_t(slices); }
    /// Bytes of one channel value; 0 for an unknown pixel type.
    int bytesPerValue() const { return bytesPerValue(pixelType); }
    size_t byteSize() const { return pixelCount() * size_t(channels) * size_t(bytesPerValue()); }
    /// Empty when the descriptor can be allocated, else the reason why not.
    std::string validationError() const;

    bool operator==(const ImageDescriptor& other) const;
    bool operator!=(const ImageDescriptor& other) const { return !(*this == other); }

    static int bytesPerValue(int pixelType);
    /// The NumPy-style name of a pixel type ("uint8", "float32", ...), for messages.
    static std::string pixelTypeName(int pixelType);
    /// The OpenCV depth (CV_8U, ...) of a pixel type, -1 when OpenCV has none.
    static int cvDepth(int pixelType);
    /// The pixel type of an OpenCV depth, 0 when there is none.
    static int pixelTypeFromCvDepth(int depth);
};

/// Why `spacing` cannot be the size of a pixel, as a message naming `argument`; empty when it
/// can. Every length derived from the pixels (a scale, an area, a world position) divides or
/// multiplies by it: it must be three positive finite numbers. The spacing setters and the
/// tvl reader refuse any other with this one message.
std::string spacingProblem(const Eigen::Vector3d& spacing, const std::string& argument);

}  // namespace Tervalon
