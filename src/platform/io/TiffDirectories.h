#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Tervalon {

class FileBytes;

/// The chain of image directories of a TIFF file (classic or BigTIFF, either byte order),
/// walked without libtiff and without reading past the file's end: libtiff's reader trusts
/// the offsets it holds, and OpenCV then returns the pages before a page cut off as the whole
/// file.
namespace TiffDirectories {

/// Classic or BigTIFF, either byte order.
bool hasSignature(FileBytes& file);

/// Why the directories of a TIFF file, or the strips and tiles they name, do not lie within
/// it, or why their chain closes a loop. `directories` receives their offsets in the order of
/// their chain.
std::string cutShort(FileBytes& file, std::vector<uint64_t>& directories);

}  // namespace TiffDirectories
}  // namespace Tervalon
