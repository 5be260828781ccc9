/*
 * Writes positions and optional normals, colours and triangles as one binary little-endian PLY
 * file. The header is built first, then each vertex and each face is appended as a fixed-size
 * record through Records, which gathers bytes and hands them to the FileWriter about once per
 * megabyte. Records must be flushed after the last record and before the file is closed, or the
 * buffered tail is never written.
 */
#include "platform/io/PlyWriter.h"

#include "platform/io/DataIO.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <cstring>

// Values are copied with memcpy in host order while the header declares little endian, so other
// hosts cannot build this file.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the PLY writer stores numbers in host order");

namespace Tervalon::PlyWriter {

namespace {

/// Records are gathered into pieces of about this size before they are written.
constexpr size_t kPiece = size_t(1) << 20;

class Records {
public:
    // A vertex record is at most 51 bytes (six doubles and three colour bytes), so the buffer
    // stays below kPiece plus 64 and never reallocates.
    explicit Records(DataIO::FileWriter& file) : m_file(file) { m_bytes.reserve(kPiece + 64); }
    template <class T>
    void put(T value) {
        const size_t at = m_bytes.size();
        m_bytes.resize(at + sizeof(T));
        std::memcpy(m_bytes.data() + at, &value, sizeof(T));
    }
    // Flushing only here keeps every write made by flush a whole number of records.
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
    // NaN fails this comparison and gives 0; for example 0.5 gives 127.5, which rounds to 128.
    if (!(value > 0.0)) return 0;
    if (value >= 1.0) return 255;
    return uint8_t(std::round(value * 255.0));
}

}  // namespace

void write(const std::string& path, const std::vector<Eigen::Vector3d>& positions,
           const std::vector<Eigen::Vector3d>& normals, const std::vector<Eigen::Vector3d>& colors,
           const std::vector<Eigen::Vector3i>& triangles) {
    // Normals or colours whose count differs from the positions are left out entirely, both from
    // the header and from every record.
    const bool withNormals = !normals.empty() && normals.size() == positions.size();
    const bool withColors = !colors.empty() && colors.size() == positions.size();
    std::string header = fmt::format("ply\nformat binary_little_endian 1.0\ncomment Created by Open3D\n"
                                     "element vertex {}\nproperty double x\nproperty double y\nproperty double z\n",
                                     positions.size());
    if (withNormals) header += "property double nx\nproperty double ny\nproperty double nz\n";
    if (withColors) header += "property uchar red\nproperty uchar green\nproperty uchar blue\n";
    if (!triangles.empty())
        header += fmt::format("element face {}\nproperty list uchar uint vertex_indices\n", triangles.size());
    header += "end_header\n";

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
    records.flush();
    file.close();
}

}  // namespace Tervalon::PlyWriter
