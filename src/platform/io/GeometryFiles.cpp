#include "platform/io/GeometryFiles.h"

#include "platform/bindings/Errors.h"
#include "platform/core/Log.h"
#include "platform/data/LibraryFailure.h"
#include "platform/io/DataIO.h"
#include "platform/io/ImageReaders.h"
#include "platform/io/StlMesh.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace Tervalon::GeometryFiles {

namespace {

using PyBridgeTools::IOError;

[[noreturn]] void invalid(const char* format, const std::string& path, const std::string& reason) {
    throw IOError(fmt::format("Could not read {} file {}: {}", format, path, reason));
}

// Room for what a header announces, made once the file is known to hold it: a whole file may
// still need more than the memory left, and the failure says how much and for what.
template <class Allocate>
void allocateForFile(const char* format, const std::string& path, double bytes, const std::string& purpose,
                     Allocate&& allocate) {
    Tervalon::allocateFor(fmt::format("Could not read {} file {}", format, path), bytes, purpose, allocate);
}

uint64_t fileSize(const std::string& path) {
    std::error_code ec;
    const uintmax_t size = fs::file_size(path, ec);
    if (ec) throw IOError(fmt::format("Could not read {}: {}", path, ec.message()));
    return size;
}

// A file opened for the checks, which read it value by value or line by line: through a
// buffer of 1 MiB instead of the stream's few kilobytes.
class BufferedFile {
public:
    explicit BufferedFile(const std::string& path) : m_buffer(1 << 20) {
        m_in.rdbuf()->pubsetbuf(m_buffer.data(), std::streamsize(m_buffer.size()));
        m_in.open(path, std::ios::binary);
        if (!m_in) throw IOError(fmt::format("Could not read {}", path));
    }
    std::ifstream& stream() { return m_in; }

private:
    std::vector<char> m_buffer;  // before the stream, which reads into it until it closes
    std::ifstream m_in;
};

// The words of `line` into `result`, whose memory serves line after line.
void words(std::string_view line, std::vector<std::string_view>& result) {
    result.clear();
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        const size_t start = i;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        if (i > start) result.push_back(line.substr(start, i - start));
    }
}

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> result;
    words(line, result);
    return result;
}

// The whole of `text` read by `parse` (a strtoll or strtod that needs a terminated string).
template <class Parse>
bool parseWhole(std::string_view text, Parse parse) {
    char buffer[64];
    if (text.empty() || text.size() >= sizeof buffer) return false;
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    char* end = nullptr;
    return parse(buffer, &end) && end == buffer + text.size();
}

bool parseInteger(std::string_view text, int64_t& value) {
    // std::from_chars reads what strtoll reads but a leading '+' or blank: the rest goes there.
    if (!text.empty() && text.size() < 64) {
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec == std::errc() && end == text.data() + text.size()) return true;
    }
    return parseWhole(text, [&](const char* buffer, char** end) {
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
        if (ec == std::errc() && end == text.data() + text.size() && std::isfinite(value)) return true;
    }
    return parseWhole(text, [&](const char* buffer, char** end) {
        value = std::strtod(buffer, end);
        return true;
    });
}

// A word of a file as a message shows it: bytes that are not printable ASCII as \xNN, and no
// more than 40 characters, so that a binary file read as text does not fill the message.
std::string shown(std::string_view word) {
    std::string text;
    for (const char c : word.substr(0, 40)) {
        const auto byte = static_cast<unsigned char>(c);
        text += byte >= 0x20 && byte < 0x7f ? std::string(1, c) : fmt::format("\\x{:02x}", byte);
    }
    return word.size() > 40 ? text + "..." : text;
}

bool endsWithNewline(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in || in.tellg() <= 0) return false;
    in.seekg(-1, std::ios::end);
    return in.get() == '\n';
}

// Our writers end every text file with a line break. A file cut inside its last number
// can still be whole by its structure; without its last line break it may not be.
void warnIfCutShort(const std::string& path) {
    if (!endsWithNewline(path))
        Log::log(Log::Warning, "DataIO",
                 fmt::format("{} does not end with a line break: its last number may be cut short", path));
}

// Reads the next line without its end ("\n" or "\r\n"); false at the end of the file.
bool nextLine(std::istream& in, std::string& line) {
    if (!std::getline(in, line)) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) text += (i == 0 ? "" : " and ") + names[i];
    return text;
}

// Open3D splits a polygon into triangles by ear clipping, whose time grows with the square
// of its vertices: one face of a million vertices took more than an hour. The sum of k (k - 3)
// over the faces of k vertices (none for triangles) is bounded; quads, pentagons and hexagons
// of meshes of tens of millions of faces stay well within it, and the bound is reached in
// about a second.
class PolygonBudget {
public:
    // Counts face `face` of `vertices` vertices; the reason to refuse the file once the
    // faces so far are too large, else empty.
    std::string add(int64_t face, int64_t vertices) {
        if (vertices > m_largest) m_largest = vertices, m_largestFace = face;
        m_work += double(vertices) * double(vertices - 3);
        if (m_work <= kMaxWork) return {};
        return fmt::format("its polygons are too large to be split into triangles (face {} has {} vertices)",
                           m_largestFace, m_largest);
    }

private:
    static constexpr double kMaxWork = double(1 << 28);
    double m_work = 0;
    int64_t m_largest = 0, m_largestFace = 0;
};

// The vertex properties Open3D reads from a PLY file, in the order it keeps them: position,
// normal, colour.
constexpr std::array<std::string_view, 9> kPlyVertexProperties = {"x",  "y",  "z",   "nx",   "ny",
                                                                  "nz", "red", "green", "blue"};

// The words of a text file one after another, as `in >> word` reads them (split at blanks,
// tabs, line and page ends), from a large buffer rather than a string per word.
class WordReader {
public:
    explicit WordReader(std::istream& in) : m_in(in), m_buffer(1 << 20) {}

    // Whether a vertical tab or form feed stood between words: RPly splits words at blanks,
    // tabs and line ends only.
    bool sawPageBlank() const { return m_pageBlank; }

    // False at the end of the file; `word` stays valid until the next call.
    bool next(std::string_view& word) {
        while (true) {
            for (; m_begin < m_end && isBlank(m_buffer[m_begin]); ++m_begin)
                m_pageBlank |= m_buffer[m_begin] == '\v' || m_buffer[m_begin] == '\f';
            size_t end = m_begin;
            while (end < m_end && !isBlank(m_buffer[end])) ++end;
            if (end > m_begin && (end < m_end || m_done)) {
                word = std::string_view(m_buffer.data() + m_begin, end - m_begin);
                m_begin = end;
                return true;
            }
            if (m_done) return false;
            fill();
        }
    }

private:
    static bool isBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

    // Keeps the word cut by the end of the buffer and reads more after it.
    void fill() {
        std::memmove(m_buffer.data(), m_buffer.data() + m_begin, m_end - m_begin);
        m_end -= m_begin;
        m_begin = 0;
        if (m_end == m_buffer.size()) m_buffer.resize(2 * m_buffer.size());
        m_in.read(m_buffer.data() + m_end, std::streamsize(m_buffer.size() - m_end));
        const auto got = size_t(m_in.gcount());
        m_end += got;
        if (got == 0) m_done = true;
    }

    std::istream& m_in;
    std::vector<char> m_buffer;
    size_t m_begin = 0, m_end = 0;
    bool m_done = false;
    bool m_pageBlank = false;
};

// ---- PLY -----------------------------------------------------------------------------

enum class PlyType { Int8, UInt8, Int16, UInt16, Int32, UInt32, Float32, Float64, Unknown };

PlyType plyType(std::string_view name) {
    static const std::map<std::string_view, PlyType> types = {
        {"char", PlyType::Int8},     {"int8", PlyType::Int8},      {"uchar", PlyType::UInt8},
        {"uint8", PlyType::UInt8},   {"short", PlyType::Int16},    {"int16", PlyType::Int16},
        {"ushort", PlyType::UInt16}, {"uint16", PlyType::UInt16},  {"int", PlyType::Int32},
        {"int32", PlyType::Int32},   {"uint", PlyType::UInt32},    {"uint32", PlyType::UInt32},
        {"float", PlyType::Float32}, {"float32", PlyType::Float32}, {"double", PlyType::Float64},
        {"float64", PlyType::Float64}};
    const auto found = types.find(name);
    return found == types.end() ? PlyType::Unknown : found->second;
}

bool isInteger(PlyType type) { return type != PlyType::Float32 && type != PlyType::Float64; }

size_t sizeOf(PlyType type) {
    switch (type) {
    case PlyType::Int8:
    case PlyType::UInt8: return 1;
    case PlyType::Int16:
    case PlyType::UInt16: return 2;
    case PlyType::Int32:
    case PlyType::UInt32:
    case PlyType::Float32: return 4;
    case PlyType::Float64: return 8;
    default: return 0;
    }
}

// A binary value as a double (every PLY type fits without loss).
template <class T>
double decodeAs(const unsigned char* bytes, bool swap) {
    unsigned char b[sizeof(T)];
    if (swap)
        for (size_t i = 0; i < sizeof(T); ++i) b[i] = bytes[sizeof(T) - 1 - i];
    else
        std::memcpy(b, bytes, sizeof(T));
    T value;
    std::memcpy(&value, b, sizeof(T));
    return double(value);
}

double decode(const unsigned char* bytes, PlyType type, bool swap) {
    switch (type) {
    case PlyType::Int8: return decodeAs<int8_t>(bytes, swap);
    case PlyType::UInt8: return decodeAs<uint8_t>(bytes, swap);
    case PlyType::Int16: return decodeAs<int16_t>(bytes, swap);
    case PlyType::UInt16: return decodeAs<uint16_t>(bytes, swap);
    case PlyType::Int32: return decodeAs<int32_t>(bytes, swap);
    case PlyType::UInt32: return decodeAs<uint32_t>(bytes, swap);
    case PlyType::Float32: return decodeAs<float>(bytes, swap);
    case PlyType::Float64: return decodeAs<double>(bytes, swap);
    default: return 0;
    }
}

struct PlyProperty {
    std::string name;
    std::string typeName, countTypeName;  // as the header writes them
    PlyType type = PlyType::Unknown;
    PlyType countType = PlyType::Unknown;  // lists only
    bool list = false;
};

struct PlyElement {
    std::string name;
    int64_t count = 0;
    std::vector<PlyProperty> properties;
    bool isFace() const { return name == "face"; }
};

bool isVertexIndexList(const PlyElement& element, const PlyProperty& property) {
    return element.isFace() && property.list && (property.name == "vertex_indices" || property.name == "vertex_index");
}

