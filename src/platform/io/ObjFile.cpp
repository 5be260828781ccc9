#include "platform/io/ObjFile.h"

#include "platform/bindings/Errors.h"
#include "platform/core/Log.h"
#include "platform/data/Open3DConversion.h"
#include "platform/io/DataIO.h"
#include "platform/io/GeometryReading.h"
#include "platform/io/GeometryWriting.h"
#include "platform/io/ImageReaders.h"
#include "platform/io/ReadBy.h"
#include "platform/io/TextRows.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace Tervalon::ObjFile {

namespace {

using namespace TextRows;
using GeometryReading::invalid;
using PyBridgeTools::IOError;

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
    Log::inputWarning("DataIO", fmt::format("{}: skipped the file {} it names: {}", objPath, named, reason));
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


std::unique_ptr<Mesh> readMesh(const std::string& path) {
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

}  // namespace

std::unique_ptr<Mesh> read(const std::string& path) {
    std::unique_ptr<Mesh> mesh = readMesh(path);
    reportReader(path, "OBJ", ReadBy::Ours);
    return mesh;
}

void write(const std::string& path, const Mesh& mesh) {
    const auto converted = toOpen3D(mesh);
    GeometryWriting::writeMeshByOpen3D(path, *converted, [&](const std::string& file) {
        GeometryWriting::writeFullPrecision(file, "obj", mesh);
        GeometryWriting::confirmWritten(mesh.numberOfVertices(), mesh.numberOfFaces(),
                                        [&](int64_t& vertices, int64_t& faces) -> std::string {
                                            if (!endsWithNewline(file)) return "the last line is cut off";
                                            const auto found = readMesh(file);
                                            vertices = found->numberOfVertices(), faces = found->numberOfFaces();
                                            return {};
                                        });
    });
}

}  // namespace Tervalon::ObjFile
