/*
 * Converts NumPy arrays to the platform's vectors, index triples and MemImage images, and converts
 * those back into new arrays. Every input path starts in arrayArgument, which goes through
 * numpy.asarray. Each path then checks kind, dtype and shape and estimates the bytes a copy needs
 * against physical memory, so it fails before allocating. Images are read through an
 * ImageArrayLayout built from the array's shape and strides, and each image is copied once into a
 * buffer from LargeBuffers. Output paths allocate a fresh array with the dtype from kPixelFormats,
 * which all image conversions share, and copy the pixels in row by row.
 */
#include "base/ArrayConversion.h"

#include "platform/core/LargeBuffers.h"
#include "platform/data/ImageDescriptor.h"
#include "platform/data/MemImage.h"
#include "platform/data/WorldMatrix.h"

#include <fmt/format.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cstring>


namespace Tervalon::BaseBindings {

namespace {

// One row of the dtype table: a NumPy dtype name with its GL pixel type and OpenCV depth.
struct PixelFormat {
    const char* name;
    int pixelType;
    int cvDepth;
};

// The dtypes an image array may have; also the names reprs use.
const PixelFormat kPixelFormats[] = {
    {"uint8", GL_UNSIGNED_BYTE, CV_8U},   {"int8", GL_BYTE, CV_8S},
    {"uint16", GL_UNSIGNED_SHORT, CV_16U}, {"int16", GL_SHORT, CV_16S},
    {"int32", GL_INT, CV_32S},             {"float32", GL_FLOAT, CV_32F},
    {"float64", GL_DOUBLE, CV_64F},
};

// Linear search by dtype equality; nullptr for any dtype that matches none of the table's names.
const PixelFormat* formatOfDtype(const py::dtype& dtype) {
    for (const PixelFormat& format : kPixelFormats)
        if (dtype.equal(py::dtype(format.name))) return &format;
    return nullptr;
}

// Reverse lookup by GL pixel type. GL_UNSIGNED_INT and GL_HALF_FLOAT have no row, so this returns
// nullptr for them and pixelTypeName names them separately.
const PixelFormat* formatOfPixelType(int pixelType) {
    for (const PixelFormat& format : kPixelFormats)
        if (format.pixelType == pixelType) return &format;
    return nullptr;
}

std::string dtypeText(const py::array& array) { return py::str(array.dtype()).cast<std::string>(); }

// None, str and bytes are refused up front with TypeError, because numpy.asarray would accept them
// as 0-D arrays. The ValueError or TypeError that asarray raises for ragged input becomes a
// ValueError that names the argument.
py::array arrayArgument(py::handle value, const std::string& argument, const char* expected) {
    if (value.is_none())
        throw py::type_error(fmt::format("{} must be {}, not None", argument, expected));
    if (py::isinstance<py::str>(value) || py::isinstance<py::bytes>(value))
        throw py::type_error(fmt::format("{} must be {}, not {}", argument, expected,
                                         py::str(py::type::of(value).attr("__name__")).cast<std::string>()));
    try {
        return py::module_::import("numpy").attr("asarray")(value);
    } catch (py::error_already_set& error) {
        // Any other Python error, such as MemoryError, passes through unchanged.
        if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_TypeError)) throw;
        throw py::value_error(fmt::format("{} must be {} with a regular shape: {}", argument, expected,
                                          py::str(error.value()).cast<std::string>()));
    }
}

}  // namespace

// Follows Python's tuple repr: a 1-D array of 5 gives "(5,)", a 0-D array gives "()".
std::string shapeText(const py::array& array) {
    std::string text = "(";
    for (ssize_t axis = 0; axis < array.ndim(); ++axis) {
        if (axis > 0) text += ", ";
        text += std::to_string(array.shape(axis));
    }
    if (array.ndim() == 1) text += ",";
    return text + ")";
}

// Sets the interpreter's error indicator first, so the error_already_set that pybind11 sees
// surfaces as MemoryError with this text.
void raiseMemoryError(const std::string& text) {
    PyErr_SetString(PyExc_MemoryError, text.c_str());
    throw py::error_already_set();
}

