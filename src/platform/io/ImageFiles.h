#pragma once

#include <string>

namespace Tervalon {

/// Checks of image files made before OpenCV reads them.
///
/// OpenCV's readers make the most of a damaged file without a word: libjpeg fills the rows a
/// JPEG file lost with grey (it only prints a warning), and a multi-page TIFF file whose later
/// pages are cut off or point past its end comes back with the pages before them.
namespace ImageFiles {

/// Why the structure of the image file at `path` says that it ends early, by its extension
/// (lower case): a JPEG file must reach its end-of-image marker through whole segments and
/// scans; every image directory of a TIFF file (classic or BigTIFF), and every strip or tile
/// it names, must lie within the file. Empty when the file is whole, of another format, or
/// damaged in a way its reader reports itself (a wrong signature, say).
std::string cutShort(const std::string& path, const std::string& extension);

}  // namespace ImageFiles
}  // namespace Tervalon
