/*
 * Reads text files line by line or word by word and turns whole words into numbers. BufferedFile
 * gives a stream a 1 MiB buffer. nextLine, nextContentLine and words split lines into views of
 * blank-separated words. WordReader hands out words straight from its own growing buffer.
 * parseInteger and parseNumber try std::from_chars first and fall back to strtoll or strtod on a
 * terminated copy. Word views point into the line or buffer they came from, so they last only
 * until the next read.
 */
#include "platform/io/TextRows.h"

#include "platform/bindings/Errors.h"
#include "platform/core/Log.h"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace Tervalon::TextRows {

using PyBridgeTools::IOError;

BufferedFile::BufferedFile(const std::string& path) : m_buffer(1 << 20) {
    // Set before open, so the stream reads through this buffer from its first read.
    m_in.rdbuf()->pubsetbuf(m_buffer.data(), std::streamsize(m_buffer.size()));
    m_in.open(path, std::ios::binary);
    if (!m_in) throw IOError(fmt::format("Could not read {}", path));
}

void words(std::string_view line, std::vector<std::string_view>& result) {
    result.clear();
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        const size_t start = i;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        // Blanks at the end of a line give no empty word: "a b " yields two words.
        if (i > start) result.push_back(line.substr(start, i - start));
    }
}

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> result;
    words(line, result);
    return result;
}

namespace {

// The whole of `text` read by `parse` (a strtoll or strtod that needs a terminated string).
template <class Parse>
bool parseWhole(std::string_view text, Parse parse) {
    char buffer[64];
    // Texts of 64 or more characters are refused, as is an empty one.
    if (text.empty() || text.size() >= sizeof buffer) return false;
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    char* end = nullptr;
    // The parse must reach the copy's end: "12x" fails, since strtoll stops at 'x'.
    return parse(buffer, &end) && end == buffer + text.size();
}

}  // namespace

bool parseInteger(std::string_view text, int64_t& value) {
    // std::from_chars reads what strtoll reads but a leading '+' or blank: the rest goes there.
    if (!text.empty() && text.size() < 64) {
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // Anything from_chars refuses, such as "+5", " 5" or an overflowing value, goes to
        // strtoll, which also skips leading blanks.
        if (ec == std::errc() && end == text.data() + text.size()) return true;
    }
    return parseWhole(text, [&](const char* buffer, char** end) {
        // strtoll sets errno only on overflow, so it is cleared first.
        errno = 0;
        value = std::strtoll(buffer, end, 10);
        return errno == 0;
    });
}

bool parseNumber(std::string_view text, double& value) {
    // std::from_chars rounds as strtod does, many times faster; strtod takes the rest (a
    // leading '+', hexadecimal, out of range, NaN and infinity spelt as the C library does).
    if (!text.empty() && text.size() < 64 && text[0] != '+') {
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // Infinities and NaN from from_chars are left to strtod.
        if (ec == std::errc() && end == text.data() + text.size() && std::isfinite(value)) return true;
    }
    return parseWhole(text, [&](const char* buffer, char** end) {
        value = std::strtod(buffer, end);
        // An out-of-range value such as "1e999" is still accepted here, as strtod's HUGE_VAL.
        return true;
    });
}

std::string shown(std::string_view word) {
    std::string text;
    for (const char c : word.substr(0, 40)) {
        const auto byte = static_cast<unsigned char>(c);
        // A tab becomes "\x09".
        text += byte >= 0x20 && byte < 0x7f ? std::string(1, c) : fmt::format("\\x{:02x}", byte);
    }
    // A 50-byte word shows its first 40 characters and "...".
    return word.size() > 40 ? text + "..." : text;
}

bool endsWithNewline(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    // An empty or unreadable file counts as not ending with a line break, so warnIfCutShort warns
    // for it too.
    if (!in || in.tellg() <= 0) return false;
    in.seekg(-1, std::ios::end);
    return in.get() == '\n';
}

void warnIfCutShort(const std::string& path) {
    if (!endsWithNewline(path))
        Log::inputWarning("DataIO",
                          fmt::format("{} does not end with a line break: its last number may be cut short", path));
}

bool nextLine(std::istream& in, std::string& line) {
    if (!std::getline(in, line)) return false;
    // Only one trailing '\r' is dropped, so CRLF lines read like LF ones.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    // {"a", "b"} gives "a and b"; an empty list gives "".
    for (size_t i = 0; i < names.size(); ++i) text += (i == 0 ? "" : " and ") + names[i];
    return text;
}

bool nextContentLine(std::istream& in, std::vector<std::string_view>& w, std::string& line, int64_t* lineNumber) {
    while (nextLine(in, line)) {
        // Blank and comment-only lines are counted too, so the count matches the file's line
        // number.
        if (lineNumber) ++*lineNumber;
        const size_t hash = line.find('#');
        // The line is cut in place, so the views in `w` point into `line`.
        if (hash != std::string::npos) line.erase(hash);
        words(line, w);
        if (!w.empty()) return true;
    }
    return false;
}

bool WordReader::next(std::string_view& word) {
    while (true) {
        // m_pageBlank stays set once any vertical tab or form feed has been skipped.
        for (; m_begin < m_end && isBlank(m_buffer[m_begin]); ++m_begin)
            m_pageBlank |= m_buffer[m_begin] == '\v' || m_buffer[m_begin] == '\f';
        size_t end = m_begin;
        while (end < m_end && !isBlank(m_buffer[end])) ++end;
        // A word that reaches m_end may go on in the next read, so it is returned only when a
        // blank follows it or the input has ended.
        if (end > m_begin && (end < m_end || m_done)) {
            word = std::string_view(m_buffer.data() + m_begin, end - m_begin);
            m_begin = end;
            return true;
        }
        if (m_done) return false;
        fill();
    }
}

// Keeps the word cut by the end of the buffer and reads more after it.
void WordReader::fill() {
    std::memmove(m_buffer.data(), m_buffer.data() + m_begin, m_end - m_begin);
    m_end -= m_begin;
    m_begin = 0;
    // The buffer doubles only when one unfinished word fills all of it.
    if (m_end == m_buffer.size()) m_buffer.resize(2 * m_buffer.size());
    m_in.read(m_buffer.data() + m_end, std::streamsize(m_buffer.size() - m_end));
    const auto got = size_t(m_in.gcount());
    m_end += got;
    // Once a read brings nothing, next returns the last word even without a blank after it.
    if (got == 0) m_done = true;
}

}  // namespace Tervalon::TextRows
