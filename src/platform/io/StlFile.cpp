#include "platform/io/StlFile.h"

#include "platform/bindings/Errors.h"
#include "platform/data/Open3DConversion.h"
#include "platform/io/GeometryReading.h"
#include "platform/io/GeometryWriting.h"
#include "platform/io/StlMesh.h"
#include "platform/io/TextRows.h"

#include <open3d/geometry/TriangleMesh.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

namespace Tervalon::StlFile {

namespace {

using namespace TextRows;
using GeometryReading::allocateForFile;
using GeometryReading::fileSize;
using GeometryReading::invalid;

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

}  // namespace

std::unique_ptr<Mesh> read(const std::string& path) {
    std::vector<StlMesh::Corner> corners;
    const bool ascii = isAsciiStl(path);
    const int64_t faces = ascii ? asciiStlTriangles(path) : binaryStlTriangles(path, &corners);
    if (ascii && !asciiStlCorners(path, corners)) corners.clear();
    if (std::optional<StlMesh::Joined> joined = StlMesh::join(corners))
        return GeometryReading::meshReadByUs(path, "STL", std::move(joined->positions), std::move(joined->triangles),
                                             std::move(joined->normals), {});
    return GeometryReading::meshReadByOpen3D(path, "STL", faces);
}

void write(const std::string& path, const Mesh& mesh) {
    GeometryWriting::refuseNonFiniteVertices(path, mesh, "STL");
    // An STL file is a list of triangles: the vertices of a mesh without faces have no place
    // in it, and Open3D's writer only says that it failed.
    if (mesh.faces().empty())
        throw PyBridgeTools::IOError(
            fmt::format("Cannot save {}: the mesh has no faces, and an STL file holds triangles only", path));
    const auto converted = toOpen3D(mesh);
    if (!converted->HasTriangleNormals()) converted->ComputeTriangleNormals();
    GeometryWriting::writeMeshByOpen3D(path, *converted, [&](const std::string& file) {
        GeometryWriting::confirmWritten(mesh.numberOfVertices(), mesh.numberOfFaces(),
                                        [&](int64_t&, int64_t& faces) -> std::string {
                                            faces = stlTriangles(file);
                                            if (84 + 50 * uint64_t(faces) != fileSize(file))
                                                return "its size does not match its header";
                                            return {};
                                        });
    });
}

}  // namespace Tervalon::StlFile
