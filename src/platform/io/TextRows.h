#pragma once

#include <cstdint>
#include <fstream>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

namespace Tervalon {

/// What the readers of text formats (PLY, OFF, PCD, XYZ, STL, OBJ) share: reading a file line
/// by line or word by word through a large buffer, splitting lines into words, and numbers
/// read as the C library reads them, whole words only.
namespace TextRows {

/// A file opened for reading value by value or line by line: through a buffer of 1 MiB
/// instead of the stream's few kilobytes. IOError naming the path when it cannot be opened.
class BufferedFile {
public:
    explicit BufferedFile(const std::string& path);
    std::ifstream& stream() { return m_in; }

private:
    std::vector<char> m_buffer;  // before the stream, which reads into it until it closes
    std::ifstream m_in;
};

/// The words of `line` into `result`, whose memory serves line after line.
void words(std::string_view line, std::vector<std::string_view>& result);
std::vector<std::string_view> words(std::string_view line);

/// The whole of `text` as an integer (as strtoll reads it) or a number (as strtod reads it);
/// false when anything is left over.
bool parseInteger(std::string_view text, int64_t& value);
bool parseNumber(std::string_view text, double& value);

/// A word of a file as a message shows it: bytes that are not printable ASCII as \xNN, and no
/// more than 40 characters, so that a binary file read as text does not fill the message.
std::string shown(std::string_view word);

bool endsWithNewline(const std::string& path);

/// Our writers end every text file with a line break. A file cut inside its last number
/// can still be whole by its structure; without its last line break it may not be: this is
/// logged as a warning.
void warnIfCutShort(const std::string& path);

/// Reads the next line without its end ("\n" or "\r\n"); false at the end of the file.
bool nextLine(std::istream& in, std::string& line);

/// The next line that holds something other than a comment (after '#'), split into `w`;
/// `lineNumber`, when given, counts the lines read.
bool nextContentLine(std::istream& in, std::vector<std::string_view>& w, std::string& line,
                     int64_t* lineNumber = nullptr);

/// "a", "a and b", "a and b and c".
std::string joined(const std::vector<std::string>& names);

/// The words of a text file one after another, as `in >> word` reads them (split at blanks,
/// tabs, line and page ends), from a large buffer rather than a string per word.
class WordReader {
public:
    explicit WordReader(std::istream& in) : m_in(in), m_buffer(1 << 20) {}

    /// Whether a vertical tab or form feed stood between words: RPly splits words at blanks,
    /// tabs and line ends only.
    bool sawPageBlank() const { return m_pageBlank; }

    /// False at the end of the file; `word` stays valid until the next call.
    bool next(std::string_view& word);

private:
    static bool isBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
    void fill();

    std::istream& m_in;
    std::vector<char> m_buffer;
    size_t m_begin = 0, m_end = 0;
    bool m_done = false;
    bool m_pageBlank = false;
};

}  // namespace TextRows
}  // namespace Tervalon
