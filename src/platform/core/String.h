#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace Tervalon::String {

/// Replaces every occurrence of `from` (left to right, without overlaps); an empty
/// `from` leaves the text unchanged.
std::string replaceAll(std::string text, const std::string& from, const std::string& to);
/// ASCII case conversion; other bytes (UTF-8 sequences) are left as they are.
std::string toUpper(std::string text);
std::string toLower(std::string text);
bool endsWith(std::string_view text, std::string_view suffix);
bool startsWith(std::string_view text, std::string_view prefix);
bool contains(std::string_view text, std::string_view part);
/// Splits at every delimiter; empty parts are kept ("a,,b" -> "a", "", "b"), so joining
/// the parts with the delimiter gives the text back. An empty text gives one empty part.
std::vector<std::string> split(std::string_view text, char delimiter);
/// As above with a delimiter of several characters; an empty delimiter gives the whole text.
std::vector<std::string> split(std::string_view text, std::string_view delimiter);
/// The parts with `separator` between each two ({"a", "b"}, ", " -> "a, b"); split's inverse.
std::string join(const std::vector<std::string>& parts, std::string_view separator);
/// Removes leading and trailing white space (blank, tab, CR, LF, FF, VT).
std::string trim(std::string_view text);

}  // namespace Tervalon::String