class PlyWalker {
public:
    explicit PlyWalker(const std::string& path) : m_path(path), m_size(fileSize(path)), m_file(path) {}

    // With `keep`, the points of a file without faces are kept (Counts::cloud), and the
    // vertices and triangles of a plain mesh (Counts::mesh).
    Counts walk(bool keep = false) {
        readHeader();
        Counts counts;
        for (const PlyElement& element : m_elements) {
            if (element.name == "vertex") counts.vertices = element.count;
            if (element.isFace()) counts.faces = element.count;
        }
        m_vertices = counts.vertices;
        if (keep && counts.faces == 0) prepareCloud();
        if (keep && counts.faces > 0) prepareMesh();
        if (m_ascii) m_words.emplace(m_in);
        for (const PlyElement& element : m_elements) m_ascii ? walkAscii(element) : walkBinary(element);
        // Bytes left over mean the header misses a property: every value Open3D read would
        // have come from the wrong place.
        const uint64_t extra = m_ascii ? 0 : m_size - uint64_t(m_in.tellg());
        if (extra > 0)
            fail(fmt::format("the file holds {} byte{} more than its header announces", extra, extra == 1 ? "" : "s"));
        // In an ASCII file the values are read one after another: one too many per vertex
        // and the vertices after the first were read from the wrong values.
        if (std::string_view value; m_ascii && m_words->next(value))
            fail(fmt::format("the file holds more values than its header announces (\"{}\" after the last {})",
                             shown(value), m_elements.back().name));
        // Open3D reads a file with such words in its own way: it is left to it.
        if (m_cloudElement && !(m_ascii && m_words->sawPageBlank()) && (!m_faceElement || m_keepFaces)) {
            counts.cloud = !m_faceElement;
            counts.mesh = m_faceElement != nullptr;
            counts.triangles = std::move(m_triangles);
            counts.positions = std::move(m_cloud[0]);
            counts.normals = std::move(m_cloud[1]);
            counts.colors = std::move(m_cloud[2]);
            for (Eigen::Vector3d& colour : counts.colors) colour /= 255.0;
        }
        return counts;
    }

    bool ascii() const { return m_ascii; }

private:
    [[noreturn]] void fail(const std::string& reason) const { invalid("PLY", m_path, reason); }

    void readHeader() {
        std::string line;
        if (!nextLine(m_in, line) || line != "ply") fail("it does not start with \"ply\"");
        constexpr size_t kMaxHeader = 1 << 20;
        size_t headerBytes = line.size() + 1;
        bool formatSeen = false;
        while (true) {
            if (!nextLine(m_in, line)) fail("the header has no end");
            headerBytes += line.size() + 1;
            if (headerBytes > kMaxHeader) fail("the header is too long");
            // RPly reads the header as C strings split at blanks, tabs and line ends: a NUL byte
            // ends its line early, and a vertical tab or form feed joins two words.
            if (const size_t at = line.find_first_of(std::string_view("\0\v\f", 3)); at != std::string::npos)
                fail(fmt::format("the header holds the control character {} in \"{}\"", shown(line.substr(at, 1)),
                                 shown(line)));
            const auto w = words(line);
            if (w.empty() || w[0] == "comment" || w[0] == "obj_info") continue;
            if (w[0] == "end_header") break;
            if (w[0] == "format") {
                if (w.size() < 2) fail("a format line without a format");
                m_ascii = w[1] == "ascii";
                m_swap = w[1] == "binary_big_endian";
                if (!m_ascii && !m_swap && w[1] != "binary_little_endian") fail(fmt::format("unknown format {}", w[1]));
                if (w.size() != 3 || w[2] != "1.0")
                    fail(fmt::format("the format line \"{}\" does not name version 1.0", shown(line)));
                formatSeen = true;
            } else if (w[0] == "element") {
                PlyElement element;
                if (w.size() != 3 || !parseInteger(w[2], element.count) || element.count < 0)
                    fail(fmt::format("invalid element line \"{}\"", line));
                element.name = std::string(w[1]);
                m_elements.push_back(element);
            } else if (w[0] == "property") {
                if (m_elements.empty()) fail("a property before any element");
                PlyProperty property;
                if (w.size() == 5 && w[1] == "list") {
                    property.list = true;
                    property.countType = plyType(w[2]);
                    property.countTypeName = std::string(w[2]);
                    property.type = plyType(w[3]);
                    property.typeName = std::string(w[3]);
                    property.name = std::string(w[4]);
                    if (property.countType == PlyType::Unknown || property.countType == PlyType::Float32 ||
                        property.countType == PlyType::Float64)
                        fail(fmt::format("invalid list count type in \"{}\"", line));
                } else if (w.size() == 3) {
                    property.type = plyType(w[1]);
                    property.typeName = std::string(w[1]);
                    property.name = std::string(w[2]);
                }
                if (property.type == PlyType::Unknown) fail(fmt::format("invalid property line \"{}\"", line));
                m_elements.back().properties.push_back(property);
            } else {
                fail(fmt::format("unknown header line \"{}\"", line));
            }
        }
        if (!formatSeen) fail("the header names no format");
        checkVertexProperties();
        // Before anything is walked (or a reader allocates), the counts must fit the file:
        // each record needs at least its fixed-size values (binary) or a character and a
        // separator per value (ASCII), but for the file's last value, which may end it.
        const double body = double(m_size) - double(m_in.tellg()) + (m_ascii ? 1 : 0);
        double needed = 0;
        for (const PlyElement& element : m_elements) {
            double record = 0;
            for (const PlyProperty& property : element.properties)
                record += m_ascii ? 2.0 : double(sizeOf(property.list ? property.countType : property.type));
            needed += double(element.count) * std::max(record, 1.0);
            if (needed > body)
                fail(fmt::format("the header announces {} elements \"{}\", more than the file holds", element.count,
                                 element.name));
        }
    }

    // Open3D reads a vertex's x, y and z (nx, ny, nz; red, green, blue) into a point that it
    // completes at the third: without one of them it left the points, normals or colours
    // it did not complete as the memory held them, and with the third before the others it
    // gave up with RPly's complaint on stderr.
    // A file without faces is a point cloud: its points, normals and colours are kept as the
    // walk reads them, when Open3D would read them as they stand (colours of one byte each).
    void prepareCloud() {
        const auto vertex = std::find_if(m_elements.begin(), m_elements.end(),
                                         [](const PlyElement& element) { return element.name == "vertex"; });
        const auto& names = kPlyVertexProperties;
        std::vector<int> slots(vertex->properties.size(), -1);
        for (size_t k = 0; k < slots.size(); ++k) {
            const PlyProperty& property = vertex->properties[k];
            const auto found = std::find(names.begin(), names.end(), property.name);
            if (found == names.end()) continue;
            slots[k] = int(found - names.begin());
            if (slots[k] >= 6 && property.type != PlyType::UInt8) return;
        }
        const auto kept = std::count_if(slots.begin(), slots.end(), [](int slot) { return slot >= 0; });
        const double groups = double(kept) / 3;
        allocateForFile("PLY", m_path, groups * double(vertex->count) * sizeof(Eigen::Vector3d),
                        fmt::format("its {} vertices", vertex->count), [&] {
                            for (size_t k = 0; k < slots.size(); ++k)
                                if (slots[k] >= 0) m_cloud[size_t(slots[k] / 3)].resize(size_t(vertex->count));
                        });
        m_slots = std::move(slots);
        m_cloudElement = &*vertex;
    }

    // A mesh of triangles only, with nothing but what Open3D reads from a vertex, is kept as
    // it is walked; Open3D is left to split polygons and to read anything else.
    void prepareMesh() {
        if (m_elements.size() != 2 || m_elements[0].name != "vertex" || !m_elements[1].isFace() ||
            m_elements[1].properties.size() != 1)
            return;
        const auto& names = kPlyVertexProperties;
        for (const PlyProperty& property : m_elements[0].properties)
            if (std::find(names.begin(), names.end(), property.name) == names.end()) return;
        prepareCloud();
        if (!m_cloudElement) return;
        m_faceElement = &m_elements[1];
        m_keepFaces = true;
        allocateForFile("PLY", m_path, double(m_faceElement->count) * sizeof(Eigen::Vector3i),
                        fmt::format("its {} faces", m_faceElement->count),
                        [&] { m_triangles.reserve(size_t(m_faceElement->count)); });
    }

    // The vertex indices of a face, while they all are triangles.
    void keepFace(const PlyElement& element, const double* indices, double count) {
        if (&element != m_faceElement || !m_keepFaces) return;
        if (count != 3) {
            m_keepFaces = false;
            m_triangles = {};
            return;
        }
        m_triangles.emplace_back(int(indices[0]), int(indices[1]), int(indices[2]));
    }

    void keep(size_t property, int64_t record, double value) {
        const int slot = m_slots[property];
        if (slot >= 0) m_cloud[size_t(slot / 3)][size_t(record)][slot % 3] = value;
    }

    void checkVertexProperties() const {
        const auto vertex = std::find_if(m_elements.begin(), m_elements.end(),
                                         [](const PlyElement& element) { return element.name == "vertex"; });
        if (vertex == m_elements.end() || vertex->count == 0) fail("it holds no vertices");
        // Open3D reads faces from this list only: without it, they were lost.
        for (const PlyElement& element : m_elements)
            if (element.isFace() && element.count > 0 &&
                std::none_of(element.properties.begin(), element.properties.end(),
                             [&](const PlyProperty& p) { return isVertexIndexList(element, p); }))
                fail("the faces have no list vertex_indices");
        for (size_t g = 0; g < kPlyVertexProperties.size(); g += 3) {
            const std::string_view* group = &kPlyVertexProperties[g];
            std::vector<std::string> present, missing;
            std::array<size_t, 3> at{};
            for (size_t k = 0; k < 3; ++k) {
                const auto found = std::find_if(vertex->properties.begin(), vertex->properties.end(),
                                                [&](const PlyProperty& p) { return p.name == group[k]; });
                (found == vertex->properties.end() ? missing : present).emplace_back(group[k]);
                if (found == vertex->properties.end()) continue;
                if (found->list) fail(fmt::format("the vertex property {} is a list", group[k]));
                at[k] = size_t(found - vertex->properties.begin());
            }
            if (present.empty() && g == 0) fail("the vertices have no x, y and z");
            if (!present.empty() && !missing.empty())
                fail(fmt::format("the vertices have {} without {}", joined(present), joined(missing)));
            if (!present.empty() && (at[2] < at[0] || at[2] < at[1]))
                fail(fmt::format("the vertex property {} comes before {} or {}; it is read only after them", group[2],
                                 group[0], group[1]));
        }
    }

