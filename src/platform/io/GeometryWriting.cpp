/*
 * Wraps Open3D's mesh writers so that a failed write surfaces as an exception and the written
 * scratch file is corrected or verified before it replaces the target. writeMeshByOpen3D hands the
 * scratch file from DataIO::writeFileAtomically to writeByLibrary, which runs the library's write
 * and then the caller's check on it. writtenFile, writeFullPrecision and rewriteFile are what such
 * a check uses to rewrite vertex numbers with every digit, and confirmWritten compares counts read
 * back with the ones written. Refusals about the data stay IOError; disk failures become
 * std::runtime_error, carrying the system's reason when DataIO can name one.
 */
#include "platform/io/GeometryWriting.h"

#include "platform/bindings/Errors.h"
#include "platform/io/DataIO.h"
#include "platform/io/QuietOpen3D.h"
#include "platform/io/TextRows.h"

#include <open3d/io/TriangleMeshIO.h>

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace Tervalon::GeometryWriting {

using PyBridgeTools::IOError;
using TextRows::words;

void refuseNonFiniteVertices(const std::string& path, const Mesh& mesh, const char* format) {
    // Stops at the first vertex with a NaN or infinite coordinate and names its index.
    for (size_t i = 0; i < mesh.vertices().size(); ++i)
        if (!mesh.vertices()[i].allFinite())
            throw IOError(fmt::format("Cannot save {}: vertex {} is not finite, and an {} file is read back only "
                                      "with finite coordinates",
                                      path, i, format));
}

void writeByLibrary(const std::string& file, const std::function<bool()>& write, const std::function<void()>& check) {
    try {
        // Short of memory, only the disk fails the library.
        if (!write()) throw std::runtime_error("the file could not be written whole; is the disk full?");
        check();
    } catch (const IOError&) {
        // An IOError is about the data, not the disk, so it passes through unreworded.
        throw;
    } catch (const std::runtime_error& e) {
        // Any other failure, from the write or the check, takes the system's reason when the file
        // refuses more bytes; otherwise the guessed message stands.
        const std::string reason = DataIO::refusedWrite(file);
        if (reason.empty()) throw;
        throw std::runtime_error(reason);
    }
}

void writeMeshByOpen3D(const std::string& path, const open3d::geometry::TriangleMesh& mesh,
                       const std::function<void(const std::string& file)>& check) {
    QuietOpen3D quiet;
    // The scratch file of STL and OFF has no name, from which Open3D would take the format: its
    // writer is called directly, with the arguments WriteTriangleMesh passes. An OBJ file
    // holds its name and has its material and texture written beside it.
    const std::string extension = DataIO::extensionOf(path);
    // Only STL and OFF get a writer called directly; any other extension leaves it null, goes
    // through WriteTriangleMesh, and so needs a scratch file named like the target.
    const auto writer = extension == "stl"   ? &open3d::io::WriteTriangleMeshToSTL
                        : extension == "off" ? &open3d::io::WriteTriangleMeshToOFF
                                             : nullptr;
    DataIO::writeFileAtomically(
        path,
        [&](const std::string& file) {
            writeByLibrary(
                file,
                [&] {
                    return writer ? writer(file, mesh, false, false, true, true, true, false)
                                  : open3d::io::WriteTriangleMesh(file, mesh);
                },
                [&] { check(file); });
            // Failures have already left as exceptions from writeByLibrary, so this lambda only
            // ever returns true.
            return true;
        },
        writer ? DataIO::ScratchName::Any : DataIO::ScratchName::Target);
}

std::string writtenFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be reopened is reported like a failed write.
    if (!in) throw std::runtime_error("the written file cannot be read back");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void rewriteFile(const std::string& path, const std::string& content) {
    DataIO::writeBytes(path, content.data(), content.size());
}

namespace {

// `content` with each line (without its line break) replaced by what `replace` makes of it.
template <class Replace>
std::string replacedLines(const std::string& content, Replace replace) {
    std::string out;
    // Numbers with every digit are longer than Open3D's six: 1.23457 may become
    // 1.2345678901234567.
    out.reserve(content.size() * 2);
    // A line break is added back only where the input had one: "a\nb" and "a\n" keep their
    // endings, and a trailing break makes no extra empty line.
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
        // Words are rejoined with single spaces; fewer than skip + 3 words means the write stopped
        // inside the line.
        if (w.size() < skip + 3)
            throw std::runtime_error(
                "the written file is incomplete (a vertex line is cut short); is the disk full?");
        std::string result;
        for (size_t i = 0; i < w.size(); ++i) {
            if (i) result += ' ';
            // fmt's plain "{}" for a double writes the shortest text that reads back to the same
            // value.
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
            // The n-th "v" line takes vertex n, and "vn" lines change only when the mesh has one
            // normal per vertex; lines past the mesh's counts stay as written.
            if (w[0] == "v" && vertex < vertices.size()) replaced = rewrite(text, 1, vertices[vertex++]);
            else if (w[0] == "vn" && withNormals && normal < normals.size()) replaced = rewrite(text, 1, normals[normal++]);
        } else if (extension == "off" && !w.empty() && w[0][0] != '#') {
            // An N in the keyword (NOFF, CNOFF) puts each vertex's normal in words 3 to 5 of its
            // line.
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
    // Fewer vertex lines than the mesh has vertices means the file ends early.
    if (vertex != vertices.size())
        throw std::runtime_error("the written file is incomplete (it does not hold every vertex); is the disk full?");
    rewriteFile(path, out);
}

void confirmWritten(int64_t vertices, int64_t faces,
                    const std::function<std::string(int64_t& vertices, int64_t& faces)>& readBack) {
    // The found counts start at the expected ones, so a readBack that sets neither compares equal.
    int64_t foundVertices = vertices, foundFaces = faces;
    std::string problem;
    try {
        problem = readBack(foundVertices, foundFaces);
    } catch (const IOError&) {
        // A file that throws while being read back is taken as cut short.
        problem = "it cannot be read back whole";
    }
    // readBack's own problem takes precedence; otherwise a mismatch is reported, e.g. 96 vertices
    // and 200 faces instead of 100 and 200.
    if (problem.empty() && (foundVertices != vertices || foundFaces != faces))
        problem = fmt::format("{} vertices and {} faces instead of {} and {}", foundVertices, foundFaces, vertices,
                              faces);
    if (!problem.empty())
        throw std::runtime_error(fmt::format("the written file is incomplete ({}); is the disk full?", problem));
}

}  // namespace Tervalon::GeometryWriting
