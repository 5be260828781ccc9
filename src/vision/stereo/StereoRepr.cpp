/*
 * Builds the text shown by Python's repr for a stereo pair and a stereo image set.
 * stereoSharedImageSetRepr writes the size, then lists each side through writeImageSetListing.
 * That listing turns each image into text with sharedImageRepr, which uses imageDescription and
 * pixelTypeName. The functions keep no state between calls. Null halves, sets and images are
 * either written as an empty image or skipped, never dereferenced.
 */
#include "vision/stereo/StereoRepr.h"

#include "platform/data/SharedImageSet.h"
#include "platform/vision/stereo/StereoImage.h"
#include "platform/vision/stereo/StereoSharedImageSet.h"

#include <cmath>
#include <sstream>

namespace Tervalon::VisionPython {

namespace {

// Spacing values equal to 1 are the default; NaN is never equal and so always shown.
bool isOne(double value) { return !std::isunordered(value, 1.0) && value == 1.0; }
// NaN compares unordered with everything, so a spacing with a NaN component never counts as
// uniform and is written out as all three values.
bool same(double a, double b) { return !std::isunordered(a, b) && a == b; }

std::string missingImageRepr() { return "tervalon.SharedImage()"; }

}  // namespace

// Codes not listed in the switch fall to "Unknown", not an error, so a repr never throws on an
// unexpected pixel type.
std::string pixelTypeName(int pixelType) {
    switch (pixelType) {
        case 5120: return "BYTE";
        case 5121: return "UBYTE";
        case 5122: return "SHORT";
        case 5123: return "USHORT";
        case 5124: return "INT";
        case 5125: return "UINT";
        case 5126: return "FLOAT";
        case 5130: return "DOUBLE";
        case 5131: return "HFLOAT";
        default: return "Unknown";
    }
}

// Width is always written; height, slices and channels only when above 1. A 640 x 480 one-slice
// RGB image with metric spacing (0.5, 0.5, 1) gives "UBYTE width: 640 height: 480 channels: 3
// spacing: 0.5x0.5x1 mm".
std::string imageDescription(const Image& image) {
    std::ostringstream out;
    out << pixelTypeName(image.pixelType()) << " width: " << image.width();
    if (image.height() > 1) out << " height: " << image.height();
    if (image.slices() > 1) out << " slices: " << image.slices();
    if (image.channels() > 1) out << " channels: " << image.channels();
    const Eigen::Vector3d& spacing = image.spacing();
    // Spacing is shown when the image is metric, even if it is all ones, or when any component
    // differs from 1. A non-metric image with spacing (1, 1, 1) shows none.
    if (image.isMetric() || !isOne(spacing.x()) || !isOne(spacing.y()) || !isOne(spacing.z())) {
        out << " spacing: ";
        // Equal components are written once: non-metric spacing (2, 2, 2) gives " spacing: 2 pix".
        if (same(spacing.x(), spacing.y()) && same(spacing.x(), spacing.z()))
            out << spacing.x();
        else
            out << spacing.x() << "x" << spacing.y() << "x" << spacing.z();
        out << " " << (image.isMetric() ? "mm" : "pix");
    }
    return out.str();
}

std::string sharedImageRepr(const SharedImage& image) {
    if (const Image* pixels = image.img()) return "tervalon.SharedImage(" + imageDescription(*pixels) + ")";
    return missingImageRepr();
}

void writeImageSetListing(std::ostream& out, const SharedImageSet& images) {
    // A single image is written inline, with no newline or indent; two or more go one per indented
    // line.
    const bool several = images.size() > 1;
    if (several) out << "\n";
    // An empty set writes nothing at all. The leading newline above is only written when size > 1,
    // so it never comes before an empty listing.
    if (images.size() <= 0) return;
    for (int i = 0; i < images.size(); ++i) {
        const int n = images.size();
        // This elides the middle of long sets. For n = 6, indices 2..4 are skipped, so 0, 1,
        // "...", 5 are written; for n = 5, only 0, 1 and 4. A set of four or fewer is written in
        // full.
        if (n > 4 && i >= 2 && i <= n - 2) continue;
        // Indices are always in range here, so get() never falls back to the selected image.
        const SharedImage* image = images.get(i);
        // A null image is left out without a placeholder, so the number of lines can be smaller
        // than the size.
        if (!image) continue;
        if (several) out << "    ";
        out << sharedImageRepr(*image);
        if (several) {
            // The last index is never elided, so the comma rule leaves no trailing comma after the
            // final entry.
            if (i < n - 1) out << ",";
            out << "\n";
        }
        // The ellipsis line goes right after index 1, which is exactly where the skipped range
        // starts.
        if (n > 4 && i == 1) out << "    ..." << "\n";
    }
}

// Each half is checked separately, so a pair missing one half still prints the other in full.
std::string stereoImageRepr(const StereoImage& pair) {
    std::ostringstream out;
    const auto left = pair.left();
    const auto right = pair.right();
    out << "tervalon.StereoImage(" << "\n"
        << "    left:  " << (left ? sharedImageRepr(*left) : missingImageRepr()) << "\n"
        << "    right: " << (right ? sharedImageRepr(*right) : missingImageRepr()) << "\n"
        << ")";
    return out.str();
}

std::string stereoSharedImageSetRepr(const StereoSharedImageSet& set) {
    std::ostringstream out;
    // Output looks like "tervalon.StereoSharedImageSet(size: 1, left:[tervalon.SharedImage(...)],
    // right:[...])". A missing left or right set leaves its brackets empty.
    out << "tervalon.StereoSharedImageSet(" << "size: " << set.size() << ", left:[";
    if (const auto left = set.leftImageSet()) writeImageSetListing(out, *left);
    out << "], right:[";
    if (const auto right = set.rightImageSet()) writeImageSetListing(out, *right);
    out << "])";
    return out.str();
}

}  // namespace Tervalon::VisionPython