// A machine memory of 0 or less (not known) disables the check. Bytes arrive as a double, so
// estimates from huge shapes cannot overflow.
void refuseBeyondMemory(double bytes, const py::array& array, const std::string& argument) {
    const double memory = LargeBuffers::physicalMemoryBytes();
    if (memory > 0 && bytes > memory)
        throw py::value_error(fmt::format(
            "{} is too large: a copy of shape {} needs {:.3g} GB, more than this machine's {:.3g} GB of memory",
            argument, shapeText(array), bytes / 1e9, memory / 1e9));
}

// The estimate is rows * bytesPerRow for the caller's output, plus size * sizeof(T) when the dtype
// differs and a converted copy is made. For example, (1e6, 3) float32 read as double with
// bytesPerRow 24 gives 24e6 + 3e6 * 8 = 48e6 bytes. A 0-D array counts as one row.
template <class T>
py::array_t<T, py::array::forcecast> convertedArray(const py::array& array, const std::string& argument,
                                                    double bytesPerRow) {
    const double rows = array.ndim() > 0 ? double(array.shape(0)) : 1.0;
    const bool copied = !array.dtype().equal(py::dtype::of<T>());
    refuseBeyondMemory(rows * bytesPerRow + (copied ? double(array.size()) * sizeof(T) : 0.0), array, argument);
    // Unlike ensure(), the constructor keeps NumPy's error (MemoryError when the copy cannot
    // be allocated after all) for the caller.
    return py::array_t<T, py::array::forcecast>(array);
}

// Explicit instantiation that matches the header's extern declaration; the int64_t version is
// instantiated here through facesFromArray.
template py::array_t<double, py::array::forcecast> convertedArray<double>(const py::array&, const std::string&,
                                                                           double);

std::string pixelTypeName(int pixelType) {
    const PixelFormat* format = formatOfPixelType(pixelType);
    if (format) return format->name;
    if (pixelType == GL_UNSIGNED_INT) return "uint32";
    if (pixelType == GL_HALF_FLOAT) return "float16";
    return "unknown";
}

// Kinds other than signed, unsigned and float are refused, including bool 'b', complex 'c', object
// 'O' and text 'U'.
py::array numericArray(py::handle value, const std::string& argument) {
    py::array array = arrayArgument(value, argument, "an array of numbers");
    const char kind = array.dtype().kind();
    if (kind != 'i' && kind != 'u' && kind != 'f')
        throw py::type_error(fmt::format("{} must hold integers or floats, got dtype {}", argument,
                                         dtypeText(array)));
    return array;
}

std::vector<Eigen::Vector3d> vectorsFromArray(py::handle value, const std::string& argument, bool scaleUint8) {
    py::array array = numericArray(value, argument);
    if (array.ndim() != 2 || array.shape(1) != 3)
        throw py::value_error(fmt::format("{} must have shape (N, 3), got {}", argument, shapeText(array)));
    // Only uint8 is scaled: 255 becomes 1.0 and 128 about 0.502. uint16 or int values keep their
    // magnitude.
    const double scale = scaleUint8 && array.dtype().equal(py::dtype("uint8")) ? 1.0 / 255.0 : 1.0;
    const auto values = convertedArray<double>(array, argument, sizeof(Eigen::Vector3d));
    // The view skips bounds checks; the shape test above guarantees exactly three columns.
    auto view = values.unchecked<2>();
    // allocateCopy turns bad_alloc into a MemoryError that names the argument and the size.
    auto vectors = allocateCopy<Eigen::Vector3d>(size_t(view.shape(0)), argument);
    for (ssize_t i = 0; i < view.shape(0); ++i)
        vectors[size_t(i)] = Eigen::Vector3d(view(i, 0), view(i, 1), view(i, 2)) * scale;
    return vectors;
}

std::vector<Eigen::Vector3d> colorsFromArray(py::handle value, const std::string& argument) {
    auto colors = vectorsFromArray(value, argument, true);
    for (size_t i = 0; i < colors.size(); ++i)
        for (int k = 0; k < 3; ++k) {
            double& channel = colors[i][k];
            // Written as a negation so that NaN, for which every comparison is false, is refused
            // too. 1.0000001 passes and is clipped to 1; 255.0 is refused.
            if (!(channel >= -kColorRounding && channel <= 1.0 + kColorRounding))
                throw py::value_error(fmt::format(
                    "{} must be RGB in [0, 1]: row {} holds {}; divide 8-bit values by 255 or pass them as uint8",
                    argument, i, channel));
            channel = std::clamp(channel, 0.0, 1.0);
        }
    return colors;
}

