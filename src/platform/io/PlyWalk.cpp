/*
 * Walks a whole PLY file before any reader relies on it. The header is parsed into elements and
 * their properties, checked, and its counts are compared with the file's size before anything is
 * allocated. Every element is then read in header order, binary or ASCII, checking list lengths,
 * face indices and value ranges. For a point cloud, or a triangle mesh with only known vertex
 * properties, the values are stored into points, normals and colours by slot as they are read, and
 * the faces into triangles. Any violation throws through invalid() with the path and a reason.
 */
#include "platform/io/PlyWalk.h"

#include "platform/io/GeometryReading.h"
#include "platform/io/TextRows.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string_view>

namespace Tervalon::PlyWalk {

namespace {

using namespace TextRows;
using GeometryReading::allocateForFile;
using GeometryReading::fileSize;
using GeometryReading::invalid;
using GeometryReading::PolygonBudget;

// The vertex properties Open3D reads from a PLY file, in the order it keeps them: position,
// normal, colour.
constexpr std::array<std::string_view, 9> kPlyVertexProperties = {"x",  "y",  "z",   "nx",   "ny",
                                                                  "nz", "red", "green", "blue"};

// Unknown marks a type name the header does not know; readHeader rejects any property that keeps
// it.
enum class PlyType { Int8, UInt8, Int16, UInt16, Int32, UInt32, Float32, Float64, Unknown };

// Both the classic names and the sized names map to the same type, so "uchar" and "uint8" read
// alike.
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

// Unknown would count as an integer here, but readHeader rejects it before any value is read.
bool isInteger(PlyType type) { return type != PlyType::Float32 && type != PlyType::Float64; }

// Byte width of a binary value; 0 for Unknown.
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
    // The bytes are reversed when the file is big-endian. Copying them into a local array and then
    // into a T avoids reading a T from a misaligned place in the buffer.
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

// For a list, type is the type of each item and countType the type of the length that precedes
// them.
struct PlyProperty {
    std::string name;
    std::string typeName, countTypeName;  // as the header writes them
    PlyType type = PlyType::Unknown;
    PlyType countType = PlyType::Unknown;  // lists only
    bool list = false;
};

// count comes from the header's element line and is never negative.
struct PlyElement {
    std::string name;
    int64_t count = 0;
    std::vector<PlyProperty> properties;
    bool isFace() const { return name == "face"; }
};

// Both names are accepted for a face's vertex list; a list of any other name on a face is read and
// then skipped.
bool isVertexIndexList(const PlyElement& element, const PlyProperty& property) {
    return element.isFace() && property.list && (property.name == "vertex_indices" || property.name == "vertex_index");
}

// A single-use walker: construct it, call walk once. The pointers m_cloudElement and m_faceElement
// point into m_elements, which is complete before they are set and never grows afterwards, so they
// stay valid.
class PlyWalker {
public:
    // Members start in declaration order: m_size is read from the path before m_file opens it, and
    // m_in binds to m_file's stream only after m_file exists.
    explicit PlyWalker(const std::string& path) : m_path(path), m_size(fileSize(path)), m_file(path) {}

    // The points of a file without faces are kept (Contents::cloud), and the vertices and
    // triangles of a plain mesh (Contents::mesh).
    Contents walk() {
        readHeader();
        Contents counts;
        counts.ascii = m_ascii;
        for (const PlyElement& element : m_elements) {
            if (element.name == "vertex") counts.vertices = element.count;
            if (element.isFace()) counts.faces = element.count;
        }
        // checkIndex compares every face index against this count.
        m_vertices = counts.vertices;
        // At most one of the two runs. If neither keeps an element, m_cloudElement stays null and
        // the walk only checks the file.
        if (counts.faces == 0) prepareCloud();
        if (counts.faces > 0) prepareMesh();
        // The word reader is built only for ASCII, after the header, so it starts at the first
        // value of the body.
        if (m_ascii) m_words.emplace(m_in);
        // Elements are walked in header order, because the file stores them one after another in
        // that order.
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
            // Colours are read as bytes and scaled to 0 to 1: 255 gives 1.0, 51 gives 0.2.
            for (Eigen::Vector3d& colour : counts.colors) colour /= 255.0;
        }
        return counts;
    }

private:
    [[noreturn]] void fail(const std::string& reason) const { invalid("PLY", m_path, reason); }