    void checkListCount(const PlyElement& element, const PlyProperty& property, double count, int64_t record) {
        if (!(count >= 0) || count != std::floor(count))
            fail(fmt::format("{} {} has an invalid list length {}", element.name, record, count));
        if (!isVertexIndexList(element, property)) return;
        if (count < 3) fail(fmt::format("face {} has {} vertices; a face needs at least 3", record, count));
        if (std::string tooLarge = m_polygons.add(record, int64_t(count)); !tooLarge.empty()) fail(tooLarge);
    }

    void checkIndex(double index, int64_t record) const {
        if (!(index >= 0) || index != std::floor(index) || index >= double(m_vertices))
            fail(fmt::format("face {} refers to vertex {}, but there are {} vertices", record, index, m_vertices));
    }

    void read(unsigned char* target, size_t bytes) {
        if (!m_in.read(reinterpret_cast<char*>(target), std::streamsize(bytes))) fail("the file ends early");
    }

    void skip(uint64_t bytes) {
        const auto position = uint64_t(m_in.tellg());
        if (position + bytes > m_size) fail("the file ends early");
        m_in.seekg(std::streamoff(position + bytes));
    }

    void walkBinary(const PlyElement& element) {
        const bool fixedSize = std::none_of(element.properties.begin(), element.properties.end(),
                                            [](const PlyProperty& p) { return p.list; });
        const bool kept = &element == m_cloudElement;
        if (fixedSize) {
            uint64_t record = 0;
            for (const PlyProperty& property : element.properties) record += sizeOf(property.type);
            if (kept) return keepBinary(element, size_t(record));
            skip(record * uint64_t(element.count));
            return;
        }
        unsigned char value[8];
        std::vector<unsigned char> indices;
        for (int64_t r = 0; r < element.count; ++r) {
            for (size_t k = 0; k < element.properties.size(); ++k) {
                const PlyProperty& property = element.properties[k];
                if (!property.list) {
                    read(value, sizeOf(property.type));
                    if (kept) keep(k, r, decode(value, property.type, m_swap));
                    continue;
                }
                read(value, sizeOf(property.countType));
                const double count = decode(value, property.countType, m_swap);
                checkListCount(element, property, count, r);
                if (!isVertexIndexList(element, property)) {
                    skip(uint64_t(count) * sizeOf(property.type));
                    continue;
                }
                // The indices of a face in one read.
                const size_t size = sizeOf(property.type);
                indices.resize(size_t(count) * size);
                read(indices.data(), indices.size());
                double face[3];
                for (size_t at = 0, k = 0; at < indices.size(); at += size, ++k) {
                    const double index = decode(indices.data() + at, property.type, m_swap);
                    checkIndex(index, r);
                    if (k < 3) face[k] = index;
                }
                keepFace(element, face, count);
            }
        }
    }

    // Records of fixed size, read many at a time.
    void keepBinary(const PlyElement& element, size_t recordSize) {
        std::vector<size_t> offsets;
        size_t offset = 0;
        for (const PlyProperty& property : element.properties) {
            offsets.push_back(offset);
            offset += sizeOf(property.type);
        }
        const size_t perRead = std::max<size_t>(1, (size_t(1) << 20) / std::max<size_t>(recordSize, 1));
        std::vector<unsigned char> records(perRead * recordSize);
        for (int64_t first = 0; first < element.count; first += int64_t(perRead)) {
            const size_t count = size_t(std::min<int64_t>(int64_t(perRead), element.count - first));
            read(records.data(), count * recordSize);
            for (size_t k = 0; k < offsets.size(); ++k) {
                if (m_slots[k] < 0) continue;
                const PlyType type = element.properties[k].type;
                const unsigned char* at = records.data() + offsets[k];
                for (size_t r = 0; r < count; ++r, at += recordSize)
                    keep(k, first + int64_t(r), decode(at, type, m_swap));
            }
        }
    }

    // A value as RPly reads it for Open3D: an integer of its type's range, or a number that a
    // float (or double) holds, NaN included but not infinity. RPly printed its complaint
    // about any other to stderr.
    double asciiValue(int64_t record, const PlyElement& element, PlyType type, const std::string& typeName) {
        std::string_view token;
        if (!m_words->next(token)) fail("the file ends early");
        double value = 0;
        if (!parseNumber(token, value))
            fail(fmt::format("{} {} holds \"{}\", not a number", element.name, record, shown(token)));
        bool valid = true;
        if (type == PlyType::Float32) {
            valid = !(std::abs(value) > double(std::numeric_limits<float>::max()));
        } else if (type == PlyType::Float64) {
            valid = !std::isinf(value);
        } else {
            int64_t integer = 0;
            const double bound = std::ldexp(1.0, int(8 * sizeOf(type)));
            const bool isSigned = type == PlyType::Int8 || type == PlyType::Int16 || type == PlyType::Int32;
            valid = parseInteger(token, integer) && (isSigned ? std::abs(2.0 * double(integer) + 1) <= bound
                                                              : integer >= 0 && double(integer) < bound);
        }
        if (!valid)
            fail(fmt::format("{} {} holds \"{}\", which is not a value of type {}", element.name, record,
                             shown(token), typeName));
        return value;
    }

    void walkAscii(const PlyElement& element) {
        const bool kept = &element == m_cloudElement;
        for (int64_t r = 0; r < element.count; ++r) {
            for (size_t k = 0; k < element.properties.size(); ++k) {
                const PlyProperty& property = element.properties[k];
                if (!property.list) {
                    const double value = asciiValue(r, element, property.type, property.typeName);
                    // RPly reads an integer as one: "-0" is 0.
                    if (kept) keep(k, r, isInteger(property.type) ? value + 0.0 : value);
                    continue;
                }
                const double count = asciiValue(r, element, property.countType, property.countTypeName);
                checkListCount(element, property, count, r);
                double face[3];
                for (int64_t k = 0; k < int64_t(count); ++k) {
                    const double value = asciiValue(r, element, property.type, property.typeName);
                    if (isVertexIndexList(element, property)) checkIndex(value, r);
                    if (k < 3) face[k] = value;
                }
                if (isVertexIndexList(element, property)) keepFace(element, face, count);
            }
        }
    }

    std::string m_path;
    uint64_t m_size;
    BufferedFile m_file;
    std::ifstream& m_in = m_file.stream();
    std::vector<PlyElement> m_elements;
    std::optional<WordReader> m_words;
    const PlyElement* m_cloudElement = nullptr;
    const PlyElement* m_faceElement = nullptr;
    bool m_keepFaces = false;
    std::vector<Eigen::Vector3i> m_triangles;
    std::vector<int> m_slots;  // of each vertex property: 0-8 for x to blue, -1 if not kept
    std::array<std::vector<Eigen::Vector3d>, 3> m_cloud;  // points, normals, colours
    bool m_ascii = false;
    bool m_swap = false;
    int64_t m_vertices = 0;
    PolygonBudget m_polygons;
};

// ---- OFF -----------------------------------------------------------------------------

// The next line that holds something other than a comment, split into words; `lineNumber`,
// when given, counts the lines read.
bool nextContentLine(std::istream& in, std::vector<std::string_view>& w, std::string& line,
                     int64_t* lineNumber = nullptr) {
    while (nextLine(in, line)) {
        if (lineNumber) ++*lineNumber;
        const size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        words(line, w);
        if (!w.empty()) return true;
    }
    return false;
}