std::vector<Eigen::Vector3i> facesFromArray(py::handle value, const std::string& argument, int vertexCount) {
    py::array array = numericArray(value, argument);
    // Float arrays are refused even when every value is integral.
    if (array.dtype().kind() == 'f')
        throw py::type_error(fmt::format("{} must hold integer vertex indices, got dtype {}", argument,
                                         dtypeText(array)));
    if (array.ndim() != 2 || array.shape(1) != 3)
        throw py::value_error(fmt::format("{} must have shape (M, 3), got {}", argument, shapeText(array)));
    // uint64 indices beyond int64 cannot be valid anyway; the range check below refuses them.
    const auto indices = convertedArray<int64_t>(array, argument, sizeof(Eigen::Vector3i));
    auto view = indices.unchecked<2>();
    auto faces = allocateCopy<Eigen::Vector3i>(size_t(view.shape(0)), argument);
    for (ssize_t i = 0; i < view.shape(0); ++i) {
        for (int k = 0; k < 3; ++k) {
            const int64_t index = view(i, k);
            // Checking against the int vertexCount before narrowing makes the int cast below
            // exact. Rows are reported from 0.
            if (index < 0 || index >= vertexCount)
                throw py::value_error(fmt::format("{} row {} refers to vertex {}, but there are {} vertices",
                                                  argument, i, index, vertexCount));
            faces[size_t(i)][k] = int(index);
        }
    }
    return faces;
}

py::array_t<double> vectorsToArray(const std::vector<Eigen::Vector3d>& vectors) {
    // A new C-ordered array; an empty vector yields shape (0, 3).
    py::array_t<double> array({ssize_t(vectors.size()), ssize_t(3)});
    auto out = array.mutable_unchecked<2>();
    for (size_t i = 0; i < vectors.size(); ++i)
        for (int k = 0; k < 3; ++k) out(ssize_t(i), k) = vectors[i][k];
    return array;
}

py::array_t<int32_t> facesToArray(const std::vector<Eigen::Vector3i>& faces) {
    py::array_t<int32_t> array({ssize_t(faces.size()), ssize_t(3)});
    auto out = array.mutable_unchecked<2>();
    for (size_t i = 0; i < faces.size(); ++i)
        for (int k = 0; k < 3; ++k) out(ssize_t(i), k) = faces[i][k];
    return array;
}

// worldMatrixProblem returns an empty text for an acceptable matrix and the error message
// otherwise.
Eigen::Matrix4d checkedWorldMatrix(const Eigen::Matrix4d& matrix, const std::string& argument) {
    const std::string problem = worldMatrixProblem(matrix, argument);
    if (!problem.empty()) throw py::value_error(problem);
    return matrix;
}

