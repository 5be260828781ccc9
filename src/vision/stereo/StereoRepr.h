#pragma once

#include <ostream>
#include <string>

namespace Tervalon {
class Image;
class SharedImage;
class SharedImageSet;
class StereoImage;
class StereoSharedImageSet;
}  // namespace Tervalon

// The texts behind StereoImage.__repr__ and StereoSharedImageSet.__repr__. A missing half,
// image set or image is written as such, never dereferenced.
namespace Tervalon::VisionPython {

/// "UBYTE", "FLOAT", ... for an OpenGL pixel-type code; "Unknown" for any other code.
std::string pixelTypeName(int pixelType);
/// "UBYTE width: 640 height: 480 channels: 3 spacing: 0.5x0.5x1 mm"
std::string imageDescription(const Image& image);
/// "tervalon.SharedImage(<description>)", or "tervalon.SharedImage()" without pixels.
std::string sharedImageRepr(const SharedImage& image);
/// Appends the images of the set, one per line when there are several, eliding the middle
/// of sets longer than four.
void writeImageSetListing(std::ostream& out, const SharedImageSet& images);
std::string stereoImageRepr(const StereoImage& pair);
std::string stereoSharedImageSetRepr(const StereoSharedImageSet& set);

}  // namespace Tervalon::VisionPython
