#pragma once

#include "platform/data/Algorithm.h"

namespace Tervalon {

class Mesh;

/// A copy of a mesh with vertex colours whose colours are baked into a texture.
///
/// Every triangle gets a chart of its own: a right triangle of `cellSize` pixels, two per
/// square cell of a grid atlas, with a gutter of at least one pixel around each. The texture
/// (8-bit RGB, rows top to bottom) holds the colour interpolated barycentrically from the
/// triangle's vertex colours at each pixel centre of its chart; the gutter pixels continue
/// that interpolation beyond the chart's edges, so bilinear sampling anywhere in a chart,
/// right up to its edges, reads the interpolated colour. Pixels of no chart are dilated
/// from their neighbours. UVs are three per face in face order, u to the right and v down
/// the texture, (0, 0) its top-left corner: pixel (x, y) has its centre at
/// ((x + 0.5) / width, (y + 0.5) / height).
///
/// The cell size is 16 pixels, smaller for meshes so large that the texture would exceed
/// 8192 pixels a side; a mesh that would need cells below 6 pixels fails the run. The new
/// mesh keeps the input's vertices, faces, normals, vertex colours and matrixToWorld. A
/// mesh without faces or vertex colours fails the run. The mesh is borrowed: it must
/// outlive the algorithm's last run.
class MeshColorToTextureAlgorithm : public Algorithm {
public:
    explicit MeshColorToTextureAlgorithm(const Mesh* mesh);
    ~MeshColorToTextureAlgorithm() override;

    /// True for one mesh with faces and vertex colours.
    static bool createCompatible(const DataList& data, Algorithm** algorithm);

    static constexpr int kCellSize = 16;
    static constexpr int kMinimumCellSize = 6;
    static constexpr int kMaximumTextureSize = 8192;

protected:
    int run() override;
    std::string runName() const override;

private:
    const Mesh* m_mesh = nullptr;
};

}  // namespace Tervalon