namespace {

const PixelFormat& imageFormat(const py::array& array, const std::string& argument) {
    const PixelFormat* format = formatOfDtype(array.dtype());
    if (!format)
        throw py::type_error(fmt::format(
            "{} has dtype {}; image arrays must be uint8, uint16, float32, int8, int16, int32 or "
            "float64 (native byte order)",
            argument, dtypeText(array)));
    return *format;
}

// Runs before any pixel is allocated. The limits are 1 to 4 channels, no empty axis, and sizes
// below INT32_MAX because OpenCV sizes are int. For example, 1000 uint8 images of 1x1x1 count as
// 1000 * (1 + 1024) = 1,025,000 bytes.
void checkLayout(const ImageArrayLayout& layout, const py::array& array, const std::string& argument) {
    if (layout.channels < 1 || layout.channels > 4)
        throw py::value_error(fmt::format("{} has {} channels in shape {}; images have 1 to 4 channels",
                                          argument, layout.channels, shapeText(array)));
    if (layout.count == 0 || layout.height == 0 || layout.width == 0)
        throw py::value_error(fmt::format("{} holds no pixels: shape {}", argument, shapeText(array)));
    if (layout.height > INT32_MAX || layout.width > INT32_MAX || layout.count > INT32_MAX)
        throw py::value_error(fmt::format("{} is too large: shape {}", argument, shapeText(array)));
    // Many small images also run for hours before they exhaust the memory: each counts with
    // its overhead. The counts are below 2^31 each, so the products fit in double.
    const double kOverheadPerImage = 1024.0;
    const double bytes = double(layout.count) *
                         (double(layout.height) * double(layout.width) * double(layout.channels) *
                              double(array.itemsize()) +
                          kOverheadPerImage);
    refuseBeyondMemory(bytes, array, argument);
}

// Copies one image out of a strided array into `mat` (of its size and type): whole rows when
// a row's pixels are packed, else value by value. This is the only copy of the pixels.
std::unique_ptr<MemImage> copyImage(const py::array& array, const ImageArrayLayout& layout, ssize_t index,
                                    cv::Mat mat) {
    const ssize_t itemSize = array.itemsize();
    const auto* base = static_cast<const char*>(array.data()) + index * layout.countStride;
    // A C-ordered uint8 (H, W, 3) array has channelStride 1 and columnStride 3, so each row is one
    // memcpy. The row stride may differ from rowBytes, so rows are still copied one at a time.
    const bool packedRows = layout.channelStride == itemSize && layout.columnStride == itemSize * layout.channels;
    const size_t rowBytes = size_t(layout.width * layout.channels * itemSize);
    for (ssize_t y = 0; y < layout.height; ++y) {
        const char* source = base + y * layout.rowStride;
        auto* target = mat.ptr<char>(int(y));
        if (packedRows) {
            std::memcpy(target, source, rowBytes);
            continue;
        }
        // Fallback for any other strides: one element per memcpy, with target advancing densely
        // through the matrix row.
        for (ssize_t x = 0; x < layout.width; ++x)
            for (ssize_t c = 0; c < layout.channels; ++c, target += itemSize)
                std::memcpy(target, source + x * layout.columnStride + c * layout.channelStride, size_t(itemSize));
    }
    return MemImage::fromMat(mat);
}

}  // namespace

std::vector<std::unique_ptr<MemImage>> imagesFromArray(py::handle value, std::optional<bool> channelsLast,
                                                       const std::string& argument) {
    py::array array = arrayArgument(value, argument, "an image array");
    const PixelFormat& format = imageFormat(array, argument);
    ImageArrayLayout layout;
    // The layout field order is count, height, width, channels, then the four strides. Axes an
    // array lacks get count 1 or channels 1, with countStride 0 or a channelStride equal to the
    // item size.
    switch (array.ndim()) {
    case 2:
        // channelStride equals itemsize, so a 2-D array whose columns are adjacent still takes the
        // whole-row copy.
        layout = {1, array.shape(0), array.shape(1), 1, 0, array.strides(0), array.strides(1), array.itemsize()};
        break;
    case 3:
        // With no choice given, a last axis of at most 4 is read as channels: (480, 640, 3) is one
        // RGB image and (10, 480, 640) is ten gray images.
        if (channelsLast.value_or(array.shape(2) <= 4))
            layout = {1,
                      array.shape(0),
                      array.shape(1),
                      array.shape(2),
                      0,
                      array.strides(0),
                      array.strides(1),
                      array.strides(2)};
        else
            layout = {array.shape(0),   array.shape(1),   array.shape(2),  1,
                      array.strides(0), array.strides(1), array.strides(2), array.itemsize()};
        break;
    case 4:
        // Only an explicit False is refused; an empty optional compares unequal to false, and True
        // is the 4-D reading anyway.
        if (channelsLast == false)
            throw py::value_error(fmt::format("{}: channels_last=False applies to 3-D arrays only, got shape {}",
                                              argument, shapeText(array)));
        layout = {array.shape(0),   array.shape(1),   array.shape(2),   array.shape(3),
                  array.strides(0), array.strides(1), array.strides(2), array.strides(3)};
        break;
    default:
        throw py::value_error(fmt::format(
            "{} must have shape (H, W), (H, W, C), (N, H, W) or (N, H, W, C), got {}", argument,
            shapeText(array)));
    }
    checkLayout(layout, array, argument);
    std::vector<std::unique_ptr<MemImage>> images;
    // OpenCV reports a matrix it cannot allocate with its own text as cv::Exception.
    const auto outOfMemory = [&] {
        raiseMemoryError(fmt::format(
            "{}: unable to allocate {} for a copy of {} image{} of shape {}", argument,
            gigabytesText(double(layout.count) * double(layout.height) * double(layout.width) *
                          double(layout.channels) * double(array.itemsize())),
            layout.count, layout.count == 1 ? "" : "s", shapeText(array)));
    };
    try {
        // reserve can throw bad_alloc too, which the handler below catches.
        images.reserve(size_t(layout.count));
        // A large copy is mapped of its own: deleted, it goes back to the system (or is kept
        // for the next copy of that size, within the budget of kept memory) rather than stay
        // as free memory of a malloc arena. Small ones come from malloc, as they are many.
        for (ssize_t i = 0; i < layout.count; ++i)
            images.push_back(copyImage(array, layout, i,
                                       LargeBuffers::allocateImage(cv::Size(int(layout.width), int(layout.height)),
                                                                   CV_MAKETYPE(format.cvDepth, int(layout.channels)))));
    } catch (const std::bad_alloc&) {
        outOfMemory();
    } catch (const cv::Exception& e) {
        // Only OpenCV's out-of-memory code is turned into MemoryError; other OpenCV errors
        // propagate.
        if (e.code != cv::Error::StsNoMem) throw;
        outOfMemory();
    }
    return images;
}