// Checks an OFF file whole; with `collect`, the counts also hold every vertex (and the
// normals of an NOFF file) in double precision.
Counts checkOffFile(const std::string& path, bool collect = false) {
    const uint64_t size = fileSize(path);
    BufferedFile file(path);
    std::ifstream& in = file.stream();
    std::string line;
    std::vector<std::string_view> w;
    int64_t lineNumber = 0;
    if (!nextContentLine(in, w, line, &lineNumber) || w[0].size() < 3 || w[0].substr(w[0].size() - 3) != "OFF")
        invalid("OFF", path, "it does not start with \"OFF\"");
    // The variants Open3D reads, each on a line of its own; it gave up on any other with the
    // faces lost and no reason.
    const std::string keyword(w[0]);
    if (keyword != "OFF" && keyword != "COFF" && keyword != "NOFF" && keyword != "CNOFF")
        invalid("OFF", path, fmt::format("{} files cannot be read (OFF, COFF, NOFF and CNOFF can)", keyword));
    if (w.size() > 1) invalid("OFF", path, fmt::format("the counts must be on the line after {}", keyword));
    const bool withNormals = keyword.find('N') != std::string::npos;
    const bool withColors = keyword[0] == 'C';
    // x y z, then nx ny nz, then r g b a.
    const size_t vertexValues = 3 + (withNormals ? 3 : 0) + (withColors ? 4 : 0);
    if (!nextContentLine(in, w, line, &lineNumber)) invalid("OFF", path, "the counts are missing");
    const std::vector<std::string> countWords(w.begin(), w.end());
    Counts counts;
    if (countWords.size() < 2 || !parseInteger(countWords[0], counts.vertices) ||
        !parseInteger(countWords[1], counts.faces))
        invalid("OFF", path, "the counts are missing");
    if (counts.vertices < 0 || counts.faces < 0)
        invalid("OFF", path, fmt::format("negative counts ({} vertices, {} faces)", counts.vertices, counts.faces));
    if (counts.vertices == 0) invalid("OFF", path, "it holds no vertices");
    // A vertex line holds at least "0 0 0\n", a face line "3 0 0 0\n".
    if (6.0 * double(counts.vertices) + 8.0 * double(counts.faces) > double(size))
        invalid("OFF", path,
                fmt::format("the header announces {} vertices and {} faces, more than the file holds", counts.vertices,
                            counts.faces));
    if (collect)
        allocateForFile("OFF", path, double(counts.vertices) * sizeof(Eigen::Vector3d) * (withNormals ? 2 : 1),
                        fmt::format("its {} vertices", counts.vertices), [&] {
                            counts.positions.reserve(size_t(counts.vertices));
                            if (withNormals) counts.normals.reserve(size_t(counts.vertices));
                        });
    for (int64_t v = 0; v < counts.vertices; ++v) {
        if (!nextContentLine(in, w, line, &lineNumber)) invalid("OFF", path, "the file ends early");
        if (w.size() < vertexValues)
            invalid("OFF", path,
                    fmt::format("vertex {} has {} values; a vertex of a {} file has {}", v, w.size(), keyword,
                                vertexValues));
        // A vertex's values are read by their place: one too many, written anywhere in the
        // line, moves every value after it to the next place ("0 0 0 0 7 0 1" read as the
        // normal (0, 7, 0)).
        if (w.size() > vertexValues)
            invalid("OFF", path,
                    fmt::format("line {}: vertex {} has {} values; a vertex of a {} file has {}", lineNumber, v,
                                w.size(), keyword, vertexValues));
        // Open3D's reader stops at a value that is not a finite number, and the mesh then
        // came back as one whose faces could not be split.
        double values[10];
        for (size_t k = 0; k < vertexValues; ++k)
            if (!parseNumber(w[k], values[k]) || !std::isfinite(values[k]))
                invalid("OFF", path,
                        fmt::format("vertex {} has the {} {}; only finite numbers can be read", v,
                                    k < 3 ? "coordinate" : "value", w[k]));
        if (!collect) continue;
        counts.positions.emplace_back(values[0], values[1], values[2]);
        if (withNormals) counts.normals.emplace_back(values[3], values[4], values[5]);
    }
    PolygonBudget polygons;
    // Faces of three vertices and nothing after them (no colour) are kept as they are read,
    // without colours, where Open3D would read them as they stand.
    bool keepFaces = collect && !withColors;
    if (keepFaces)
        allocateForFile("OFF", path, double(counts.faces) * sizeof(Eigen::Vector3i),
                        fmt::format("its {} faces", counts.faces),
                        [&] { counts.triangles.reserve(size_t(counts.faces)); });
    for (int64_t f = 0; f < counts.faces; ++f) {
        if (!nextContentLine(in, w, line, &lineNumber)) invalid("OFF", path, "the file ends early");
        int64_t n = 0;
        if (!parseInteger(w[0], n) || n < 3)
            invalid("OFF", path, fmt::format("face {} has {} vertices; a face needs at least 3", f, w[0]));
        if (int64_t(w.size()) < n + 1) invalid("OFF", path, fmt::format("face {} lists fewer than {} vertices", f, n));
        // After its vertices a face may have a colour: an index into a colour map, or red, green,
        // blue and maybe alpha. Any other count of values is a vertex too many or a damaged
        // colour.
        if (const int64_t colour = int64_t(w.size()) - n - 1; colour == 2 || colour > 4)
            invalid("OFF", path,
                    fmt::format("line {}: face {} has {} values after its {} vertices; a face's colour has 1, 3 or 4",
                                lineNumber, f, colour, n));
        if (std::string tooLarge = polygons.add(f, n); !tooLarge.empty()) invalid("OFF", path, tooLarge);
        Eigen::Vector3i face;
        for (int64_t k = 1; k <= n; ++k) {
            int64_t index = -1;
            if (!parseInteger(w[size_t(k)], index) || index < 0 || index >= counts.vertices)
                invalid("OFF", path,
                        fmt::format("face {} refers to vertex {}, but there are {} vertices", f, w[size_t(k)],
                                    counts.vertices));
            if (k <= 3) face[Eigen::Index(k - 1)] = int(index);
        }
        keepFaces = keepFaces && n == 3 && w.size() == 4;
        if (keepFaces) counts.triangles.push_back(face);
    }
    counts.mesh = keepFaces && counts.faces > 0;
    if (!counts.mesh) counts.triangles = {};
    // Open3D stops after the faces the header announces: the others were dropped.
    if (nextContentLine(in, w, line, &lineNumber))
        invalid("OFF", path,
                fmt::format("the file holds more than the {} vertices and {} face{} its header announces",
                            counts.vertices, counts.faces, counts.faces == 1 ? "" : "s"));
    return counts;
}

// ---- PCD -----------------------------------------------------------------------------

struct PcdLayout {
    int64_t points = 0;
    int64_t width = 0, height = 0;
    uint64_t pointBytes = 0;
    uint64_t values = 0;  // per point
    uint64_t headerBytes = 0;
    int64_t headerLines = 0;
    std::string data;
    // Of x, y, z, normal_x, normal_y, normal_z: the value (ASCII) or byte (binary) of a point
    // where each begins, -1 when absent; empty when Open3D is left to read the points.
    std::vector<int64_t> kept;
    bool doubles[6] = {};  // which of them are of SIZE 8
    int64_t colour = -1;   // rgb or rgba, as kept
    char colourType = 'F';
};

struct PcdField {
    std::string name;
    int64_t size = 0;
    char type = '?';
    int64_t count = 1;
};

// Open3D's reader finds the fields it knows by name and trusts what it finds: a normal_x
// without normal_y and normal_z, or an rgb of one byte, makes it read outside its buffers.
// The fields it has no use for (intensity, curvature, padding) it skips.
std::string pcdFieldsProblem(const std::vector<PcdField>& fields) {
    std::map<std::string, const PcdField*> byName;
    for (const PcdField& field : fields) {
        if (byName.count(field.name)) return fmt::format("{} twice", field.name);
        byName[field.name] = &field;
        if (field.type != 'I' && field.type != 'U' && field.type != 'F')
            return fmt::format("invalid TYPE {} of {}", field.type, field.name);
        const bool sizeValid = field.type == 'F' ? (field.size == 4 || field.size == 8)
                                                 : (field.size == 1 || field.size == 2 || field.size == 4 || field.size == 8);
        if (!sizeValid) return fmt::format("{} has TYPE {} and SIZE {}", field.name, field.type, field.size);
        if (field.count < 1 || field.count > (1 << 20)) return fmt::format("{} has COUNT {}", field.name, field.count);
    }
    const std::vector<std::vector<std::string>> groups = {{"x", "y", "z"}, {"normal_x", "normal_y", "normal_z"}};
    for (const auto& group : groups) {
        std::vector<std::string> present, missing;
        for (const std::string& name : group) (byName.count(name) ? present : missing).push_back(name);
        if (!present.empty() && !missing.empty()) return fmt::format("{} without {}", joined(present), joined(missing));
        for (const std::string& name : present) {
            const PcdField& field = *byName[name];
            if (field.count != 1) return fmt::format("{} has COUNT {}", name, field.count);
            if (field.size == 8 && field.type != 'F')
                return fmt::format("{} has TYPE {} and SIZE {}", name, field.type, field.size);
        }
    }
    if (!byName.count("x")) return "FIELDS names no x, y and z";
    if (byName.count("rgb") && byName.count("rgba")) return "both rgb and rgba";
    for (const char* name : {"rgb", "rgba"}) {
        const auto found = byName.find(name);
        if (found == byName.end()) continue;
        if (found->second->size != 4) return fmt::format("{} has SIZE {}", name, found->second->size);
        if (found->second->count != 1) return fmt::format("{} has COUNT {}", name, found->second->count);
    }
    return {};
}

// Open3D's ASCII reader skips the lines with too few values and fills the points it did
// not find with whatever the memory held: the rows are counted here.
// Where the fields Open3D reads lie in a point, when it reads them as they are written: all of
// TYPE F, but for the colour.
void findKeptPcdFields(const std::vector<PcdField>& fields, PcdLayout& layout) {
    static const std::array<const char*, 6> names = {"x", "y", "z", "normal_x", "normal_y", "normal_z"};
    std::vector<int64_t> kept(6, -1);
    int64_t value = 0, byte = 0;
    for (const PcdField& field : fields) {
        if (field.name == "rgb" || field.name == "rgba") {
            layout.colour = layout.data == "ascii" ? value : byte;
            layout.colourType = field.type;
        }
        const auto found = std::find(names.begin(), names.end(), field.name);
        if (found != names.end()) {
            if (field.type != 'F') return;
            const auto k = size_t(found - names.begin());
            kept[k] = layout.data == "ascii" ? value : byte;
            layout.doubles[k] = field.size == 8;
        }
        value += field.count;
        byte += field.size * field.count;
    }
    layout.kept = std::move(kept);
}

// Room for `points` points, made only once the file is known to hold them.
void makeRoom(std::array<std::vector<Eigen::Vector3d>, 3>& cloud, const PcdLayout& layout, int64_t points) {
    cloud[0].resize(size_t(points));
    if (layout.kept[3] >= 0) cloud[1].resize(size_t(points));
    if (layout.colour >= 0) cloud[2].resize(size_t(points));
}

// The vectors makeRoom makes for a point.
double roomPerPoint(const PcdLayout& layout) { return 1.0 + (layout.kept[3] >= 0) + (layout.colour >= 0); }

void keepPcdValue(std::array<std::vector<Eigen::Vector3d>, 3>& cloud, size_t k, int64_t point, double value) {
    cloud[k / 3][size_t(point)][Eigen::Index(k % 3)] = value;
}

// A colour packed in 4 bytes, blue first.
Eigen::Vector3d pcdColour(const unsigned char* bytes) {
    return Eigen::Vector3d(bytes[2] / 255.0, bytes[1] / 255.0, bytes[0] / 255.0);
}

// A packed colour written as text: a float of the bytes or an integer, as the C library reads
// them (an integer in any base C writes).
Eigen::Vector3d pcdColour(std::string_view text, char type) {
    char buffer[64] = {};
    std::memcpy(buffer, text.data(), std::min(text.size(), sizeof buffer - 1));
    unsigned char bytes[4];
    if (type == 'F') {
        const float value = std::strtof(buffer, nullptr);
        std::memcpy(bytes, &value, 4);
    } else if (type == 'U') {
        const auto value = static_cast<uint32_t>(std::strtoul(buffer, nullptr, 0));
        std::memcpy(bytes, &value, 4);
    } else {
        const auto value = static_cast<int32_t>(std::strtol(buffer, nullptr, 0));
        std::memcpy(bytes, &value, 4);
    }
    return pcdColour(bytes);
}

