/*
 * Picks the checking reader by lower-case extension and returns its damage reason, which is empty
 * for any other extension.
 */
#include "platform/io/ImageReaders.h"

#include "platform/io/BmpFile.h"
#include "platform/io/JpegFile.h"
#include "platform/io/PngFile.h"
#include "platform/io/TiffFile.h"

#include <opencv2/core.hpp>

namespace Tervalon::ImageReaders {

std::string readChecked(const std::string& path, const std::string& extension, std::vector<unsigned char>* forOpenCv,
                        cv::Mat* pixels) {
    // Both outputs are emptied first, so a reused buffer or matrix stays empty for TIFF, BMP and
    // unknown extensions, which never fill them.
    if (forOpenCv) forOpenCv->clear();
    if (pixels) pixels->release();
    if (extension == "jpg" || extension == "jpeg") return JpegFile::readChecked(path, pixels);
    if (extension == "tif" || extension == "tiff") return TiffFile::readChecked(path);
    if (extension == "png") return PngFile::readChecked(path, pixels, forOpenCv);
    if (extension == "bmp") return BmpFile::headerDamage(path);
    return {};
}

}  // namespace Tervalon::ImageReaders