std::unique_ptr<MemImage> imageFromArray(py::handle value, const std::string& argument) {
    py::array array = arrayArgument(value, argument, "an image array");
    // The dimension check comes first, so a 4-D array gets this message rather than being read as
    // several images.
    if (array.ndim() != 2 && array.ndim() != 3)
        throw py::value_error(fmt::format("{} must have shape (H, W) or (H, W, C), got {}", argument,
                                          shapeText(array)));
    // Passing true makes a 3-D array always one image. checkLayout refuses count 0, so front()
    // exists.
    auto images = imagesFromArray(array, true, argument);
    return std::move(images.front());
}

namespace {

// The shape is an optional leading count, the slice count only when it is above 1, then H, W, C. A
// gray 2-D image becomes (H, W, 1). Pixel types without a table row are refused.
py::array allocate(const MemImage& image, ssize_t count, bool leadingAxis) {
    const PixelFormat* format = formatOfPixelType(image.pixelType());
    if (!format)
        throw py::type_error(fmt::format("images of pixel type {} have no NumPy dtype",
                                         pixelTypeName(image.pixelType())));
    std::vector<ssize_t> shape;
    if (leadingAxis) shape.push_back(count);
    if (image.slices() > 1) shape.push_back(image.slices());
    shape.insert(shape.end(), {ssize_t(image.height()), ssize_t(image.width()), ssize_t(image.channels())});
    return py::array(py::dtype(format->name), shape);
}

// Appends the pixels of `image` at `target`, row by row (a matrix may be a view with gaps).
char* copyPixels(const MemImage& image, char* target) {
    const cv::Mat& mat = image.mat();
    const size_t rowBytes = size_t(mat.cols) * mat.elemSize();
    for (int y = 0; y < mat.rows; ++y, target += rowBytes) std::memcpy(target, mat.ptr<char>(y), rowBytes);
    return target;
}

}  // namespace

py::array imageToArray(const MemImage& image) {
    py::array array = allocate(image, 1, false);
    copyPixels(image, static_cast<char*>(array.mutable_data()));
    return array;
}

py::array imagesToArray(const std::vector<const MemImage*>& images, const std::string& what) {
    if (images.empty()) throw py::value_error(fmt::format("{} holds no image", what));
    const MemImage& first = *images.front();
    // Every image is compared with image 0, and every field allocate uses must match, so one
    // buffer of image 0's geometry fits them all.
    for (size_t i = 1; i < images.size(); ++i) {
        const MemImage& other = *images[i];
        if (other.width() != first.width() || other.height() != first.height() ||
            other.slices() != first.slices() || other.channels() != first.channels() ||
            other.pixelType() != first.pixelType())
            throw py::value_error(fmt::format(
                "{}: image {} differs from image 0 in size, channels or type; convert the images "
                "one at a time",
                what, i));
    }
    py::array array = allocate(first, ssize_t(images.size()), true);
    char* target = static_cast<char*>(array.mutable_data());
    // The array was allocated dense, so each copyPixels continues exactly where the previous image
    // ended.
    for (const MemImage* image : images) target = copyPixels(*image, target);
    return array;
}

}  // namespace Tervalon::BaseBindings