void checkPcdRows(std::istream& in, const PcdLayout& layout, const std::function<void(const std::string&)>& fail,
                  std::array<std::vector<Eigen::Vector3d>, 3>* cloud) {
    int64_t lineNumber = layout.headerLines;
    // Its reader takes a line in pieces of 1023 characters: a longer line would be read as
    // more than one point.
    constexpr size_t kLongestLine = 1022;
    std::string line;
    int64_t rows = 0;
    std::vector<std::string_view> w;
    std::vector<double> values(layout.values);
    while (rows < layout.points && nextLine(in, line)) {
        ++lineNumber;
        if (line.size() > kLongestLine)
            fail(fmt::format("point {} is written on a line longer than {} characters", rows, kLongestLine));
        // It splits a line at blanks, tabs and line ends only: a point with a vertical tab or
        // form feed between its values was read from fewer values and completed with whatever
        // the memory held.
        if (line.find_first_of("\v\f") != std::string::npos)
            fail(fmt::format("point {} holds a vertical tab or form feed", rows));
        words(line, w);
        if (w.size() < layout.values) continue;
        // A row's values are read by their place: one value too many, written anywhere in the
        // row, put every value after it in the next field.
        if (w.size() > layout.values)
            fail(fmt::format("line {} holds {} values; a point of its FIELDS and COUNT has {}", lineNumber, w.size(),
                             layout.values));
        for (size_t i = 0; i < layout.values; ++i)
            if (!parseNumber(w[i], values[i])) fail(fmt::format("point {} holds \"{}\", not a number", rows, w[i]));
        if (cloud) {
            makeRoom(*cloud, layout, rows + 1);
            for (size_t k = 0; k < 6; ++k)
                if (layout.kept[k] >= 0) keepPcdValue(*cloud, k, rows, values[size_t(layout.kept[k])]);
            if (layout.colour >= 0) (*cloud)[2][size_t(rows)] = pcdColour(w[size_t(layout.colour)], layout.colourType);
        }
        ++rows;
    }
    if (rows < layout.points)
        fail(fmt::format("the header announces {} points, but the file holds {}", layout.points, rows));
    // Open3D stops after the points the header announces: a count damaged from 1000 to 100
    // lost the other 900 without a word.
    while (nextLine(in, line))
        if (!words(line).empty())
            fail(fmt::format("the file holds more than the {} points its header announces", layout.points));
}

// Points of fixed size read many at a time; little-endian, as PCL and Open3D write them.
void keepBinaryPcdPoints(std::istream& in, const PcdLayout& layout, std::array<std::vector<Eigen::Vector3d>, 3>& cloud,
                         const std::function<void(const std::string&)>& fail, const std::string& path) {
    allocateForFile("PCD", path, double(layout.points) * sizeof(Eigen::Vector3d) * roomPerPoint(layout),
                    fmt::format("its {} points", layout.points), [&] { makeRoom(cloud, layout, layout.points); });
    const size_t pointBytes = size_t(layout.pointBytes);
    const size_t perRead = std::max<size_t>(1, (size_t(1) << 20) / pointBytes);
    std::vector<unsigned char> points(perRead * pointBytes);
    for (int64_t first = 0; first < layout.points; first += int64_t(perRead)) {
        const size_t count = size_t(std::min<int64_t>(int64_t(perRead), layout.points - first));
        if (!in.read(reinterpret_cast<char*>(points.data()), std::streamsize(count * pointBytes)))
            fail("the file ends early");
        for (size_t k = 0; k < 6; ++k) {
            if (layout.kept[k] < 0) continue;
            const unsigned char* at = points.data() + layout.kept[k];
            for (size_t p = 0; p < count; ++p, at += pointBytes)
                keepPcdValue(cloud, k, first + int64_t(p),
                             decode(at, layout.doubles[k] ? PlyType::Float64 : PlyType::Float32, false));
        }
        if (layout.colour >= 0)
            for (size_t p = 0; p < count; ++p)
                cloud[2][size_t(first) + p] = pcdColour(points.data() + p * pointBytes + layout.colour);
    }
}

// LZF data as PCL writes it: false unless it decompresses to exactly `size` bytes.
bool lzfDecompress(const unsigned char* in, size_t inSize, std::vector<unsigned char>& out, size_t size) {
    out.resize(size);
    size_t i = 0, o = 0;
    while (i < inSize) {
        const unsigned ctrl = in[i++];
        if (ctrl < 32) {  // a run of ctrl + 1 literal bytes
            const size_t length = ctrl + 1;
            if (i + length > inSize || o + length > size) return false;
            std::memcpy(out.data() + o, in + i, length);
            i += length, o += length;
            continue;
        }
        size_t length = ctrl >> 5;  // a copy of earlier output, which may overlap its target
        if (length == 7) {
            if (i >= inSize) return false;
            length += in[i++];
        }
        length += 2;
        if (i >= inSize) return false;
        const size_t back = ((ctrl & 0x1f) << 8) + in[i++] + 1;
        if (back > o || o + length > size) return false;
        for (size_t k = 0; k < length; ++k, ++o) out[o] = out[o - back];
    }
    return o == size;
}

// Compressed points hold each field for every point before the next field.
bool keepCompressedPcdPoints(std::istream& in, const PcdLayout& layout, uint32_t compressedSize,
                             uint32_t uncompressedSize, std::array<std::vector<Eigen::Vector3d>, 3>& cloud,
                             const std::string& path) {
    std::vector<unsigned char> compressed, fields;
    allocateForFile("PCD", path, double(compressedSize) + double(uncompressedSize),
                    fmt::format("its {} points, compressed and not", layout.points), [&] {
                        compressed.resize(compressedSize);
                        fields.reserve(uncompressedSize);
                    });
    if (!in.read(reinterpret_cast<char*>(compressed.data()), std::streamsize(compressed.size())) ||
        !lzfDecompress(compressed.data(), compressed.size(), fields, uncompressedSize))
        return false;
    allocateForFile("PCD", path, double(layout.points) * sizeof(Eigen::Vector3d) * roomPerPoint(layout),
                    fmt::format("its {} points", layout.points), [&] { makeRoom(cloud, layout, layout.points); });
    const auto points = size_t(layout.points);
    for (size_t k = 0; k < 6; ++k) {
        if (layout.kept[k] < 0) continue;
        const size_t size = layout.doubles[k] ? 8 : 4;
        const unsigned char* at = fields.data() + size_t(layout.kept[k]) * points;
        for (size_t p = 0; p < points; ++p, at += size)
            keepPcdValue(cloud, k, int64_t(p), decode(at, size == 8 ? PlyType::Float64 : PlyType::Float32, false));
    }
    if (layout.colour >= 0)
        for (size_t p = 0; p < points; ++p) cloud[2][p] = pcdColour(fields.data() + size_t(layout.colour) * points + 4 * p);
    return true;
}

// With `cloud`, the points and normals of an ASCII or binary file go there as the file is
// checked, when Open3D reads them as they are written (`kept` is set then).
PcdLayout readPcdLayout(const std::string& path, std::array<std::vector<Eigen::Vector3d>, 3>* cloud = nullptr) {
    const uint64_t size = fileSize(path);
    BufferedFile file(path);
    std::ifstream& in = file.stream();
    auto fail = [&](const std::string& reason) { invalid("PCD", path, reason); };
    std::vector<std::string> names, types;
    std::vector<int64_t> sizes, counts;
    bool countsSeen = false;
    int64_t width = -1, height = -1, points = -1;
    PcdLayout layout;
    std::string line;
    while (layout.data.empty()) {
        if (!nextLine(in, line)) fail("the header has no DATA line");
        ++layout.headerLines;
        if (uint64_t(in.tellg()) > (1u << 20)) fail("the header is too long");
        const auto w = words(line);
        if (w.empty() || w[0][0] == '#') continue;
        std::vector<int64_t> numbers;
        for (size_t i = 1; i < w.size() && w[0] != "FIELDS" && w[0] != "TYPE" && w[0] != "DATA" && w[0] != "VERSION";
             ++i) {
            double number = 0;
            if (!parseNumber(w[i], number) || !(std::abs(number) < 1e15))
                fail(fmt::format("invalid header line \"{}\"", line));
            numbers.push_back(int64_t(number));
        }
        if (w[0] == "FIELDS") names.assign(w.begin() + 1, w.end());
        else if (w[0] == "TYPE") types.assign(w.begin() + 1, w.end());
        else if (w[0] == "SIZE") sizes = numbers;
        else if (w[0] == "COUNT") counts = numbers, countsSeen = true;
        else if (w[0] == "WIDTH" && numbers.size() == 1) width = numbers[0];
        else if (w[0] == "HEIGHT" && numbers.size() == 1) height = numbers[0];
        else if (w[0] == "POINTS" && numbers.size() == 1) points = numbers[0];
        else if (w[0] == "DATA") layout.data = w.size() > 1 ? std::string(w[1]) : std::string("?");
    }
    layout.headerBytes = uint64_t(in.tellg());
    const size_t n = names.size();
    if (n == 0) fail("the header names no FIELDS");
    if (!countsSeen) counts.assign(n, 1);
    for (const auto& [keyword, found] : {std::pair<const char*, size_t>{"SIZE", sizes.size()},
                                         {"TYPE", types.size()}, {"COUNT", counts.size()}})
        if (found != n) fail(fmt::format("{} FIELDS, but {} {}", n, found, keyword));
    std::vector<PcdField> fields(n);
    for (size_t i = 0; i < n; ++i) {
        if (types[i].size() != 1) fail(fmt::format("invalid TYPE {} of {}", types[i], names[i]));
        fields[i] = {names[i], sizes[i], types[i][0], counts[i]};
    }
    const std::string problem = pcdFieldsProblem(fields);
    if (!problem.empty()) fail(problem);
    for (const PcdField& field : fields) {
        layout.pointBytes += uint64_t(field.size * field.count);
        layout.values += uint64_t(field.count);
    }
    if (width < 0 || height < 0) fail("WIDTH or HEIGHT is missing or negative");
    if (double(width) * double(height) > 1e15) fail(fmt::format("WIDTH {} x HEIGHT {} is too large", width, height));
    if (points < 0) points = width * height;
    if (points != width * height) fail(fmt::format("WIDTH {} x HEIGHT {} is not POINTS {}", width, height, points));
    layout.points = points;
    layout.width = width;
    layout.height = height;
    if (cloud && points > 0 && (layout.data == "ascii" || layout.data == "binary" || layout.data == "binary_compressed")) {
        findKeptPcdFields(fields, layout);
    }
    std::array<std::vector<Eigen::Vector3d>, 3>* kept = layout.kept.empty() ? nullptr : cloud;
    const double body = double(size) - double(layout.headerBytes);
    const auto tooMany = [&] { fail(fmt::format("the header announces {} points, more than the file holds", points)); };
    if (layout.data == "ascii") {
        checkPcdRows(in, layout, fail, kept);
    } else if (layout.data == "binary") {
        if (double(points) * double(layout.pointBytes) > body) tooMany();
        const double extra = body - double(points) * double(layout.pointBytes);
        if (extra > 0)
            fail(fmt::format("the file holds {} byte{} more than its header announces", extra, extra == 1 ? "" : "s"));
        if (kept) keepBinaryPcdPoints(in, layout, *kept, fail, path);
    } else if (layout.data == "binary_compressed") {
        uint32_t compressed = 0, uncompressed = 0;
        if (!in.read(reinterpret_cast<char*>(&compressed), 4) || !in.read(reinterpret_cast<char*>(&uncompressed), 4))
            fail("the file ends early");
        if (double(compressed) > body - 8 || double(uncompressed) != double(points) * double(layout.pointBytes) ||
            double(uncompressed) > 256.0 * double(compressed) + 4096.0)
            tooMany();
        // Open3D is left to report a file that does not decompress.
        if (kept && !keepCompressedPcdPoints(in, layout, compressed, uncompressed, *kept, path)) layout.kept.clear();
    } else {
        fail(fmt::format("unknown DATA {}", layout.data));
    }
    return layout;
}

