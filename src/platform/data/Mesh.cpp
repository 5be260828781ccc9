/*
 * Holds a triangle mesh: vertex positions, faces as triples of vertex indices, and optional
 * attributes. These are per-vertex normals and colours, per-face normals, three texture
 * coordinates per face and an 8-bit texture. Each optional attribute list is either empty or
 * exactly as long as what it belongs to. The attribute setters enforce this on entry, and
 * setVertices and setFaces drop attributes whose length would no longer fit. validationError
 * checks face indices and these lengths, and the normal computations run only on a mesh that
 * passes it. Assignment, the setters, the computations and clear emit signalDataChanged.
 */
#include "platform/data/Mesh.h"

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include <fmt/format.h>

#include <stdexcept>

namespace Tervalon {

namespace {
/// Whether any of `count` indices lies outside [0, vertices): a negative one reads as a large
/// unsigned number. No branch per index; with AVX2 eight at a time, as the check reads every
/// face and is most of what a quick query on a large mesh costs.
__attribute__((target_clones("avx2", "default"))) bool anyIndexOutside(const int* index, size_t count,
                                                                        int vertices) {
    // Bits are OR-ed instead of returning early, so the loop has no branch and can be vectorised.
    // For example, index -1 becomes 4294967295, which is not below any vertex count; with 0
    // vertices every index counts as outside.
    unsigned outside = 0;
#pragma omp simd reduction(| : outside)
    for (size_t i = 0; i < count; ++i) outside |= unsigned(unsigned(index[i]) >= unsigned(vertices));
    return outside != 0;
}

// Length 0 is accepted as an absent attribute; any other length must equal `expected`.
void checkLength(const char* what, size_t length, size_t expected, const char* per) {
    if (length != 0 && length != expected)
        throw std::invalid_argument(
            fmt::format("A mesh needs {} {} ({}), got {}", expected, what, per, length));
}
}  // namespace

Mesh::Mesh() = default;

Mesh::Mesh(std::vector<Eigen::Vector3d> vertices, std::vector<Eigen::Vector3i> faces, std::string name)
    : Data(std::move(name)), m_vertices(std::move(vertices)), m_faces(std::move(faces)) {}

// Vectors are copied element by element. The texture is cloned because a copied cv::Mat would
// share its pixels with `other`.
Mesh::Mesh(const Mesh& other)
    : Data(other),
      m_vertices(other.m_vertices),
      m_faces(other.m_faces),
      m_vertexNormals(other.m_vertexNormals),
      m_vertexColors(other.m_vertexColors),
      m_faceNormals(other.m_faceNormals),
      m_triangleUVs(other.m_triangleUVs),
      m_texture(other.m_texture.clone()) {}

Mesh& Mesh::operator=(const Mesh& other) {
    // Without this check, self-assignment would clone the texture onto itself and emit a change
    // that did not happen.
    if (this == &other) return *this;
    Data::operator=(other);
    m_vertices = other.m_vertices;
    m_faces = other.m_faces;
    m_vertexNormals = other.m_vertexNormals;
    m_vertexColors = other.m_vertexColors;
    m_faceNormals = other.m_faceNormals;
    m_triangleUVs = other.m_triangleUVs;
    m_texture = other.m_texture.clone();
    // Unlike the copy constructor, assignment changes an existing object that observers may be
    // watching, so it signals.
    signalDataChanged.emitSignal();
    return *this;
}

Mesh::~Mesh() = default;

std::unique_ptr<Data> Mesh::cloneData() const { return std::make_unique<Mesh>(*this); }

void Mesh::setVertices(std::vector<Eigen::Vector3d> vertices) {
    // A new vertex count makes per-vertex normals and colours the wrong length, so they are
    // dropped. With the same count they are kept.
    if (vertices.size() != m_vertices.size()) {
        m_vertexNormals.clear();
        m_vertexColors.clear();
    }
    m_vertices = std::move(vertices);
    signalDataChanged.emitSignal();
}

void Mesh::setFaces(std::vector<Eigen::Vector3i> faces) {
    // The same rule applies to faces: face normals and the three texture coordinates per face are
    // dropped when the face count changes.
    if (faces.size() != m_faces.size()) {
        m_faceNormals.clear();
        m_triangleUVs.clear();
    }
    m_faces = std::move(faces);
    signalDataChanged.emitSignal();
}

void Mesh::setVertexNormals(std::vector<Eigen::Vector3d> normals) {
    checkLength("vertex normals", normals.size(), m_vertices.size(), "one per vertex");
    m_vertexNormals = std::move(normals);
    signalDataChanged.emitSignal();
}

void Mesh::setVertexColors(std::vector<Eigen::Vector3d> colors) {
    checkLength("vertex colors", colors.size(), m_vertices.size(), "one per vertex");
    m_vertexColors = std::move(colors);
    signalDataChanged.emitSignal();
}

void Mesh::setFaceNormals(std::vector<Eigen::Vector3d> normals) {
    checkLength("face normals", normals.size(), m_faces.size(), "one per face");
    m_faceNormals = std::move(normals);
    signalDataChanged.emitSignal();
}

void Mesh::setTriangleUVs(std::vector<Eigen::Vector2d> uvs) {
    // For example, 100 faces need 300 coordinates, or none.
    checkLength("texture coordinates", uvs.size(), 3 * m_faces.size(), "three per face");
    m_triangleUVs = std::move(uvs);
    signalDataChanged.emitSignal();
}

void Mesh::setTexture(cv::Mat texture) {
    // An empty matrix passes the check and removes the texture.
    if (!texture.empty() && (texture.depth() != CV_8U || texture.dims != 2 ||
                             (texture.channels() != 1 && texture.channels() != 3 && texture.channels() != 4)))
        throw std::invalid_argument("A mesh texture must be an 8-bit image with 1, 3 or 4 channels");
    m_texture = std::move(texture);
    signalDataChanged.emitSignal();
}

std::string Mesh::validationError() const {
    const int n = numberOfVertices();
    // All indices as one array first, without a branch per index (a negative one is a
    // large unsigned number); the faces are searched for the culprit only when one is out
    // of range.
    static_assert(sizeof(Eigen::Vector3i) == 3 * sizeof(int), "faces are read as one array of indices");
    // The static_assert lets the faces' storage be read as one run of 3 * faces ints. With no
    // faces the count is 0 and the pointer is never read.
    const int* index = m_faces.empty() ? nullptr : m_faces.front().data();
    if (anyIndexOutside(index, 3 * m_faces.size(), n)) {
        // Slow path, run only after the fast check failed: it returns the first bad index in face
        // order.
        for (size_t f = 0; f < m_faces.size(); ++f) {
            const Eigen::Vector3i& face = m_faces[f];
            for (int k = 0; k < 3; ++k)
                if (face[k] < 0 || face[k] >= n)
                    return fmt::format("face {} refers to vertex {}, but the mesh has {} vertices", f, face[k], n);
        }
    }
    // Zero lengths again mean absent attributes.
    auto wrong = [](size_t length, size_t expected) { return length != 0 && length != expected; };
    if (wrong(m_vertexNormals.size(), m_vertices.size()))
        return fmt::format("{} vertex normals for {} vertices", m_vertexNormals.size(), m_vertices.size());
    if (wrong(m_vertexColors.size(), m_vertices.size()))
        return fmt::format("{} vertex colors for {} vertices", m_vertexColors.size(), m_vertices.size());
    if (wrong(m_faceNormals.size(), m_faces.size()))
        return fmt::format("{} face normals for {} faces", m_faceNormals.size(), m_faces.size());
    if (wrong(m_triangleUVs.size(), 3 * m_faces.size()))
        return fmt::format("{} texture coordinates for {} faces", m_triangleUVs.size(), m_faces.size());
    return {};
}

void Mesh::computeFaceNormals() {
    // Checking first keeps every index used below inside m_vertices.
    if (!validationError().empty()) throw std::invalid_argument("Mesh is inconsistent: " + validationError());
    std::vector<Eigen::Vector3d> normals;
    normals.reserve(m_faces.size());
    for (const Eigen::Vector3i& f : m_faces) {
        const Eigen::Vector3d n =
            (m_vertices[size_t(f[1])] - m_vertices[size_t(f[0])]).cross(m_vertices[size_t(f[2])] - m_vertices[size_t(f[0])]);
        const double length = n.norm();
        // A degenerate face, with collinear or repeated vertices, has a zero cross product and
        // gets a zero normal instead of a division by zero.
        normals.push_back(length > 0 ? Eigen::Vector3d(n / length) : Eigen::Vector3d::Zero());
    }
    m_faceNormals = std::move(normals);
    signalDataChanged.emitSignal();
}

void Mesh::computeVertexNormals() {
    if (!validationError().empty()) throw std::invalid_argument("Mesh is inconsistent: " + validationError());
    // Starts at zero so each vertex sums the unnormalised normals of every face that uses it.
    std::vector<Eigen::Vector3d> normals(m_vertices.size(), Eigen::Vector3d::Zero());
    for (const Eigen::Vector3i& f : m_faces) {
        // The cross product's length is twice the face area: larger faces weigh more.
        const Eigen::Vector3d n =
            (m_vertices[size_t(f[1])] - m_vertices[size_t(f[0])]).cross(m_vertices[size_t(f[2])] - m_vertices[size_t(f[0])]);
        for (int k = 0; k < 3; ++k) normals[size_t(f[k])] += n;
    }
    for (Eigen::Vector3d& n : normals) {
        const double length = n.norm();
        // A vertex in no face, or whose face normals cancel, keeps a zero normal.
        if (length > 0) n /= length;
    }
    m_vertexNormals = std::move(normals);
    signalDataChanged.emitSignal();
}

void Mesh::clear() {
    m_vertices.clear();
    m_faces.clear();
    m_vertexNormals.clear();
    m_vertexColors.clear();
    m_faceNormals.clear();
    m_triangleUVs.clear();
    m_texture.release();
    signalDataChanged.emitSignal();
}

}  // namespace Tervalon
