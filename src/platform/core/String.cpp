/*
 * Byte-wise string helpers on std::string and std::string_view; only ASCII letters change case,
 * and every search compares raw bytes.
 */
#include "platform/core/String.h"

#include <algorithm>

namespace Tervalon::String {

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    if (from.empty()) return text;
    std::string out;
    size_t start = 0;
    // Each search resumes after the previous match, so replaced text is never searched again and
    // matches cannot overlap: "aaa" with "aa" -> "b" gives "ba".
    for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, start)) {
        out.append(text, start, pos - start);
        out += to;
        start = pos + from.size();
    }
    // Copies the tail after the last match, or the whole text when nothing matched.
    out.append(text, start, std::string::npos);
    return out;
}

std::string toUpper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return text;
}

std::string toLower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return text;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

std::vector<std::string> split(std::string_view text, char delimiter) {
    return split(text, std::string_view(&delimiter, 1));
}

std::vector<std::string> split(std::string_view text, std::string_view delimiter) {
    if (delimiter.empty()) return {std::string(text)};
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t pos = text.find(delimiter); pos != std::string_view::npos; pos = text.find(delimiter, start)) {
        parts.emplace_back(text.substr(start, pos - start));
        start = pos + delimiter.size();
    }
    // The part after the last delimiter is always added, so a trailing delimiter gives an empty
    // last part: "a," -> "a", "".
    parts.emplace_back(text.substr(start));
    return parts;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) text += separator;
        text += parts[i];
    }
    return text;
}

std::string trim(std::string_view text) {
    constexpr std::string_view space = " \t\r\n\f\v";
    const size_t first = text.find_first_not_of(space);
    // Empty text, or text made only of white space, gives an empty string.
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(space);
    // For " ab " first is 1 and last is 2, so the two characters "ab" are kept.
    return std::string(text.substr(first, last - first + 1));
}

}  // namespace Tervalon::String
