#include "platform/io/OffFile.h"

#include "platform/data/Open3DConversion.h"
#include "platform/io/DataIO.h"
#include "platform/io/GeometryReading.h"
#include "platform/io/GeometryWriting.h"
#include "platform/io/TextRows.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <vector>

namespace Tervalon::OffFile {

namespace {

using namespace TextRows;
using GeometryReading::allocateForFile;
using GeometryReading::fileSize;
using GeometryReading::invalid;
using GeometryReading::PolygonBudget;

struct Contents {
    int64_t vertices = 0;
    int64_t faces = 0;
    std::vector<Eigen::Vector3d> positions, normals;
    // A mesh of triangles without colours, or of vertices alone, read whole: `triangles`
    // holds its faces, `colors` the colours of its vertices (of a mesh without faces only).
    bool mesh = false;
    std::vector<Eigen::Vector3i> triangles;
    std::vector<Eigen::Vector3d> colors;
};

// Reads an OFF file whole, checking it; with `collect`, the contents also hold every vertex
// (and the normals of an NOFF file) in double precision.
Contents readOff(const std::string& path, bool collect) {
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
    Contents counts;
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
    // Open3D's reader refuses a file without faces: its vertices, colours included, are ours
    // to read.
    const bool collectColors = collect && withColors && counts.faces == 0;
    if (collect)
        allocateForFile("OFF", path,
                        double(counts.vertices) * sizeof(Eigen::Vector3d) *
                            (1 + (withNormals ? 1 : 0) + (collectColors ? 1 : 0)),
                        fmt::format("its {} vertices", counts.vertices), [&] {
                            counts.positions.reserve(size_t(counts.vertices));
                            if (withNormals) counts.normals.reserve(size_t(counts.vertices));
                            if (collectColors) counts.colors.reserve(size_t(counts.vertices));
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
        // As Open3D's reader takes the colours of a file with faces: bytes, in single precision.
        if (collectColors) {
            const size_t c = withNormals ? 6 : 3;
            counts.colors.emplace_back(float(values[c]) / 255.0f, float(values[c + 1]) / 255.0f,
                                       float(values[c + 2]) / 255.0f);
        }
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
    counts.mesh = counts.faces == 0 ? collect : keepFaces;
    if (!counts.mesh) counts.triangles = {};
    // Open3D stops after the faces the header announces: the others were dropped.
    if (nextContentLine(in, w, line, &lineNumber))
        invalid("OFF", path,
                fmt::format("the file holds more than the {} vertices and {} face{} its header announces",
                            counts.vertices, counts.faces, counts.faces == 1 ? "" : "s"));
    return counts;
}

// A mesh without faces, which Open3D's writer refuses as an empty file, in the layout it
// writes the vertices of the others: positions and normals with every digit, colours as
// bytes with an opaque alpha.
void writeVertices(const std::string& path, const Mesh& mesh) {
    const bool normals = mesh.hasVertexNormals(), colors = mesh.hasVertexColors();
    DataIO::FileWriter file(path);
    // The writer gathers the lines into large writes.
    fmt::memory_buffer line;
    fmt::format_to(std::back_inserter(line), "{}{}OFF\n{} 0 0\n", colors ? "C" : "", normals ? "N" : "",
                   mesh.numberOfVertices());
    for (size_t v = 0; v < mesh.vertices().size(); ++v) {
        const Eigen::Vector3d& p = mesh.vertices()[v];
        fmt::format_to(std::back_inserter(line), "{} {} {}", p.x(), p.y(), p.z());
        if (normals) {
            const Eigen::Vector3d& n = mesh.vertexNormals()[v];
            fmt::format_to(std::back_inserter(line), " {} {} {}", n.x(), n.y(), n.z());
        }
        if (colors) {
            const auto byte = [](double c) { return std::lround(std::clamp(c, 0.0, 1.0) * 255.0); };
            const Eigen::Vector3d& c = mesh.vertexColors()[v];
            fmt::format_to(std::back_inserter(line), " {} {} {} 255", byte(c.x()), byte(c.y()), byte(c.z()));
        }
        line.push_back('\n');
        file.write(line.data(), line.size());
        line.clear();
    }
    file.close();
}

}  // namespace

std::unique_ptr<Mesh> read(const std::string& path) {
    Contents contents = readOff(path, true);
    warnIfCutShort(path);
    if (contents.mesh)
        return GeometryReading::meshReadByUs(path, "OFF", std::move(contents.positions),
                                             std::move(contents.triangles), std::move(contents.normals),
                                             std::move(contents.colors));
    return GeometryReading::meshReadByOpen3D(path, "OFF", contents.faces, std::move(contents.positions),
                                             std::move(contents.normals));
}

void write(const std::string& path, const Mesh& mesh) {
    GeometryWriting::refuseNonFiniteVertices(path, mesh, "OFF");
    if (mesh.faces().empty()) {
        DataIO::writeFileAtomically(path, [&](const std::string& file) {
            writeVertices(file, mesh);
            return true;
        });
        return;
    }
    const auto converted = toOpen3D(mesh);
    GeometryWriting::writeMeshByOpen3D(path, *converted, [&](const std::string& file) {
        GeometryWriting::writeFullPrecision(file, "off", mesh);
        GeometryWriting::confirmWritten(mesh.numberOfVertices(), mesh.numberOfFaces(),
                                        [&](int64_t& vertices, int64_t& faces) -> std::string {
                                            if (!endsWithNewline(file)) return "the last line is cut off";
                                            const Contents found = readOff(file, false);
                                            vertices = found.vertices, faces = found.faces;
                                            return {};
                                        });
    });
}

}  // namespace Tervalon::OffFile
