#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <vector>

namespace Tervalon {

/// The descriptor of a keypoint: raw bytes and how to read them. Binary descriptors (ORB
/// and the oriented descriptor of Shi-Tomasi corners) are bit strings compared by Hamming
/// distance; float descriptors (SIFT) are vectors of float32 compared by L1, L2 or angle.
struct ByteBuffer {
    enum ElementType { Binary = 0, Float32 = 1 };

    std::vector<uint8_t> bytes;
    ElementType elementType = Binary;

    bool empty() const { return bytes.empty(); }
    /// Number of elements: bytes for binary descriptors, floats for float ones.
    int elementCount() const {
        return elementType == Float32 ? int(bytes.size() / sizeof(float)) : int(bytes.size());
    }
};

/// One detected keypoint.
struct Keypoint {
    /// Position in pixel coordinates (x, y); the centre of the first pixel is (0, 0).
    Eigen::Vector2d location = Eigen::Vector2d::Zero();
    /// Diameter in pixels of the neighbourhood the detector described, rounded; 1 when the
    /// detector has no notion of size.
    int scale = 1;
    /// Orientation in degrees, counter-clockwise in [0, 360); -1 where the detector computes none.
    double angle = -1.0;
    /// Strength of the detection; larger is stronger.
    double response = 0.0;
    ByteBuffer descriptor;
};

/// A correspondence between keypoint `sourceIndex` of one list and `targetIndex` of another.
/// `score` is a distance: smaller is better.
struct FeatureMatch {
    int sourceIndex = 0;
    int targetIndex = 0;
    double score = 0.0;
};

}  // namespace Tervalon