// ---- STL -----------------------------------------------------------------------------

uint32_t stlTriangles(const std::string& path) {
    const uint64_t size = fileSize(path);
    std::ifstream in(path, std::ios::binary);
    char header[84];
    if (!in || !in.read(header, 84)) invalid("STL", path, "the file ends early");
    uint32_t triangles = 0;
    std::memcpy(&triangles, header + 80, 4);
    if (84 + 50 * uint64_t(triangles) > size)
        invalid("STL", path, fmt::format("the header announces {} triangles, more than the file holds", triangles));
    return triangles;
}

// A binary STL file holds exactly the triangles its header announces, each with finite
// vertex coordinates: Open3D gave up on a file with more bytes and gave no reason, and it
// merges equal vertices through comparisons that a NaN upsets, so that a triangle with a NaN
// coordinate lost it and came back with one vertex twice. With `corners`, the corners of the
// triangles are kept, unless a triangle has a colour (bit 15 of its attribute), which Open3D
// reads into vertex colours.
int64_t binaryStlTriangles(const std::string& path, std::vector<StlMesh::Corner>* corners = nullptr) {
    const uint64_t triangles = stlTriangles(path);
    const uint64_t extra = fileSize(path) - (84 + 50 * triangles);
    if (extra > 0)
        invalid("STL", path,
                fmt::format("the file holds {} byte{} more than its header announces", extra, extra == 1 ? "" : "s"));
    if (triangles == 0) invalid("STL", path, "it holds no triangles");
    // Vertices are numbered in 32 bits.
    if (3 * triangles > uint64_t(std::numeric_limits<int32_t>::max())) corners = nullptr;
    std::ifstream in(path, std::ios::binary);
    in.seekg(84);
    if (corners)
        allocateForFile("STL", path, 3.0 * double(triangles) * sizeof(StlMesh::Corner),
                        fmt::format("its {} triangles", triangles), [&] { corners->reserve(3 * triangles); });
    bool coloured = false;
    constexpr uint64_t kRecords = 1 << 14;
    std::vector<char> block(50 * kRecords);
    for (uint64_t first = 0; first < triangles; first += kRecords) {
        const uint64_t count = std::min(kRecords, triangles - first);
        if (!in.read(block.data(), std::streamsize(50 * count))) invalid("STL", path, "the file ends early");
        for (uint64_t r = 0; r < count; ++r) {
            const char* record = block.data() + 50 * r;
            float values[12];
            std::memcpy(values, record, sizeof values);
            for (int k = 3; k < 12; ++k)
                if (!std::isfinite(values[k]))
                    invalid("STL", path,
                            fmt::format("triangle {} has the coordinate {}; only finite numbers can be read",
                                        first + r, values[k]));
            coloured |= (static_cast<unsigned char>(record[49]) & 0x80) != 0;
            if (!corners || coloured) continue;
            for (int k = 0; k < 3; ++k) {
                StlMesh::Corner& c = corners->emplace_back();
                std::memcpy(c.position, values + 3 + 3 * k, sizeof c.position);
                std::memcpy(c.normal, values, sizeof c.normal);
            }
        }
    }
    if (corners && coloured) corners->clear();
    return int64_t(triangles);
}

// An ASCII STL file starts with "solid". A binary one may too (its header is free text), but
// then it holds the triangles its header announces; read as that count, the text of an ASCII
// file announces more than 150 million.
bool isAsciiStl(const std::string& path) {
    const uint64_t size = fileSize(path);
    std::ifstream in(path, std::ios::binary);
    char header[84] = {};
    in.read(header, sizeof header);
    std::string_view text(header, size_t(in.gcount()));
    // Text editors on Windows may start the file with a UTF-8 byte order mark.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    const auto start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos || text.substr(start, 5) != "solid") return false;
    if (text.size() < sizeof header) return true;
    uint32_t triangles = 0;
    std::memcpy(&triangles, header + 80, 4);
    return 84 + 50 * uint64_t(triangles) > size;
}

// The facets of an ASCII STL file, each of three vertices with three coordinates; the file
// must end with its endsolid line.
int64_t asciiStlTriangles(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    int64_t facets = 0, vertices = 0, verticesOfFacet = 0, lineNumber = 0;
    bool ended = false;
    // Lines end with "\n", "\r\n" or, from old Mac tools, "\r" alone.
    std::string rest;
    bool pending = false;
    const auto next = [&]() {
        if (pending) {
            line = std::move(rest);
            pending = false;
        } else if (!nextLine(in, line)) {
            return false;
        }
        if (const size_t end = line.find('\r'); end != std::string::npos) {
            rest = line.substr(end + 1);
            pending = true;
            line.resize(end);
        }
        return true;
    };
    while (next()) {
        ++lineNumber;
        const auto w = words(line);
        if (w.empty()) continue;
        if (w[0] == "solid") ended = false;
        if (w[0] == "endsolid") ended = true;
        if (w[0] == "facet") {
            // A normal of more or fewer numbers than three is damaged: which of its numbers were
            // written as they are cannot be told.
            double normal = 0;
            if (w.size() != 5 || w[1] != "normal" || !parseNumber(w[2], normal) || !parseNumber(w[3], normal) ||
                !parseNumber(w[4], normal))
                invalid("STL", path, fmt::format("line {} is not a facet normal of three numbers", lineNumber));
            ++facets, verticesOfFacet = 0;
        }
        // Open3D reads three vertices per facet, whatever the file holds.
        if (w[0] == "endfacet" && verticesOfFacet != 3)
            invalid("STL", path, fmt::format("facet {} has {} vertices, not three", facets - 1, verticesOfFacet));
        if (w[0] != "vertex") continue;
        double xyz[3];
        if (w.size() != 4 || !parseNumber(w[1], xyz[0]) || !parseNumber(w[2], xyz[1]) || !parseNumber(w[3], xyz[2]))
            invalid("STL", path, fmt::format("line {} is not a vertex of three coordinates", lineNumber));
        for (size_t k = 1; k < 4; ++k)
            if (!std::isfinite(xyz[k - 1]))
                invalid("STL", path,
                        fmt::format("line {} has the coordinate {}; only finite numbers can be read", lineNumber,
                                    w[k]));
        ++vertices;
        ++verticesOfFacet;
    }
    if (!ended) invalid("STL", path, "the file ends before its endsolid line (it is cut short)");
    // As a binary file without triangles, which Open3D refuses.
    if (facets == 0) invalid("STL", path, "it holds no facets");
    if (vertices != 3 * facets)
        invalid("STL", path, fmt::format("its {} facets have {} vertices, not three each", facets, vertices));
    return facets;
}

// The corners of an ASCII STL file of one solid, laid out as "facet normal", "outer loop",
// three "vertex" lines, "endloop" and "endfacet", with numbers as Open3D reads them; false for
// any other file (Open3D reads a second solid as a mesh of its own, skips words it does not
// know, and reads other spellings of numbers its own way), which is left to Open3D.
bool asciiStlCorners(const std::string& path, std::vector<StlMesh::Corner>& corners) {
    static constexpr std::array<std::string_view, 9> kKeywords = {
        "solid", "endsolid", "facet", "normal", "outer", "loop", "vertex", "endloop", "endfacet"};
    const auto keyword = [](std::string_view word) {
        return std::find(kKeywords.begin(), kKeywords.end(), word) != kKeywords.end();
    };
    BufferedFile file(path);
    WordReader reader(file.stream());
    std::string_view word;
    const auto expect = [&](std::string_view wanted) { return reader.next(word) && word == wanted; };
    const auto numbers = [&](float* values) {
        for (int k = 0; k < 3; ++k) {
            if (!reader.next(word)) return false;
            const std::optional<float> value = StlMesh::parseNumber(word);
            if (!value) return false;
            values[k] = *value;
        }
        return true;
    };
    if (!expect("solid")) return false;
    // The name, of words that are no keywords.
    while (reader.next(word) && !keyword(word)) {
    }
    while (word == "facet") {
        StlMesh::Corner facet{};
        if (!expect("normal") || !numbers(facet.normal) || !expect("outer") || !expect("loop")) return false;
        for (int k = 0; k < 3; ++k) {
            if (!expect("vertex")) return false;
            StlMesh::Corner& c = corners.emplace_back(facet);
            if (!numbers(c.position)) return false;
        }
        if (!expect("endloop") || !expect("endfacet") || !reader.next(word)) return false;
    }
    if (word != "endsolid") return false;
    while (reader.next(word))
        if (keyword(word)) return false;
    return !reader.sawPageBlank();
}

// ---- XYZ -----------------------------------------------------------------------------

// Open3D reads a line that begins with three numbers as a point and skips every other line:
// a line cut short or damaged was lost without a word. A line that begins with a number must
// begin with three; lines of text (a header of column names, before the first point also one
// that begins with a digit) and a line of one integer before the first point (the point count
// some tools write) are still skipped. A PTS file of several scans opens each with its count:
// such a line after the first point must announce exactly the points that follow it, so that
// a point cut to its first number is still refused.
// The points read, as Open3D reads them (its first three numbers), go to `points` when given.
int64_t xyzPoints(const std::string& path, std::vector<Eigen::Vector3d>* points = nullptr) {
    BufferedFile file(path);
    std::ifstream& in = file.stream();
    std::string line;
    int64_t count = 0, lineNumber = 0;
    int64_t scanLine = 0, scanAnnounced = 0, scanPoints = 0;
    size_t columns = 0, columnsLine = 0;  // of the first point
    const auto checkScan = [&] {
        if (scanLine > 0 && scanPoints != scanAnnounced)
            invalid("XYZ", path,
                    fmt::format("line {} holds 1 number; a point has three, and as the count of the scan after it "
                                "it announces {} points where {} follow",
                                scanLine, scanAnnounced, scanPoints));
    };
    std::vector<std::string_view> w;
    while (nextLine(in, line)) {
        ++lineNumber;
        words(line, w);
        double value = 0;
        int64_t announced = 0;
        if (w.empty() || !(parseNumber(w[0], value) || std::isdigit(static_cast<unsigned char>(w[0][0])) ||
                           std::string_view("+-.").find(w[0][0]) != std::string_view::npos))
            continue;
        // Before the first point, a header line may begin with a digit or a sign and still be
        // text ("3D scan of ...", "-----"); numbers joined by commas are no text.
        bool letter = false, digit = false;
        for (const char c : w[0]) {
            letter = letter || std::isalpha(static_cast<unsigned char>(c));
            digit = digit || std::isdigit(static_cast<unsigned char>(c));
        }
        if (count == 0 && !parseNumber(w[0], value) && (letter || !digit)) continue;
        if (w.size() == 1 && parseInteger(w[0], announced)) {
            if (count == 0) continue;
            checkScan();
            scanLine = lineNumber, scanAnnounced = announced, scanPoints = 0;
            continue;
        }
        Eigen::Vector3d point;
        for (size_t k = 0; k < 3; ++k) {
            if (k >= w.size())
                invalid("XYZ", path, fmt::format("line {} holds {} number{}; a point has three", lineNumber, k,
                                                 k == 1 ? "" : "s"));
            if (!parseNumber(w[k], value))
                invalid("XYZ", path, fmt::format("line {} holds \"{}\", not a number", lineNumber, shown(w[k])));
            point[Eigen::Index(k)] = value;
        }
        // Only the first three numbers are read, but the columns after them (a normal, a colour,
        // an intensity) are alike in every point: a point with a number more or less than the
        // others has one of its own moved, its z perhaps.
        if (count == 0) columns = w.size(), columnsLine = size_t(lineNumber);
        if (w.size() != columns)
            invalid("XYZ", path,
                    fmt::format("line {} holds {} values; the point on line {} holds {}", lineNumber, w.size(),
                                columnsLine, columns));
        if (points) points->push_back(point);
        ++count;
        ++scanPoints;
    }
    checkScan();
    return count;
}