    // Reads lines up to end_header, keeping each element with its properties. It then checks the
    // vertex properties and whether the announced counts can fit in the bytes that follow.
    void readHeader() {
        std::string line;
        if (!nextLine(m_in, line) || line != "ply") fail("it does not start with \"ply\"");
        constexpr size_t kMaxHeader = 1 << 20;
        // Each line is counted with one byte for its line break, so the 1 MiB limit approximates
        // the header's size in the file.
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
            // Empty lines, comment lines and obj_info lines carry nothing the walk needs.
            if (w.empty() || w[0] == "comment" || w[0] == "obj_info") continue;
            if (w[0] == "end_header") break;
            if (w[0] == "format") {
                if (w.size() < 2) fail("a format line without a format");
                // A second format line overrides the first; only the last one decides how the body
                // is read.
                m_ascii = w[1] == "ascii";
                m_swap = w[1] == "binary_big_endian";
                if (!m_ascii && !m_swap && w[1] != "binary_little_endian") fail(fmt::format("unknown format {}", w[1]));
                if (w.size() != 3 || w[2] != "1.0")
                    fail(fmt::format("the format line \"{}\" does not name version 1.0", shown(line)));
                formatSeen = true;
            } else if (w[0] == "element") {
                PlyElement element;
                // An element line needs exactly a name and a count. The count must parse as an
                // integer and be non-negative.
                if (w.size() != 3 || !parseInteger(w[2], element.count) || element.count < 0)
                    fail(fmt::format("invalid element line \"{}\"", line));
                element.name = std::string(w[1]);
                m_elements.push_back(element);
            } else if (w[0] == "property") {
                if (m_elements.empty()) fail("a property before any element");
                PlyProperty property;
                // Only five words make a list and only three make a scalar property; any other
                // length leaves the type Unknown and fails below.
                if (w.size() == 5 && w[1] == "list") {
                    property.list = true;
                    property.countType = plyType(w[2]);
                    property.countTypeName = std::string(w[2]);
                    property.type = plyType(w[3]);
                    property.typeName = std::string(w[3]);
                    property.name = std::string(w[4]);
                    // A list length must be an integer type; a float or double count is refused
                    // here.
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
            // Checked after each element, so the message names the first element whose count
            // overflows the file.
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
        // checkVertexProperties has already ensured a vertex element exists, so the iterator is
        // valid.
        const auto vertex = std::find_if(m_elements.begin(), m_elements.end(),
                                         [](const PlyElement& element) { return element.name == "vertex"; });
        const auto& names = kPlyVertexProperties;
        std::vector<int> slots(vertex->properties.size(), -1);
        for (size_t k = 0; k < slots.size(); ++k) {
            const PlyProperty& property = vertex->properties[k];
            const auto found = std::find(names.begin(), names.end(), property.name);
            if (found == names.end()) continue;
            slots[k] = int(found - names.begin());
            // A colour that is not uchar makes the walk keep nothing, and the file goes to Open3D.
            // m_cloudElement is set only at the end, so returning here leaves it null.
            if (slots[k] >= 6 && property.type != PlyType::UInt8) return;
        }
        const auto kept = std::count_if(slots.begin(), slots.end(), [](int slot) { return slot >= 0; });
        // Each full group of three slots fills one vector. For x y z red green blue: 6 slots, 2
        // groups, 2 × count × 24 bytes requested.
        const double groups = double(kept) / 3;
        // The resize runs only if allocateForFile accepts the size. It is called once per kept
        // slot, but resizing the same vector to the same size again changes nothing.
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
        // Only a vertex element followed by a face element whose single property is its vertex
        // list; checkVertexProperties has already ensured that list exists when the faces are
        // counted.
        if (m_elements.size() != 2 || m_elements[0].name != "vertex" || !m_elements[1].isFace() ||
            m_elements[1].properties.size() != 1)
            return;
        const auto& names = kPlyVertexProperties;
        // Any vertex property outside the nine makes the walk keep nothing, and the mesh goes to
        // Open3D.
        for (const PlyProperty& property : m_elements[0].properties)
            if (std::find(names.begin(), names.end(), property.name) == names.end()) return;
        prepareCloud();
        // prepareCloud may decline, for instance on colours that are not uchar; the faces are then
        // not kept either.
        if (!m_cloudElement) return;
        m_faceElement = &m_elements[1];
        m_keepFaces = true;
        allocateForFile("PLY", m_path, double(m_faceElement->count) * sizeof(Eigen::Vector3i),
                        fmt::format("its {} faces", m_faceElement->count),
                        [&] { m_triangles.reserve(size_t(m_faceElement->count)); });
    }

    // The vertex indices of a face, while they all are triangles.
    void keepFace(const PlyElement& element, const double* indices, double count) {
        // On the first face that is not a triangle, every triangle is dropped and keeping stops.
        // The mesh then fails the return condition in walk and is left to Open3D.
        if (&element != m_faceElement || !m_keepFaces) return;
        if (count != 3) {
            m_keepFaces = false;
            m_triangles = {};
            return;
        }
        // checkIndex has already checked each index to be whole and below the vertex count.
        m_triangles.emplace_back(int(indices[0]), int(indices[1]), int(indices[2]));
    }

    void keep(size_t property, int64_t record, double value) {
        // slot / 3 picks points, normals or colours; slot % 3 picks the component. Slot 7 (green)
        // writes colours[record][1].
        const int slot = m_slots[property];
        if (slot >= 0) m_cloud[size_t(slot / 3)][size_t(record)][slot % 3] = value;
    }

    void checkVertexProperties() const {
        const auto vertex = std::find_if(m_elements.begin(), m_elements.end(),
                                         [](const PlyElement& element) { return element.name == "vertex"; });
        // A file whose vertex element is missing or empty fails, whatever else it holds.
        if (vertex == m_elements.end() || vertex->count == 0) fail("it holds no vertices");
        // Open3D reads faces from this list only: without it, they were lost.
        for (const PlyElement& element : m_elements)
            if (element.isFace() && element.count > 0 &&
                std::none_of(element.properties.begin(), element.properties.end(),
                             [&](const PlyProperty& p) { return isVertexIndexList(element, p); }))
                fail("the faces have no list vertex_indices");
        // Walks the nine names as three groups of three: position, normal, colour.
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
            // A group must be all present or all absent: nx without ny and nz fails.
            if (!present.empty() && !missing.empty())
                fail(fmt::format("the vertices have {} without {}", joined(present), joined(missing)));
            // The third of a group must come after the other two. The order z x y fails because z
            // sits at 0, before x.
            if (!present.empty() && (at[2] < at[0] || at[2] < at[1]))
                fail(fmt::format("the vertex property {} comes before {} or {}; it is read only after them", group[2],
                                 group[0], group[1]));
        }
    }

    void checkListCount(const PlyElement& element, const PlyProperty& property, double count, int64_t record) {
        // The length arrives as a double. NaN, negatives and fractions fail, since NaN makes the
        // comparison false.
        if (!(count >= 0) || count != std::floor(count))
            fail(fmt::format("{} {} has an invalid list length {}", element.name, record, count));
        if (!isVertexIndexList(element, property)) return;
        if (count < 3) fail(fmt::format("face {} has {} vertices; a face needs at least 3", record, count));
        // m_polygons.add returns a non-empty message when the faces grow too large, and the walk
        // fails with that message.
        if (std::string tooLarge = m_polygons.add(record, int64_t(count)); !tooLarge.empty()) fail(tooLarge);
    }

    void checkIndex(double index, int64_t record) const {
        // With 4 vertices, the indices 4, 3.5 and -1 all fail, and NaN fails through the negated
        // comparison.
        if (!(index >= 0) || index != std::floor(index) || index >= double(m_vertices))
            fail(fmt::format("face {} refers to vertex {}, but there are {} vertices", record, index, m_vertices));
    }

    void read(unsigned char* target, size_t bytes) {
        // A short read fails at once, so no value is ever decoded from bytes that were not read.
        if (!m_in.read(reinterpret_cast<char*>(target), std::streamsize(bytes))) fail("the file ends early");
    }

    void skip(uint64_t bytes) {
        const auto position = uint64_t(m_in.tellg());
        // Checked against the size before seeking, so a skip past the end is caught here rather
        // than by a later read.
        if (position + bytes > m_size) fail("the file ends early");
        m_in.seekg(std::streamoff(position + bytes));
    }

    void walkBinary(const PlyElement& element) {
        // Elements without lists have records of one fixed size, so they are either bulk-read or
        // skipped in one seek. For example, 100 records of two floats skip 800 bytes.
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
        // Eight bytes hold the widest type, a double.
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
                // Lists other than a face's vertex list are checked for their length and then
                // skipped whole.
                if (!isVertexIndexList(element, property)) {
                    skip(uint64_t(count) * sizeOf(property.type));
                    continue;
                }
                // The indices of a face in one read.
                const size_t size = sizeOf(property.type);
                // The buffer is reused from face to face, so it reallocates only when a larger
                // face arrives.
                indices.resize(size_t(count) * size);
                read(indices.data(), indices.size());
                double face[3];
                for (size_t at = 0, k = 0; at < indices.size(); at += size, ++k) {
                    const double index = decode(indices.data() + at, property.type, m_swap);
                    checkIndex(index, r);
                    // Only the first three indices are kept; keepFace sees the real count and
                    // stops keeping faces when it is not 3.
                    if (k < 3) face[k] = index;
                }
                keepFace(element, face, count);
            }
        }
    }

