#pragma once

#include <cstdint>
#include <string>

namespace Tervalon {

/// What the readers of image files trust a file to announce, and how they say what it is not.
namespace ImageLimits {

/// Said of a file whose structure reaches past its end or breaks off.
extern const char* const kCutOrDamaged;

/// OpenCV's own limits on an image's size: its readers refuse anything larger, so pixels are
/// decoded here only within them.
bool withinOpenCvSizeLimits(uint64_t width, uint64_t height);

/// Sizes in a message, as a reader takes them in.
std::string bytesText(uint64_t bytes);

/// What the sizes a file announces would make its reader allocate, set against the data it
/// holds: images announced far beyond what their data can fill (a small file claiming pages
/// of 30000 x 30000 pixels) would exhaust memory before any pixel is found missing.
struct Announced {
    uint64_t pages = 0, largestWidth = 0, largestHeight = 0, decodedBytes = 0;
    bool sameSizes = true;

    void add(uint64_t width, uint64_t height, uint64_t bytes) {
        if (pages > 0 && (width != largestWidth || height != largestHeight)) sameSizes = false;
        if (width * height >= largestWidth * largestHeight) {
            largestWidth = width;
            largestHeight = height;
        }
        ++pages;
        decodedBytes += bytes;
    }

    /// The reason to refuse a file of `fileBytes` that needs at least `neededBytes` of data.
    /// `why` follows the sizes, when the bound is not the format's own.
    std::string tooMuch(uint64_t neededBytes, uint64_t fileBytes, const char* format, const char* why = nullptr) const;
};

}  // namespace ImageLimits
}  // namespace Tervalon
