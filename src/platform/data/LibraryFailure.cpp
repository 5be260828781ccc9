#include "platform/data/LibraryFailure.h"

#include <fmt/format.h>
#include <opencv2/core.hpp>

#include <new>
#include <stdexcept>
#include <system_error>

namespace Tervalon {

namespace {

std::string firstLine(std::string text) {
    const size_t end = text.find_first_of("\r\n");
    if (end != std::string::npos) text.erase(end);
    return text;
}

/// Open3D's errors read "\x1b[1;31m[Open3D Error] (<signature>) <source path>:<line>: <message>\n\x1b[0;m":
/// the terminal colour codes, its developer's signature and path, then what it refused. Empty
/// for other texts.
std::string open3dFailure(const std::string& text) {
    std::string plain;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\x1b') {
            const size_t end = text.find('m', i);
            if (end == std::string::npos) break;
            i = end;
        } else {
            plain += text[i];
        }
    }
    const std::string tag = "[Open3D Error] (";
    const size_t start = plain.find(tag);
    if (start == std::string::npos) return {};
    // The signature ends where its parenthesis closes; it holds parentheses of its own.
    size_t close = start + tag.size();
    for (int depth = 1; close < plain.size() && depth > 0; ++close) {
        if (plain[close] == '(') ++depth;
        if (plain[close] == ')') --depth;
    }
    const std::string signature = plain.substr(start + tag.size(), close - 1 - start - tag.size());
    // "...::VoxelDownSample(double) const" -> "VoxelDownSample"
    std::string function = signature.substr(0, signature.find('('));
    if (const size_t scope = function.rfind("::"); scope != std::string::npos) function.erase(0, scope + 2);
    if (const size_t space = function.rfind(' '); space != std::string::npos) function.erase(0, space + 1);
    // After the source path and line: ": <message>"
    const size_t line = plain.find(": ", close);
    std::string message = line == std::string::npos ? std::string() : firstLine(plain.substr(line + 2));
    while (!message.empty() && message.back() == ' ') message.pop_back();
    const std::string who = function.empty() ? std::string("Open3D") : "Open3D's '" + function + "'";
    return message.empty() ? who + " refused its input" : fmt::format("{} refused its input ({})", who, message);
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
    // What std::thread throws when pthread_create fails: its text alone, "Resource temporarily
    // unavailable", names neither the resource nor what wanted it.
    if (const auto* system = dynamic_cast<const std::system_error*>(&error);
        system && system->code() == std::errc::resource_unavailable_try_again)
        return "a thread could not be started (not enough memory or threads left)";
    if (std::string open3d = open3dFailure(error.what()); !open3d.empty()) return open3d;
    return firstLine(error.what());
}

std::string gigabytesText(double bytes) { return fmt::format("{:.3g} GB", bytes / 1e9); }

void throwOutOfMemory(const std::string& context, double bytes, const std::string& purpose) {
    throw OutOfMemory(fmt::format("{}: unable to allocate {} for {}", context, gigabytesText(bytes), purpose));
}

}  // namespace Tervalon