    // Records of fixed size, read many at a time.
    void keepBinary(const PlyElement& element, size_t recordSize) {
        // The byte offset of each property within a record; property k starts at offsets[k].
        std::vector<size_t> offsets;
        size_t offset = 0;
        for (const PlyProperty& property : element.properties) {
            offsets.push_back(offset);
            offset += sizeOf(property.type);
        }
        // About a megabyte of records per read: 24-byte records give 1048576 / 24 = 43690 records.
        const size_t perRead = std::max<size_t>(1, (size_t(1) << 20) / std::max<size_t>(recordSize, 1));
        std::vector<unsigned char> records(perRead * recordSize);
        for (int64_t first = 0; first < element.count; first += int64_t(perRead)) {
            // The last batch holds whatever is left of the count.
            const size_t count = size_t(std::min<int64_t>(int64_t(perRead), element.count - first));
            read(records.data(), count * recordSize);
            // Decodes one property across every record of the batch before moving to the next;
            // properties without a slot are passed over.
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
        // A value beyond the float range fails, such as 1e39. NaN passes because the comparison is
        // false.
        if (type == PlyType::Float32) {
            valid = !(std::abs(value) > double(std::numeric_limits<float>::max()));
        } else if (type == PlyType::Float64) {
            valid = !std::isinf(value);
        } else {
            int64_t integer = 0;
            // bound is 2 to the type's bit count. For a signed int8, bound 256: 127 gives |255|
            // and passes, 128 gives 257 and fails, -128 gives |-255| and passes, -129 fails.
            // Unsigned types need 0 ≤ i < 256. A token that parseInteger refuses, such as "1.5",
            // fails for any integer type.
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
                // ASCII lists cannot be skipped by size, so every item is read. Only the items of
                // a face's vertex list have their indices checked.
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
    // Refers to m_file's stream, so it must stay declared after m_file.
    std::ifstream& m_in = m_file.stream();
    std::vector<PlyElement> m_elements;
    std::optional<WordReader> m_words;
    // Null unless prepareCloud kept the vertex element; walkBinary and walkAscii compare each
    // element against it.
    const PlyElement* m_cloudElement = nullptr;
    const PlyElement* m_faceElement = nullptr;
    bool m_keepFaces = false;
    std::vector<Eigen::Vector3i> m_triangles;
    // Indexed by the vertex element's property position, which keepBinary and keep rely on.
    std::vector<int> m_slots;  // of each vertex property: 0-8 for x to blue, -1 if not kept
    std::array<std::vector<Eigen::Vector3d>, 3> m_cloud;  // points, normals, colours
    bool m_ascii = false;
    bool m_swap = false;
    int64_t m_vertices = 0;
    PolygonBudget m_polygons;
};

}  // namespace

// Each call builds its own walker, which holds the file open only for the walk.
Contents walk(const std::string& path) { return PlyWalker(path).walk(); }

}  // namespace Tervalon::PlyWalk
