#pragma once

#include <string>
#include <vector>

namespace cv {
class Mat;
}

namespace Tervalon {

/// The readers of image files, chosen by extension, for a file that is not loaded as data of
/// its own (an OBJ file's texture).
namespace ImageReaders {

/// Reads the image file at `path` with the reader of its extension (lower case), checking it
/// whole as that format's readChecked does: returns why it is cut short or damaged; empty
/// when it is whole, of another format, or not what its extension says. For a JPEG or PNG
/// file, `pixels` (when given) receives the pixels our own reader decoded, blue first as
/// OpenCV's reader makes them, and `forOpenCv` (when given) the bytes of a PNG file to
/// decode in its place where our reader leaves it to OpenCV's; both stay empty otherwise
/// (TIFF and BMP files are only checked).
std::string readChecked(const std::string& path, const std::string& extension,
                        std::vector<unsigned char>* forOpenCv = nullptr, cv::Mat* pixels = nullptr);

}  // namespace ImageReaders
}  // namespace Tervalon