// ---- OBJ -----------------------------------------------------------------------------

std::string restOfLine(const std::string& line, std::string_view keyword) {
    std::string rest = line.substr(line.find(keyword) + keyword.size());
    const auto first = rest.find_first_not_of(" \t");
    const auto last = rest.find_last_not_of(" \t");
    return first == std::string::npos ? std::string() : rest.substr(first, last - first + 1);
}

constexpr uint64_t kMaxMaterialBytes = uint64_t(64) << 20;
constexpr uint64_t kMaxTextureBytes = uint64_t(1) << 30;

// The bytes of a file that another file names, when it is a regular file of at most `limit`
// bytes; otherwise nothing, and `problem` says why. A FIFO would block the reader until a
// writer comes, a device like /dev/zero never ends: what the file is is checked before it
// is opened, and again on what was opened (without waiting) in case it was replaced.
std::optional<std::string> readNamedFile(const fs::path& file, uint64_t limit, std::string& problem) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) {
        problem = std::strerror(errno);
        return std::nullopt;
    }
    const int fd = S_ISREG(info.st_mode) ? ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    if (fd < 0 && S_ISREG(info.st_mode)) {
        problem = std::strerror(errno);
        return std::nullopt;
    }
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } closer{fd};
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        problem = "it is not a regular file";
        return std::nullopt;
    }
    if (uint64_t(info.st_size) > limit) {
        problem = fmt::format("it is larger than {} MB", limit >> 20);
        return std::nullopt;
    }
    std::string bytes(size_t(info.st_size), '\0');
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n == 0) break;
        if (n > 0) {
            done += size_t(n);
        } else if (errno != EINTR) {
            problem = std::strerror(errno);
            return std::nullopt;
        }
    }
    bytes.resize(done);
    return bytes;
}

// A file the OBJ names but that cannot be read costs its material, not the geometry.
void skipNamedFile(const std::string& objPath, const std::string& named, const std::string& reason) {
    Log::log(Log::Warning, "DataIO", fmt::format("{}: skipped the file {} it names: {}", objPath, named, reason));
}

// The texture of `material` in the material libraries (the first one with a texture when
// `material` is empty or names none); empty when there is none or it cannot be read.
cv::Mat textureOf(const std::string& objPath, const std::vector<std::string>& libraries, const std::string& material) {
    const fs::path folder = fs::path(objPath).parent_path();
    std::string first, chosen;
    for (const std::string& library : libraries) {
        std::string problem;
        const std::optional<std::string> text = readNamedFile(folder / library, kMaxMaterialBytes, problem);
        if (!text) {
            skipNamedFile(objPath, library, problem);
            continue;
        }
        std::istringstream in(*text);
        std::string line, current;
        std::vector<std::string_view> w;
        while (chosen.empty() && nextContentLine(in, w, line)) {
            if (w[0] == "newmtl") current = restOfLine(line, "newmtl");
            if (w[0] != "map_Kd" || w.size() < 2) continue;
            // The texture is the line's last word, after options such as "-s 1 1 1"; a name
            // with blanks, as Blender writes it, is the whole rest of the line.
            std::string texture = restOfLine(line, "map_Kd");
            std::error_code ec;
            if (!fs::exists(folder / texture, ec)) texture = std::string(w.back());
            if (current == material) chosen = texture;
            if (first.empty()) first = texture;
        }
        if (!chosen.empty()) break;
    }
    const std::string name = chosen.empty() ? first : chosen;
    if (name.empty()) return {};
    std::string problem;
    const std::optional<std::string> bytes = readNamedFile(folder / name, kMaxTextureBytes, problem);
    if (!bytes) {
        skipNamedFile(objPath, name, problem);
        return {};
    }
    // A damaged texture is looked at as a damaged image file is: libpng printed its complaint
    // to stderr, and libjpeg filled the rows a cut-short JPEG file lost with grey.
    std::vector<unsigned char> decodable;
    cv::Mat texture;
    if (const std::string damage =
            ImageReaders::readChecked((folder / name).string(), DataIO::extensionOf(name), &decodable, &texture);
        !damage.empty()) {
        skipNamedFile(objPath, name, damage);
        return {};
    }
    try {
        if (!decodable.empty())
            texture = cv::imdecode(decodable, cv::IMREAD_UNCHANGED);
        else if (texture.empty() && !bytes->empty())
            texture = cv::imdecode(cv::Mat(1, int(bytes->size()), CV_8U, const_cast<char*>(bytes->data())),
                                   cv::IMREAD_UNCHANGED);
    } catch (const cv::Exception&) {
        texture = cv::Mat();
    }
    if (texture.empty()) skipNamedFile(objPath, name, "it is not an image that can be read");
    return texture;
}

}  // namespace

Counts checkBeforeReading(const std::string& path, const std::string& extension) {
    if (extension == "ply") {
        PlyWalker walker(path);
        Counts counts = walker.walk(true);
        if (walker.ascii()) warnIfCutShort(path);
        return counts;
    }
    if (extension == "off") {
        Counts counts = checkOffFile(path, true);
        warnIfCutShort(path);
        return counts;
    }
    if (extension == "pcd") {
        std::array<std::vector<Eigen::Vector3d>, 3> cloud;
        const PcdLayout layout = readPcdLayout(path, &cloud);
        // One row is PCL's mark of an unordered cloud.
        Counts counts = layout.height > 1 ? Counts::of(layout.points, 0, layout.width, layout.height)
                                          : Counts::of(layout.points, 0);
        if (!layout.kept.empty()) {  // read whole while it was checked
            counts.cloud = true;
            counts.positions = std::move(cloud[0]);
            counts.normals = std::move(cloud[1]);
            counts.colors = std::move(cloud[2]);
        }
        return counts;
    }
    if (extension == "stl") {
        std::vector<StlMesh::Corner> corners;
        const bool ascii = isAsciiStl(path);
        Counts counts = Counts::of(0, ascii ? asciiStlTriangles(path) : binaryStlTriangles(path, &corners));
        if (ascii && !asciiStlCorners(path, corners)) corners.clear();
        if (std::optional<StlMesh::Joined> joined = StlMesh::join(corners)) {  // read whole
            counts.mesh = true;
            counts.vertices = int64_t(joined->positions.size());
            counts.positions = std::move(joined->positions);
            counts.normals = std::move(joined->normals);
            counts.triangles = std::move(joined->triangles);
        }
        return counts;
    }
    if (extension == "xyz") {
        Counts counts;
        counts.vertices = xyzPoints(path, &counts.positions);
        if (counts.vertices > 0) warnIfCutShort(path);
        // Read whole while it was checked; Open3D names a file without points.
        counts.cloud = counts.vertices > 0;
        return counts;
    }
    return {};
}

