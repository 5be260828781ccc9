#pragma once

// Conversions between NumPy arrays and the platform's data containers. Every function that
// reads an argument names it in its error messages: TypeError for a wrong kind of value
// (None, strings, booleans, an unsupported dtype), ValueError for a wrong shape or content.

#include "platform/data/LibraryFailure.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <Eigen/Core>

#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace Tervalon {
class MemImage;
}

namespace Tervalon::BaseBindings {

namespace py = pybind11;

/// `value` as an ndarray of integers or floats (any memory layout, no copy when it already
/// is one). Ragged sequences, None, booleans, strings and objects are refused.
py::array numericArray(py::handle value, const std::string& argument);

/// "(4, 2)"
std::string shapeText(const py::array& array);

/// ValueError naming `argument` when copying `array` needs `bytes`, more than this machine's
/// memory: a broadcast or memory-mapped array can describe far more values than it occupies,
/// and its copy is refused before it exhausts the memory.
void refuseBeyondMemory(double bytes, const py::array& array, const std::string& argument);

/// `array` with elements of type T (a converted copy only when its dtype differs), after the
/// conversion and `bytesPerRow` of storage for each row (first axis) the caller will fill were
/// found to fit into memory (see refuseBeyondMemory). A conversion that fails anyway raises
/// NumPy's own error (MemoryError).
template <class T>
py::array_t<T, py::array::forcecast> convertedArray(const py::array& array, const std::string& argument,
                                                    double bytesPerRow);
extern template py::array_t<double, py::array::forcecast> convertedArray<double>(const py::array&,
                                                                                  const std::string&, double);

/// Raises Python's MemoryError with `text`.
[[noreturn]] void raiseMemoryError(const std::string& text);

/// `count` value-initialised elements that will hold the copy of `argument`. When the memory
/// runs out although the machine has enough (a process limit, other programs), MemoryError
/// names the argument and the size, as NumPy reports a copy it cannot allocate, instead of
/// pybind11's bare "std::bad_alloc".
template <class T>
std::vector<T> allocateCopy(size_t count, const std::string& argument) {
    try {
        return std::vector<T>(count);
    } catch (const std::bad_alloc&) {
        raiseMemoryError(argument + ": unable to allocate " + gigabytesText(double(count) * sizeof(T)) +
                         " for a copy of " + std::to_string(count) + " rows");
    }
}

/// An (N, 3) array of numbers as N vectors. With `scaleUint8`, a uint8 array is divided by
/// 255 (colours given as 8-bit values).
std::vector<Eigen::Vector3d> vectorsFromArray(py::handle value, const std::string& argument,
                                              bool scaleUint8 = false);
/// How far outside [0, 1] a colour channel may lie and still be taken, clipped: four units in
/// the last place of float32 at 1 (4 * 2^-23, about 4.8e-7). Colours computed in float32 (a
/// division, a blend) land that far off, as 1.0000001; 8-bit values given as floats lie a
/// whole unit or more beyond.
inline constexpr double kColorRounding = 4.0 / (1 << 23);

/// An (N, 3) array of RGB colours in [0, 1], or of uint8 values that are divided by 255.
/// Channels within kColorRounding of [0, 1] are clipped into it. ValueError naming the row
/// for a value farther outside or not finite: 8-bit values given as floats saturated on
/// every save (a green of 128 read back as 255).
std::vector<Eigen::Vector3d> colorsFromArray(py::handle value, const std::string& argument);
/// An (M, 3) array of integers as M index triples, each in [0, vertexCount).
std::vector<Eigen::Vector3i> facesFromArray(py::handle value, const std::string& argument,
                                            int vertexCount);
/// (N, 3) float64, a new array.
py::array_t<double> vectorsToArray(const std::vector<Eigen::Vector3d>& vectors);
/// (M, 3) int32, a new array.
py::array_t<int32_t> facesToArray(const std::vector<Eigen::Vector3i>& faces);

/// `matrix` when it can place data in the world: finite and invertible (each world matrix is
/// read back as its inverse too). ValueError naming `argument` otherwise.
Eigen::Matrix4d checkedWorldMatrix(const Eigen::Matrix4d& matrix, const std::string& argument);

/// How the axes of an image array are read.
struct ImageArrayLayout {
    ssize_t count = 1, height = 0, width = 0, channels = 1;
    ssize_t countStride = 0, rowStride = 0, columnStride = 0, channelStride = 0;
};

/// The images of an array: (H, W) one gray image; (H, W, C) one image of C channels when
/// C <= 4, else (N, H, W) N gray images (`channelsLast` True or False forces the reading of a
/// 3-D array); (N, H, W, C) N images. One copy of the pixels, any memory layout.
std::vector<std::unique_ptr<MemImage>> imagesFromArray(py::handle value, std::optional<bool> channelsLast,
                                                       const std::string& argument);
/// One image from (H, W) or (H, W, C).
std::unique_ptr<MemImage> imageFromArray(py::handle value, const std::string& argument);

/// The pixels of an image as a new array: (H, W, C) for a 2-D image, (D, H, W, C) for a
/// volume of D slices.
py::array imageToArray(const MemImage& image);
/// The pixels of several images of equal geometry and type as one new array with a leading
/// image axis. ValueError when the images differ or there are none.
py::array imagesToArray(const std::vector<const MemImage*>& images, const std::string& what);

/// NumPy's name of an image's pixel type ("uint8"), or "unknown".
std::string pixelTypeName(int pixelType);

}  // namespace Tervalon::BaseBindings
