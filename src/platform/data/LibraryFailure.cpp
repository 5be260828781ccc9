#include "platform/data/LibraryFailure.h"

#include <fmt/format.h>
#include <opencv2/core.hpp>

#include <new>
#include <stdexcept>

namespace Tervalon {

namespace {

std::string firstLine(std::string text) {
    const size_t end = text.find_first_of("\r\n");
    if (end != std::string::npos) text.erase(end);
    return text;
}

}  // namespace

std::string libraryFailure(const std::exception& error) {
    if (const auto* opencv = dynamic_cast<const cv::Exception*>(&error)) {
        const std::string condition = firstLine(opencv->err);
        // Its allocator's failure, reported from its 'OutOfMemoryError': no input was refused.
        if (opencv->code == cv::Error::StsNoMem)
            return condition.empty() ? "not enough memory" : fmt::format("not enough memory ({})", condition);
        const std::string function = opencv->func.empty() ? std::string("a function") : "'" + opencv->func + "'";
        return condition.empty() ? fmt::format("OpenCV's {} refused its input", function)
                                 : fmt::format("OpenCV's {} refused its input ({})", function, condition);
    }
    // Their texts name the standard library's internals ("std::bad_alloc", "vector::reserve").
    if (dynamic_cast<const std::bad_alloc*>(&error)) return "not enough memory";
    if (dynamic_cast<const std::length_error*>(&error)) return "a size too large to allocate";
    return firstLine(error.what());
}

}  // namespace Tervalon
