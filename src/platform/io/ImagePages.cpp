#include "platform/io/ImagePages.h"

#include "platform/data/LibraryFailure.h"
#include "platform/io/ReadBy.h"

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cstdint>
#include <utility>

namespace Tervalon::ImagePages {

using PyBridgeTools::IOError;

namespace {

/// A freshly decoded page, which nothing else holds, is swapped where it lies: a second
/// buffer the size of the image cost more than the swap.
template <class T>
void swapFirstAndThird(cv::Mat& image) {
    const int channels = image.channels();
    cv::parallel_for_(cv::Range(0, image.rows), [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
            T* pixel = image.ptr<T>(y);
            T* const end = pixel + size_t(image.cols) * size_t(channels);
            for (; pixel != end; pixel += channels) std::swap(pixel[0], pixel[2]);
        }
    });
}

}  // namespace

/// Samples are swapped by their size: cv::cvtColor knows only 8 and 16-bit unsigned and
/// float ones, and TIFF files hold signed and double colours too.
void swapRedBlueInPlace(cv::Mat& image) {
    if (image.channels() < 3) return;
    switch (image.elemSize1()) {
    case 1: swapFirstAndThird<uint8_t>(image); break;
    case 2: swapFirstAndThird<uint16_t>(image); break;
    case 4: swapFirstAndThird<uint32_t>(image); break;
    default: swapFirstAndThird<uint64_t>(image); break;
    }
}

IOError unreadable(const std::string& path, const std::string& reason) {
    return IOError(fmt::format("Could not read image file {}: {}", path, reason));
}

IOError nothingDecoded(const std::string& path, const std::string& extension) {
    return IOError(fmt::format("Could not read image file {}: no image could be decoded from it (it is damaged or "
                               "not a .{} file)",
                               path, extension));
}

std::vector<cv::Mat> readByOpenCv(const std::string& path, const std::string& extension, const char* format,
                                  const std::vector<unsigned char>* encoded) {
    cv::Mat image;
    try {
        image = encoded ? cv::imdecode(*encoded, cv::IMREAD_UNCHANGED) : cv::imread(path, cv::IMREAD_UNCHANGED);
    } catch (const cv::Exception& e) {
        throw unreadable(path, libraryFailure(e));
    }
    if (image.empty()) throw nothingDecoded(path, extension);
    swapRedBlueInPlace(image);
    reportReader(path, format, ReadBy::OpenCV);
    return {image};
}

}  // namespace Tervalon::ImagePages
