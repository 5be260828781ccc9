#pragma once

#include "platform/data/Data.h"

#include <Eigen/Core>
#include <opencv2/core/mat.hpp>

#include <string>
#include <vector>

namespace Tervalon {

/// A triangle mesh: vertices, faces as vertex-index triples (counter-clockwise seen from
/// outside), and optional vertex normals, vertex colours (RGB in [0, 1]), face normals,
/// texture coordinates (three per face, in face order) and a texture image (RGB(A), 8-bit).
class Mesh : public Data {
public:
    Mesh();
    Mesh(std::vector<Eigen::Vector3d> vertices, std::vector<Eigen::Vector3i> faces,
         std::string name = "");
    Mesh(const Mesh& other);
    Mesh& operator=(const Mesh& other);
    ~Mesh() override;

    Kind kind() const override { return SURFACE; }
    std::unique_ptr<Data> cloneData() const override;

    std::vector<Eigen::Vector3d>& vertices() { return m_vertices; }
    const std::vector<Eigen::Vector3d>& vertices() const { return m_vertices; }
    std::vector<Eigen::Vector3i>& faces() { return m_faces; }
    const std::vector<Eigen::Vector3i>& faces() const { return m_faces; }
    std::vector<Eigen::Vector3d>& vertexNormals() { return m_vertexNormals; }
    const std::vector<Eigen::Vector3d>& vertexNormals() const { return m_vertexNormals; }
    std::vector<Eigen::Vector3d>& vertexColors() { return m_vertexColors; }
    const std::vector<Eigen::Vector3d>& vertexColors() const { return m_vertexColors; }
    std::vector<Eigen::Vector3d>& faceNormals() { return m_faceNormals; }
    const std::vector<Eigen::Vector3d>& faceNormals() const { return m_faceNormals; }
    std::vector<Eigen::Vector2d>& triangleUVs() { return m_triangleUVs; }
    const std::vector<Eigen::Vector2d>& triangleUVs() const { return m_triangleUVs; }
    const cv::Mat& texture() const { return m_texture; }
    cv::Mat& texture() { return m_texture; }

    int numberOfVertices() const { return static_cast<int>(m_vertices.size()); }
    int numberOfFaces() const { return static_cast<int>(m_faces.size()); }
    bool empty() const { return m_vertices.empty(); }
    bool hasVertexNormals() const { return !m_vertexNormals.empty() && m_vertexNormals.size() == m_vertices.size(); }
    bool hasVertexColors() const { return !m_vertexColors.empty() && m_vertexColors.size() == m_vertices.size(); }
    bool hasFaceNormals() const { return !m_faceNormals.empty() && m_faceNormals.size() == m_faces.size(); }
    bool hasTriangleUVs() const { return !m_triangleUVs.empty() && m_triangleUVs.size() == 3 * m_faces.size(); }
    bool hasTexture() const { return !m_texture.empty(); }

    /// Replace one attribute. Vertex attributes are empty or one per vertex, face normals
    /// empty or one per face, UVs empty or three per face: std::invalid_argument otherwise.
    /// setVertices drops vertex attributes that no longer fit; setFaces drops face attributes.
    void setVertices(std::vector<Eigen::Vector3d> vertices);
    void setFaces(std::vector<Eigen::Vector3i> faces);
    void setVertexNormals(std::vector<Eigen::Vector3d> normals);
    void setVertexColors(std::vector<Eigen::Vector3d> colors);
    void setFaceNormals(std::vector<Eigen::Vector3d> normals);
    void setTriangleUVs(std::vector<Eigen::Vector2d> uvs);
    /// An 8-bit image with 1, 3 or 4 channels (RGB(A)), or empty; std::invalid_argument otherwise.
    void setTexture(cv::Mat texture);

    /// Unit face normals from the vertex positions (zero for degenerate faces).
    void computeFaceNormals();
    /// Area-weighted unit vertex normals from the faces.
    void computeVertexNormals();

    /// Empty when the mesh is consistent, else the first problem found
    /// (a face index outside the vertices, an attribute of the wrong length).
    std::string validationError() const;

    void clear();

private:
    std::vector<Eigen::Vector3d> m_vertices;
    std::vector<Eigen::Vector3i> m_faces;
    std::vector<Eigen::Vector3d> m_vertexNormals;
    std::vector<Eigen::Vector3d> m_vertexColors;
    std::vector<Eigen::Vector3d> m_faceNormals;
    std::vector<Eigen::Vector2d> m_triangleUVs;
    cv::Mat m_texture;
};

}  // namespace Tervalon
