#include "platform/io/PcdFile.h"

#include "platform/data/Open3DConversion.h"
#include "platform/io/DataIO.h"
#include "platform/io/GeometryReading.h"
#include "platform/io/GeometryWriting.h"
#include "platform/io/QuietOpen3D.h"
#include "platform/io/TextRows.h"

#include <open3d/io/PointCloudIO.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <vector>

namespace Tervalon::PcdFile {

namespace {

using namespace TextRows;
using GeometryReading::allocateForFile;
using GeometryReading::fileSize;
using GeometryReading::invalid;
using GeometryWriting::rewriteFile;
using GeometryWriting::writtenFile;

// A little-endian float, or double, as PCL and Open3D write them.
double valueAt(const unsigned char* bytes, bool isDouble) {
    if (isDouble) {
        double value;
        std::memcpy(&value, bytes, sizeof value);
        return value;
    }
    float value;
    std::memcpy(&value, bytes, sizeof value);
    return double(value);
}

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
                             valueAt(at, layout.doubles[k]));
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
            keepPcdValue(cloud, k, int64_t(p), valueAt(at, size == 8));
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

// Writes the grid of an organised cloud into the header of a file Open3D wrote: `width` x
// `height` must be its POINTS.
void setGrid(const std::string& path, int width, int height) {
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

}  // namespace

std::unique_ptr<PointCloud> read(const std::string& path) {
    std::array<std::vector<Eigen::Vector3d>, 3> cloud;
    const PcdLayout layout = readPcdLayout(path, &cloud);
    // One row is PCL's mark of an unordered cloud.
    const int64_t width = layout.height > 1 ? layout.width : 0, height = layout.height > 1 ? layout.height : 0;
    if (!layout.kept.empty())  // read whole while it was checked
        return GeometryReading::cloudReadByUs(path, "PCD", std::move(cloud[0]), std::move(cloud[1]),
                                              std::move(cloud[2]), width, height);
    return GeometryReading::cloudReadByOpen3D(path, "PCD", width, height);
}

void write(const std::string& path, const PointCloud& cloud) {
    const auto converted = toOpen3D(cloud);
    QuietOpen3D quiet;
    // Open3D's writers ignore failed writes; the file is checked before it replaces the old one.
    // The scratch file has no name, from which WritePointCloud would take the format.
    DataIO::writeFileAtomically(path, [&](const std::string& file) {
        GeometryWriting::writeByLibrary(file, [&] { return open3d::io::WritePointCloudToPCD(file, *converted, {}); }, [&] {
            // A depth camera's grid is kept, as PCL keeps it.
            if (cloud.isDense() && cloud.height() > 1) setGrid(file, cloud.width(), cloud.height());
            GeometryWriting::confirmWritten(int64_t(cloud.size()), 0, [&](int64_t& vertices, int64_t&) -> std::string {
                const PcdLayout layout = readPcdLayout(file);
                vertices = layout.points;
                if (layout.data == "binary" &&
                    layout.headerBytes + uint64_t(layout.points) * layout.pointBytes != fileSize(file))
                    return "its size does not match its header";
                if (layout.data == "ascii" && !endsWithNewline(file)) return "the last line is cut off";
                return {};
            });
        });
        return true;
    });
}

}  // namespace Tervalon::PcdFile