std::unique_ptr<Mesh> readObj(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw IOError(fmt::format("Could not read mesh file {}", path));
    std::vector<Eigen::Vector3d> positions, colors, normals;
    std::vector<Eigen::Vector2d> texcoords;
    std::vector<Eigen::Vector3i> faces;
    std::vector<Eigen::Vector2d> uvs;
    std::vector<int64_t> normalOfVertex;
    std::vector<std::string> libraries;
    std::string material;
    bool allColored = true, allTextured = true;
    std::string line;
    std::vector<std::string_view> w;
    int64_t lineNumber = 0;
    auto fail = [&](const std::string& reason) { invalid("OBJ", path, fmt::format("line {}: {}", lineNumber, reason)); };
    auto numbers = [&](size_t least, size_t most) {
        if (w.size() < least + 1) fail(fmt::format("\"{}\" needs {} numbers", w[0], least));
        if (w.size() > most + 1)
            fail(fmt::format("\"{}\" holds {} numbers; it has at most {}", w[0], w.size() - 1, most));
        std::vector<double> values;
        for (size_t i = 1; i < std::min(w.size(), most + 1); ++i) {
            double value = 0;
            if (!parseNumber(w[i], value)) fail(fmt::format("\"{}\" is not a number", w[i]));
            values.push_back(value);
        }
        return values;
    };
    // An index as written (1-based, or negative from the end) into `count` defined items.
    auto resolve = [&](std::string_view text, size_t count, const char* what) -> int64_t {
        int64_t index = 0;
        if (!parseInteger(text, index) || index == 0) fail(fmt::format("invalid {} index \"{}\"", what, text));
        const int64_t resolved = index > 0 ? index - 1 : int64_t(count) + index;
        if (resolved < 0 || resolved >= int64_t(count))
            fail(fmt::format("refers to {} {}, but {} are defined", what, index, count));
        return resolved;
    };
    while (true) {
        ++lineNumber;
        if (!nextLine(in, line)) break;
        const size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        w = words(line);
        if (w.empty()) continue;
        if (w[0] == "v") {
            // x y z, x y z w, x y z r g b or x y z w r g b: a fifth number is one too many
            // for any of them.
            const std::vector<double> v = numbers(3, 7);
            if (v.size() == 5) fail("\"v\" holds 5 numbers; it has 3, 4 (with w), 6 (with a colour) or 7");
            positions.emplace_back(v[0], v[1], v[2]);
            if (v.size() >= 6)
                colors.emplace_back(v[v.size() - 3], v[v.size() - 2], v[v.size() - 1]);
            else
                allColored = false;
        } else if (w[0] == "vt") {
            const std::vector<double> t = numbers(1, 3);  // u, v and w, of which v and w are optional
            texcoords.emplace_back(t[0], t.size() > 1 ? t[1] : 0.0);
        } else if (w[0] == "vn") {
            const std::vector<double> n = numbers(3, 3);
            normals.emplace_back(n[0], n[1], n[2]);
        } else if (w[0] == "f") {
            if (w.size() < 4) fail(fmt::format("a face has {} vertices; a face needs at least 3", w.size() - 1));
            struct Corner {
                int64_t vertex, texcoord = -1, normal = -1;
            };
            std::vector<Corner> corners;
            for (size_t i = 1; i < w.size(); ++i) {
                const std::string_view corner = w[i];
                const size_t slash = corner.find('/');
                Corner c{resolve(corner.substr(0, slash), positions.size(), "vertex")};
                if (slash != std::string_view::npos) {
                    const std::string_view rest = corner.substr(slash + 1);
                    const size_t second = rest.find('/');
                    const std::string_view texcoord = rest.substr(0, second);
                    if (!texcoord.empty()) c.texcoord = resolve(texcoord, texcoords.size(), "texture coordinate");
                    if (second != std::string_view::npos)
                        c.normal = resolve(rest.substr(second + 1), normals.size(), "normal");
                }
                corners.push_back(c);
            }
            // Fan triangulation: exact for the convex polygons OBJ writers produce.
            for (size_t k = 1; k + 1 < corners.size(); ++k) {
                const Corner triangle[3] = {corners[0], corners[k], corners[k + 1]};
                faces.emplace_back(int(triangle[0].vertex), int(triangle[1].vertex), int(triangle[2].vertex));
                for (const Corner& c : triangle) {
                    if (c.texcoord >= 0)
                        uvs.push_back(texcoords[size_t(c.texcoord)]);
                    else
                        allTextured = false;
                    if (c.normal >= 0) {
                        if (normalOfVertex.size() <= size_t(c.vertex)) normalOfVertex.resize(positions.size(), -1);
                        normalOfVertex[size_t(c.vertex)] = c.normal;
                    }
                }
            }
        } else if (w[0] == "mtllib") {
            // One line may name several libraries; a name with blanks, as Blender writes it,
            // is the whole rest of the line.
            const std::string named = restOfLine(line, "mtllib");
            std::error_code ec;
            if (fs::exists(fs::path(path).parent_path() / named, ec))
                libraries.push_back(named);
            else
                for (size_t k = 1; k < w.size(); ++k) libraries.emplace_back(w[k]);
        } else if (w[0] == "usemtl" && material.empty()) {
            material = restOfLine(line, "usemtl");
        }
        if (positions.size() > size_t(std::numeric_limits<int>::max())) fail("too many vertices");
    }
    if (positions.empty()) throw IOError(fmt::format("No geometry could be read from {}", path));
    warnIfCutShort(path);

    auto mesh = std::make_unique<Mesh>(std::move(positions), std::move(faces), fs::path(path).stem().string());
    if (allColored) mesh->setVertexColors(std::move(colors));
    normalOfVertex.resize(mesh->vertices().size(), -1);
    if (std::none_of(normalOfVertex.begin(), normalOfVertex.end(), [](int64_t n) { return n < 0; })) {
        std::vector<Eigen::Vector3d> vertexNormals;
        for (int64_t n : normalOfVertex) vertexNormals.push_back(normals[size_t(n)]);
        mesh->setVertexNormals(std::move(vertexNormals));
    }
    if (allTextured && !uvs.empty()) {
        mesh->setTriangleUVs(std::move(uvs));
        cv::Mat texture = textureOf(path, libraries, material);
        if (!texture.empty() && texture.depth() == CV_8U && texture.channels() != 2) {
            // Image rows run downwards, texture coordinates upwards.
            cv::flip(texture, texture, 0);
            if (texture.channels() == 3) cv::cvtColor(texture, texture, cv::COLOR_BGR2RGB);
            if (texture.channels() == 4) cv::cvtColor(texture, texture, cv::COLOR_BGRA2RGBA);
            mesh->setTexture(texture);
        }
    }
    return mesh;
}

namespace {

// A file a library has just written, whole, to be corrected in memory and written again.
std::string writtenFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("the written file cannot be read back");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void rewriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), std::streamsize(content.size()));
    out.close();
    if (!out) throw std::runtime_error("the written file could not be rewritten; is the disk full?");
}

// `content` with each line (without its line break) replaced by what `replace` makes of it.
template <class Replace>
std::string replacedLines(const std::string& content, Replace replace) {
    std::string out;
    out.reserve(content.size() * 2);
    for (size_t start = 0; start < content.size();) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos) end = content.size();
        out += replace(std::string_view(content.data() + start, end - start));
        if (end < content.size()) out += '\n';
        start = end + 1;
    }
    return out;
}

}  // namespace

void writeFullPrecision(const std::string& path, const std::string& extension, const Mesh& mesh) {
    const std::string content = writtenFile(path);
    const std::vector<Eigen::Vector3d>& vertices = mesh.vertices();
    const std::vector<Eigen::Vector3d>& normals = mesh.vertexNormals();
    const bool withNormals = normals.size() == vertices.size();
    // Replaces the three numbers after the first `skip` words of a line.
    auto rewrite = [](std::string_view line, size_t skip, const Eigen::Vector3d& value) {
        const std::vector<std::string_view> w = words(line);
        if (w.size() < skip + 3)
            throw std::runtime_error(
                "the written file is incomplete (a vertex line is cut short); is the disk full?");
        std::string result;
        for (size_t i = 0; i < w.size(); ++i) {
            if (i) result += ' ';
            if (i >= skip && i < skip + 3) result += fmt::format("{}", value[Eigen::Index(i - skip)]);
            else result += w[i];
        }
        return result;
    };
    size_t vertex = 0, normal = 0;
    size_t line = 0;  // OFF: content lines seen (keyword, counts, then the vertices)
    bool offNormals = false;
    const std::string out = replacedLines(content, [&](std::string_view text) {
        std::string replaced(text);
        const std::vector<std::string_view> w = words(text);
        if (extension == "obj" && !w.empty()) {
            if (w[0] == "v" && vertex < vertices.size()) replaced = rewrite(text, 1, vertices[vertex++]);
            else if (w[0] == "vn" && withNormals && normal < normals.size()) replaced = rewrite(text, 1, normals[normal++]);
        } else if (extension == "off" && !w.empty() && w[0][0] != '#') {
            if (line == 0) offNormals = w[0].find('N') != std::string_view::npos;
            if (line >= 2 && vertex < vertices.size()) {
                replaced = rewrite(text, 0, vertices[vertex]);
                if (offNormals && withNormals) replaced = rewrite(replaced, 3, normals[vertex]);
                ++vertex;
            }
            ++line;
        }
        return replaced;
    });
    if (vertex != vertices.size())
        throw std::runtime_error("the written file is incomplete (it does not hold every vertex); is the disk full?");
    rewriteFile(path, out);
}

void writeXyz(const std::string& path, const std::vector<Eigen::Vector3d>& points) {
    DataIO::FileWriter file(path);
    fmt::memory_buffer text;
    char word[64];
    for (const Eigen::Vector3d& point : points) {
        for (Eigen::Index i = 0; i < 3; ++i) {
            if (i) text.push_back(' ');
            // Numbers that are not finite as Open3D's writer wrote them, which readers know.
            if (std::isfinite(point[i])) {
                fmt::format_to(std::back_inserter(text), "{}", point[i]);
            } else {
                const int length = std::snprintf(word, sizeof(word), "%.10f", point[i]);
                text.append(word, word + length);
            }
        }
        text.push_back('\n');
        if (text.size() >= (size_t(1) << 20)) {
            file.write(text.data(), text.size());
            text.clear();
        }
    }
    file.write(text.data(), text.size());
    file.close();
}

void setPcdGrid(const std::string& path, int width, int height) {
    std::string content = writtenFile(path);
    const size_t data = content.find("\nDATA ");
    const size_t widthAt = content.find("\nWIDTH ");
    const size_t heightAt = content.find("\nHEIGHT ");
    if (data == std::string::npos || widthAt > data || heightAt > data)
        throw std::runtime_error("the written file has no WIDTH and HEIGHT in its header");
    // The later line first, so that the position of the earlier one still holds.
    std::pair<size_t, std::string> lines[] = {{widthAt, fmt::format("WIDTH {}", width)},
                                              {heightAt, fmt::format("HEIGHT {}", height)}};
    if (widthAt < heightAt) std::swap(lines[0], lines[1]);
    for (const auto& [at, line] : lines) content.replace(at + 1, content.find('\n', at + 1) - at - 1, line);
    rewriteFile(path, content);
}

void verifyWritten(const std::string& path, const std::string& extension, int64_t vertices, int64_t faces) {
    const Counts expected = Counts::of(vertices, faces);
    // Text formats end with a line break; a write cut short loses it.
    Counts found = expected;
    std::string problem;
    try {
        if (extension == "stl") {
            found.faces = stlTriangles(path);
            if (84 + 50 * uint64_t(found.faces) != fileSize(path)) problem = "its size does not match its header";
        } else if (extension == "pcd") {
            const PcdLayout layout = readPcdLayout(path);
            found.vertices = layout.points;
            if (layout.data == "binary" && layout.headerBytes + uint64_t(layout.points) * layout.pointBytes != fileSize(path))
                problem = "its size does not match its header";
            if (layout.data == "ascii" && !endsWithNewline(path)) problem = "the last line is cut off";
        } else if (extension == "ply") {
            found = PlyWalker(path).walk();
        } else if (extension == "off" || extension == "obj") {
            if (!endsWithNewline(path)) {
                problem = "the last line is cut off";
            } else if (extension == "off") {
                found = checkOffFile(path);
            } else {
                const auto mesh = readObj(path);
                found = Counts::of(mesh->numberOfVertices(), mesh->numberOfFaces());
            }
        }
    } catch (const IOError&) {
        problem = "it cannot be read back whole";
    }
    if (problem.empty() && (found.vertices != expected.vertices || found.faces != expected.faces))
        problem = fmt::format("{} vertices and {} faces instead of {} and {}", found.vertices, found.faces,
                              expected.vertices, expected.faces);
    if (!problem.empty())
        throw std::runtime_error(fmt::format("the written file is incomplete ({}); is the disk full?", problem));
}

}  // namespace Tervalon::GeometryFiles
