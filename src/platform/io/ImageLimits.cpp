/*
 * Provides the refusal text shared by image readers, OpenCV's size bounds, and the byte counts and
 * messages used when a file announces images its bytes cannot fill. Announced::add gathers page
 * sizes, and tooMuch turns those totals into the refusal text, formatting both sizes with
 * bytesText.
 */
#include "platform/io/ImageLimits.h"

#include <fmt/format.h>

namespace Tervalon::ImageLimits {

const char* const kCutOrDamaged = "the file is cut short or damaged";

bool withinOpenCvSizeLimits(uint64_t width, uint64_t height) {
    const uint64_t longestSide = uint64_t(1) << 20, mostPixels = uint64_t(1) << 30;
    // Each side is tested before the product, so both are at most 2^20 and width * height cannot
    // overflow.
    return width <= longestSide && height <= longestSide && width * height <= mostPixels;
}

std::string bytesText(uint64_t bytes) {
    if (bytes < 1024) return fmt::format("{} bytes", bytes);
    static const char* const kUnits[] = {"KB", "MB", "GB", "TB", "PB"};
    double value = double(bytes) / 1024;
    int unit = 0;
    // The unit stops at PB. For example, 1536 bytes gives 1.5 KB, and 20 MB gives "20 MB" without
    // a decimal.
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    return fmt::format(value < 10 ? "{:.1f} {}" : "{:.0f} {}", value, kUnits[unit]);
}

std::string Announced::tooMuch(uint64_t neededBytes, uint64_t fileBytes, const char* format, const char* why) const {
    // An empty string means the data could hold what is announced.
    if (neededBytes <= fileBytes) return {};
    const std::string what = pages == 1 ? std::string("an image of")
                                        : fmt::format("{} pages of{}", pages, sameSizes ? "" : " up to");
    return fmt::format("it announces {} {} x {} pixels ({} decoded) but holds only {} of data, {}", what,
                       largestWidth, largestHeight, bytesText(decodedBytes), bytesText(fileBytes),
                       why ? std::string(why)
                           : fmt::format("too little for them even at the highest compression {} allows", format));
}

}  // namespace Tervalon::ImageLimits
