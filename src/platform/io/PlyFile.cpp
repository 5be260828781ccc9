/*
 * Reads and writes PLY files. Reading hands the path to PlyWalk::walk, which checks the whole file
 * and returns the geometry it kept, if any. That geometry goes to GeometryReading as read by us;
 * otherwise the file goes to Open3D's mesh reader when it announces faces, or to its cloud reader
 * when it does not. Writing builds a binary little-endian header, then streams vertex and face
 * records through Records in pieces of about a megabyte. The write goes to the file that
 * DataIO::writeFileAtomically hands its callback.
 */
#include "platform/io/PlyFile.h"

#include "platform/io/DataIO.h"
#include "platform/io/GeometryReading.h"
#include "platform/io/PlyWalk.h"
#include "platform/io/TextRows.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <cstring>

// Records::put copies each value's bytes in host order, while the header always declares
// binary_little_endian; on any other host the bytes would not match the header, so the build
// stops.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the PLY writer stores numbers in host order");

namespace Tervalon::PlyFile {

namespace {

/// Records are gathered into pieces of about this size before they are written.
constexpr size_t kPiece = size_t(1) << 20;

// Buffers encoded records for one open FileWriter. put appends, and endRecord writes the buffer
// once it holds at least kPiece bytes, so a piece always ends on a record boundary. flush must be
// called after the last record, or the tail is never written.
class Records {
public:
    // A whole record is appended before endRecord checks the size, so the buffer can pass kPiece
    // by one record: at most 51 bytes (three doubles, three doubles, three bytes). The extra 64
    // keeps it from reallocating.
    explicit Records(DataIO::FileWriter& file) : m_file(file) { m_bytes.reserve(kPiece + 64); }
    template <class T>
    void put(T value) {
        // Appends the raw bytes of `value`; the file gets exactly sizeof(T) bytes, so callers pick
        // T to match the declared property type.
        const size_t at = m_bytes.size();
        m_bytes.resize(at + sizeof(T));
        std::memcpy(m_bytes.data() + at, &value, sizeof(T));
    }
    void endRecord() {
        if (m_bytes.size() >= kPiece) flush();
    }
    void flush() {
        m_file.write(m_bytes.data(), m_bytes.size());
        m_bytes.clear();
    }

private:
    DataIO::FileWriter& m_file;
    std::vector<char> m_bytes;
};

// As Open3D's writer made them: out of range (NaN too) clamped, the rest rounded half up.
uint8_t colourByte(double value) {
    // The negated comparison also sends NaN to 0. Traced: -0.2 gives 0, 1.3 gives 255, 0.5 gives
    // round(127.5) = 128.
    if (!(value > 0.0)) return 0;
    if (value >= 1.0) return 255;
    return uint8_t(std::round(value * 255.0));
}

// The vertices (with their normals and colours in 0 to 1 when those are not empty) and
// `triangles` (none for a point cloud). Throws std::runtime_error with the system's reason when
// a write or the close fails.
void writeBinary(const std::string& path, const std::vector<Eigen::Vector3d>& positions,
           const std::vector<Eigen::Vector3d>& normals, const std::vector<Eigen::Vector3d>& colors,
           const std::vector<Eigen::Vector3i>& triangles) {
    // Normals or colours whose count differs from the positions are left out entirely, so every
    // vertex record has the layout the header declares.
    const bool withNormals = !normals.empty() && normals.size() == positions.size();
    const bool withColors = !colors.empty() && colors.size() == positions.size();
    std::string header = fmt::format("ply\nformat binary_little_endian 1.0\ncomment Created by Open3D\n"
                                     "element vertex {}\nproperty double x\nproperty double y\nproperty double z\n",
                                     positions.size());
    if (withNormals) header += "property double nx\nproperty double ny\nproperty double nz\n";
    if (withColors) header += "property uchar red\nproperty uchar green\nproperty uchar blue\n";
    // The face element is declared only for a mesh with triangles. Each face record is a uchar 3
    // followed by three uint indices, matching this list property.
    if (!triangles.empty())
        header += fmt::format("element face {}\nproperty list uchar uint vertex_indices\n", triangles.size());
    header += "end_header\n";

    // The header is built before the file is opened, so a formatting failure leaves nothing
    // behind.
    DataIO::FileWriter file(path);
    file.write(header.data(), header.size());
    Records records(file);
    for (size_t i = 0; i < positions.size(); ++i) {
        for (int k = 0; k < 3; ++k) records.put(positions[i][k]);
        if (withNormals)
            for (int k = 0; k < 3; ++k) records.put(normals[i][k]);
        if (withColors)
            for (int k = 0; k < 3; ++k) records.put(colourByte(colors[i][k]));
        records.endRecord();
    }
    for (const Eigen::Vector3i& triangle : triangles) {
        records.put(uint8_t(3));
        for (int k = 0; k < 3; ++k) records.put(uint32_t(triangle[k]));
        records.endRecord();
    }
    // Writes the last, partial piece; the close comes after it so that a failed close is reported
    // too.
    records.flush();
    file.close();
}

// Empty vectors passed for normals or colours the data lack; writeBinary treats an empty vector as
// none.
const std::vector<Eigen::Vector3d> noVectors;

}  // namespace

std::unique_ptr<Data> read(const std::string& path) {
    PlyWalk::Contents contents = PlyWalk::walk(path);
    // Only an ASCII file is checked for a cut-short last line; a binary file's length was already
    // checked by the walk.
    if (contents.ascii) TextRows::warnIfCutShort(path);
    if (contents.cloud)
        return GeometryReading::cloudReadByUs(path, "PLY", std::move(contents.positions), std::move(contents.normals),
                                              std::move(contents.colors));
    if (contents.mesh)
        return GeometryReading::meshReadByUs(path, "PLY", std::move(contents.positions),
                                             std::move(contents.triangles), std::move(contents.normals),
                                             std::move(contents.colors));
    // A PLY file without faces reads as a point cloud.
    if (contents.faces > 0) return GeometryReading::meshReadByOpen3D(path, "PLY", contents.faces);
    return GeometryReading::cloudReadByOpen3D(path, "PLY");
}

void write(const std::string& path, const PointCloud& cloud) {
    DataIO::writeFileAtomically(path, [&](const std::string& file) {
        writeBinary(file, cloud.points(), cloud.hasNormals() ? cloud.normals() : noVectors,
                    cloud.hasColors() ? cloud.colors() : noVectors, {});
        // writeBinary throws on any failed write or close, so returning here means the file is
        // whole.
        return true;
    });
}

void write(const std::string& path, const Mesh& mesh) {
    DataIO::writeFileAtomically(path, [&](const std::string& file) {
        writeBinary(file, mesh.vertices(), mesh.hasVertexNormals() ? mesh.vertexNormals() : noVectors,
                    mesh.hasVertexColors() ? mesh.vertexColors() : noVectors, mesh.faces());
        return true;
    });
}

}  // namespace Tervalon::PlyFile
