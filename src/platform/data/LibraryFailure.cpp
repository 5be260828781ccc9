#include "platform/data/LibraryFailure.h"

#include <fmt/format.h>
#include <opencv2/core.hpp>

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
        const std::string function = opencv->func.empty() ? std::string("a function") : "'" + opencv->func + "'";
        return condition.empty() ? fmt::format("OpenCV's {} refused its input", function)
                                 : fmt::format("OpenCV's {} refused its input ({})", function, condition);
    }
    return firstLine(error.what());
}

}  // namespace Tervalon
