#include "platform/io/DataIO.h"

#include "platform/bindings/Errors.h"
#include "platform/core/String.h"
#include "platform/data/LibraryFailure.h"
#include "platform/io/BmpFile.h"
#include "platform/data/Mesh.h"
#include "platform/data/PointCloud.h"
#include "platform/data/SharedImageSet.h"
#include "platform/io/ImagePages.h"
#include "platform/io/JpegFile.h"
#include "platform/io/ObjFile.h"
#include "platform/io/OffFile.h"
#include "platform/io/PcdFile.h"
#include "platform/io/PlyFile.h"
#include "platform/io/PngFile.h"
#include "platform/io/StlFile.h"
#include "platform/io/TiffFile.h"
#include "platform/io/TvlFormat.h"
#include "platform/io/XyzFile.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace Tervalon::DataIO {

namespace {

using PyBridgeTools::IOError;

enum class Format { Unknown, Image, MeshOrCloud, Mesh, Cloud };

const std::set<std::string> kImageExtensions = {"png", "jpg", "jpeg", "tif", "tiff", "bmp"};

Format formatOf(const std::string& extension) {
    if (kImageExtensions.count(extension)) return Format::Image;
    if (extension == "ply") return Format::MeshOrCloud;
    if (extension == "obj" || extension == "stl" || extension == "off") return Format::Mesh;
    if (extension == "pcd" || extension == "xyz") return Format::Cloud;
    return Format::Unknown;
}

bool isTiff(const std::string& extension) { return extension == "tif" || extension == "tiff"; }

using ImagePages::swapRedBlueInPlace;

// Our images are RGB(A) in memory; OpenCV's codecs speak BGR(A).
cv::Mat swapRedBlue(const cv::Mat& image) {
    cv::Mat result;
    if (image.channels() < 3) return image;
    if (image.depth() == CV_8U || image.depth() == CV_16U || image.depth() == CV_32F) {
        cv::cvtColor(image, result, image.channels() == 3 ? cv::COLOR_BGR2RGB : cv::COLOR_BGRA2RGBA);
    } else {
        result = image.clone();
        swapRedBlueInPlace(result);
    }
    return result;
}

std::string stemOf(const std::string& path) { return fs::path(path).stem().string(); }

/// Each format's reader checks its files before it reads them, with our own reader or the
/// library's, and hands over its pages red first.
std::vector<cv::Mat> readImagePages(const std::string& path, const std::string& extension) {
    if (extension == "png") return PngFile::read(path, extension);
    if (extension == "jpg" || extension == "jpeg") return JpegFile::read(path, extension);
    if (isTiff(extension)) return TiffFile::read(path, extension);
    return BmpFile::read(path, extension);
}

OwningDataList loadImages(const std::string& path, const std::string& extension) {
    std::vector<cv::Mat> pages = readImagePages(path, extension);
    auto images = std::make_unique<SharedImageSet>();
    images->setName(stemOf(path));
    for (cv::Mat& page : pages) {
        if (page.channels() == 2 || page.channels() > 4 || ImageDescriptor::pixelTypeFromCvDepth(page.depth()) == 0)
            throw IOError(fmt::format("Unsupported pixel format in image file {}", path));
        images->add(MemImage::fromMat(page));
    }
    OwningDataList result;
    result.add(std::move(images));
    return result;
}

/// Each format's reader checks its files and reads them, with our own reader or Open3D's, and
/// hands over the mesh or point cloud.
std::unique_ptr<Data> readGeometry(const std::string& path, const std::string& extension) {
    if (extension == "ply") return PlyFile::read(path);
    if (extension == "obj") return ObjFile::read(path);
    if (extension == "off") return OffFile::read(path);
    if (extension == "stl") return StlFile::read(path);
    if (extension == "pcd") return PcdFile::read(path);
    return XyzFile::read(path);
}

bool depthSupported(const std::string& extension, int depth) {
    if (extension == "png") return depth == CV_8U || depth == CV_16U;
    if (isTiff(extension))
        return depth == CV_8U || depth == CV_16U || depth == CV_16S || depth == CV_32S || depth == CV_32F ||
               depth == CV_64F;
    return depth == CV_8U;  // jpeg, bmp
}

bool channelsSupported(const std::string& extension, int channels) {
    // A 32-bit BMP has no alpha by the format (the fourth byte is reserved): OpenCV writes the
    // alpha there and reads the file back as three channels.
    if (extension == "jpg" || extension == "jpeg" || extension == "bmp") return channels == 1 || channels == 3;
    return channels == 1 || channels == 3 || channels == 4;
}

void saveImages(const SharedImageSet& images, const std::string& path, const std::string& extension) {
    if (images.empty()) throw IOError(fmt::format("Cannot save an empty image set to {}", path));
    if (images.size() > 1 && !isTiff(extension))
        throw IOError(fmt::format("Cannot save {} images to {}: the format holds one image (use TIFF)",
                                  images.size(), path));
    std::vector<cv::Mat> pages;
    for (const auto& image : images.images()) {
        const MemImage* mem = image->mem();
        if (!mem) throw IOError(fmt::format("Cannot save {}: the image set holds an image without pixels", path));
        if (mem->slices() > 1) throw IOError(fmt::format("Cannot save a 3-D image to {}", path));
        if (!depthSupported(extension, mem->mat().depth()))
            throw IOError(fmt::format("Cannot save {}: the format cannot hold pixels of type {}", path,
                                      ImageDescriptor::pixelTypeName(mem->pixelType())));
        if (!channelsSupported(extension, mem->channels()))
            throw IOError(fmt::format("Cannot save {}: the format cannot hold {} channels", path, mem->channels()));
        // OpenCV's TIFF writer converts colours with cv::cvtColor, which takes none of these
        // (and it printed its failure to stderr).
        const int depth = mem->mat().depth();
        if (isTiff(extension) && mem->channels() >= 3 && (depth == CV_16S || depth == CV_32S || depth == CV_64F))
            throw IOError(fmt::format("Cannot save {}: the format cannot hold {} channels of type {}", path,
                                      mem->channels(), ImageDescriptor::pixelTypeName(mem->pixelType())));
        // libjpeg refuses larger images, and OpenCV's writer then fails without a reason.
        constexpr int kLongestJpegSide = 65500;
        if ((extension == "jpg" || extension == "jpeg") &&
            (mem->mat().cols > kLongestJpegSide || mem->mat().rows > kLongestJpegSide))
            throw IOError(fmt::format("Cannot save {}: the image is {} x {} pixels, and a JPEG file holds at most {} "
                                      "a side",
                                      path, mem->mat().cols, mem->mat().rows, kLongestJpegSide));
        pages.push_back(mem->mat());
    }
    // OpenCV writes float colours as LogLuv, which keeps about three digits of them.
    const std::vector<int> options =
        isTiff(extension) ? std::vector<int>{cv::IMWRITE_TIFF_COMPRESSION, 5 /* LZW */} : std::vector<int>();
    writeFileAtomically(path, [&](const std::string& file) {
        // OpenCV's BMP writer ignores failed writes, and its other writers report one (a
        // full disk) as a bare failure after libpng's or libtiff's complaint on stderr: one
        // image is encoded in memory and written here, where every write is checked and its
        // reason kept; several TIFF pages, which OpenCV encodes only into a file, are written
        // as it would by libtiff here.
        if (pages.size() > 1) {
            TiffFile::write(file, pages);
            return true;
        }
        std::vector<uchar> encoded;
        if (!cv::imencode("." + extension, swapRedBlue(pages.front()), encoded, options)) return false;
        writeBytes(file, encoded.data(), encoded.size());
        return true;
    });
}

void savePointCloud(const PointCloud& cloud, const std::string& path, const std::string& extension) {
    if (formatOf(extension) != Format::Cloud && extension != "ply")
        throw IOError(fmt::format("Cannot save a point cloud as .{} file: {}", extension, path));
    if (cloud.empty()) throw IOError(fmt::format("Cannot save an empty point cloud to {}", path));
    // Open3D's XYZ writer ends the process when its close fails (it throws from a destructor),
    // and its PLY writer prints every failed write to stderr: these two are written by us.
    if (extension == "xyz")
        XyzFile::write(path, cloud);
    else if (extension == "ply")
        PlyFile::write(path, cloud);
    else
        PcdFile::write(path, cloud);
}

void saveMesh(const Mesh& mesh, const std::string& path, const std::string& extension) {
    if (formatOf(extension) != Format::Mesh && extension != "ply")
        throw IOError(fmt::format("Cannot save a mesh as .{} file: {}", extension, path));
    if (mesh.empty()) throw IOError(fmt::format("Cannot save an empty mesh to {}", path));
    const std::string error = mesh.validationError();
    if (!error.empty()) throw IOError(fmt::format("Cannot save an invalid mesh to {}: {}", path, error));
    if (extension == "ply")
        PlyFile::write(path, mesh);
    else if (extension == "off")
        OffFile::write(path, mesh);
    else if (extension == "stl")
        StlFile::write(path, mesh);
    else
        ObjFile::write(path, mesh);
}

}  // namespace

void refuseEmbeddedNul(const std::string& path) {
    if (path.find('\0') != std::string::npos)
        throw IOError(fmt::format("Invalid file name (it contains a NUL byte): {}",
                                  String::replaceAll(path, std::string(1, '\0'), "\\x00")));
}

void writeBytes(const std::string& path, const void* data, size_t size) {
    FileWriter file(path);
    file.write(data, size);
    file.close();
}

int writeFully(int fd, const void* data, size_t size, int64_t at) {
    const auto* bytes = static_cast<const char*>(data);
    for (size_t done = 0; done < size;) {
        const ssize_t n = at < 0 ? ::write(fd, bytes + done, size - done)
                                 : ::pwrite(fd, bytes + done, size - done, off_t(at + int64_t(done)));
        if (n > 0)
            done += size_t(n);
        else if (n == 0)
            return kWroteNothing;
        else if (errno != EINTR)
            return errno;
    }
    return 0;
}

std::string refusedWrite(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return {};
    // More than the rest of the file's last block, which a full disk may still have room for.
    static const std::vector<char> kProbe(size_t(64) << 10);
    int error = writeFully(fd, kProbe.data(), kProbe.size());
    if (error == kWroteNothing) error = 0;
    // Some file systems report a full disk only when the data reach it.
    if (!error && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && !error) error = errno;
    return error ? std::strerror(error) : std::string();
}

namespace {
/// Pieces smaller than this are gathered; larger ones are written as they come.
constexpr size_t kGathered = size_t(1) << 20;
/// Each time this much more is written, the disk is asked to start on it.
constexpr uint64_t kWritebackStep = uint64_t(8) << 20;
}  // namespace

FileWriter::FileWriter(const std::string& path) {
    m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (m_fd < 0) throw std::runtime_error(std::strerror(errno));
}

FileWriter::~FileWriter() {
    if (m_fd >= 0) ::close(m_fd);
}

void FileWriter::write(const void* data, size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    if (m_pending.size() + size <= kGathered) {
        m_pending.insert(m_pending.end(), bytes, bytes + size);
        return;
    }
    writeThrough(m_pending.data(), m_pending.size());
    m_pending.clear();
    if (size <= kGathered)
        m_pending.insert(m_pending.end(), bytes, bytes + size);
    else
        writeThrough(bytes, size);
}

void FileWriter::close() {
    writeThrough(m_pending.data(), m_pending.size());
    m_pending.clear();
    const int fd = m_fd;
    m_fd = -1;
    if (::close(fd) != 0) throw std::runtime_error(std::strerror(errno));
}

void FileWriter::writeThrough(const char* data, size_t size) {
    if (const int error = writeFully(m_fd, data, size))
        throw std::runtime_error(error == kWroteNothing ? "nothing could be written" : std::strerror(error));
    m_written += size;
#ifdef __linux__
    // Only a request: the flush before the rename still waits for every page and reports
    // what failed.
    if (m_written - m_started >= kWritebackStep) {
        ::sync_file_range(m_fd, off64_t(m_started), off64_t(m_written - m_started), SYNC_FILE_RANGE_WRITE);
        m_started = m_written;
    }
#endif
}

namespace {

/// Gives the new file `fd` the permission bits of the file it is about to replace, and its owner
/// and group where the process may set them, as writing the file in place would have kept
/// them: a private file must not become readable by everyone because it was saved. A new file
/// keeps what its writer's open() gave it. The error that prevented it, or 0.
int takeOwnerAndMode(int fd, const fs::path& replaced) {
    struct stat old {};
    if (::stat(replaced.c_str(), &old) != 0 || !S_ISREG(old.st_mode)) return 0;
    // Only a privileged process may give a file away; any process may keep a group it is in.
    // Where neither is allowed the file is the writer's own, as it would be after a copy.
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) (void)!::fchown(fd, uid_t(-1), old.st_gid);
    // New contents do not inherit the right to run with the file's owner or group, which a
    // write in place takes away as well.
    const mode_t mode = old.st_mode & 07777 & ~mode_t(S_ISUID | S_ISGID);
    return ::fchmod(fd, mode) == 0 ? 0 : errno;
}

}  // namespace

void writeFileAtomically(const std::string& path, const std::function<bool(const std::string&)>& writer) {
    refuseEmbeddedNul(path);
    std::error_code ec;
    // Saving through a symbolic link updates the file it points to, as writing to it directly
    // would; renaming onto the link would replace the link and leave that file unchanged.
    fs::path target(path);
    for (int hop = 0; hop < 40 && fs::is_symlink(target, ec); ++hop) {
        const fs::path next = fs::read_symlink(target, ec);
        if (ec) break;
        target = next.is_absolute() ? next : target.parent_path() / next;
    }
    if (fs::is_symlink(target, ec))
        throw IOError(fmt::format("Could not save {}: too many levels of symbolic links", path));
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    if (!fs::is_directory(folder, ec))
        throw IOError(fs::exists(folder, ec)
                          ? fmt::format("Could not save {}: {} is not a folder", path, folder.string())
                          : fmt::format("Could not save {}: the folder {} does not exist", path, folder.string()));
    if (fs::is_directory(target, ec))
        throw IOError(fmt::format("Could not save {}: it is a folder", path));
    // A FIFO or device is written to by programs that expect it to stay what it is.
    if (fs::exists(target, ec) && !fs::is_regular_file(target, ec))
        throw IOError(fmt::format("Could not save {}: it is not a regular file", path));

    // The scratch folder's name is short: the file inside keeps the target's name, which may
    // be as long as the file system allows.
    // Only we may enter it: what is written there stays private until it takes the mode of the
    // file it replaces.
    std::random_device seed;
    std::mt19937_64 random(seed());
    fs::path scratch;
    int refused = 0;
    for (int attempt = 0; attempt < 16 && scratch.empty(); ++attempt) {
        fs::path candidate = folder / fmt::format(".saving-{:012x}", random() & 0xffffffffffffULL);
        if (::mkdir(candidate.c_str(), 0700) == 0)
            scratch = candidate;
        else
            refused = errno;
    }
    if (scratch.empty())
        throw IOError(fmt::format("Could not save {}: cannot write into {} ({})", path, folder.string(),
                                  std::strerror(refused)));

    struct Cleanup {
        fs::path dir;
        ~Cleanup() {
            std::error_code ignored;
            fs::remove_all(dir, ignored);
        }
    } cleanup{scratch};

    const fs::path scratchFile = scratch / target.filename();
    bool written = false;
    std::string reason;
    try {
        written = writer(scratchFile.string());
    } catch (const IOError&) {
        throw;
    } catch (const std::exception& e) {
        reason = e.what();
    }
    if (!written || !fs::is_regular_file(scratchFile, ec))
        throw IOError(reason.empty() ? fmt::format("Could not save {}", path)
                                     : fmt::format("Could not save {}: {}", path, reason));
    // Some file systems report a full disk only when the data reach it.
    for (const auto& entry : fs::directory_iterator(scratch)) {
        const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
        int error = fd < 0 ? errno : 0;
        if (!error) error = takeOwnerAndMode(fd, entry.path() == scratchFile ? target : folder / entry.path().filename());
        if (!error && ::fsync(fd) != 0) error = errno;
        if (fd >= 0) ::close(fd);
        if (error) throw IOError(fmt::format("Could not save {}: {}", path, std::strerror(error)));
    }

    for (const auto& entry : fs::directory_iterator(scratch)) {
        if (entry.path() == scratchFile) continue;
        fs::rename(entry.path(), folder / entry.path().filename(), ec);
        if (ec) throw IOError(fmt::format("Could not save {}: {}", path, ec.message()));
    }
    fs::rename(scratchFile, target, ec);
    if (ec) throw IOError(fmt::format("Could not save {}: {}", path, ec.message()));
}

std::string extensionOf(const std::string& path) {
    std::string extension = fs::path(path).extension().string();
    if (!extension.empty() && extension.front() == '.') extension.erase(0, 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return extension;
}

bool isSupportedExtension(const std::string& path) {
    const std::string extension = extensionOf(path);
    return extension == "tvl" || formatOf(extension) != Format::Unknown;
}

namespace {

OwningDataList loadFile(const std::string& path) {
    // Reading a FIFO would wait for a writer, a device might never end: neither is a file
    // that holds data, and "not found" would send the caller looking in the wrong place.
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (fs::exists(status) && !fs::is_regular_file(status))
        throw IOError(fmt::format("Could not read {}: it is not a regular file", path));
    const std::string extension = extensionOf(path);
    const Format format = formatOf(extension);
    if (extension == "tvl" || (format == Format::Unknown && Tvl::hasSignature(path))) return Tvl::load(path);
    if (format == Format::Unknown)
        throw IOError(fmt::format("Unsupported file format{}: {}",
                                  extension.empty() ? std::string() : " '." + extension + "'", path));
    if (!fs::is_regular_file(status)) throw IOError(fmt::format("File not found: {}", path));
    if (format == Format::Image) return loadImages(path, extension);
    OwningDataList result;
    result.add(readGeometry(path, extension));
    return result;
}

}  // namespace

OwningDataList load(const std::string& path) {
    refuseEmbeddedNul(path);
    try {
        return loadFile(path);
    } catch (const OutOfMemory&) {
        throw;
    } catch (const std::bad_alloc& e) {
        // Where no reader knew what it was allocating (a file of text growing its vectors, or a
        // library's reader), the failure still names the file: "std::bad_alloc" alone did not.
        throw OutOfMemory(fmt::format("Could not read {}: {}", path, libraryFailure(e)));
    }
}

bool save(const Data& data, const std::string& path) {
    refuseEmbeddedNul(path);
    const std::string extension = extensionOf(path);
    if (extension == "tvl") {
        Tvl::save({&data}, path);
        return true;
    }
    const Format format = formatOf(extension);
    if (format == Format::Unknown)
        throw IOError(fmt::format("Unsupported file format{}: {}",
                                  extension.empty() ? std::string() : " '." + extension + "'", path));
    if (const auto* images = dynamic_cast<const SharedImageSet*>(&data)) {
        if (format != Format::Image)
            throw IOError(fmt::format("Cannot save an image set as .{} file: {}", extension, path));
        saveImages(*images, path, extension);
    } else if (const auto* cloud = dynamic_cast<const PointCloud*>(&data)) {
        savePointCloud(*cloud, path, extension);
    } else if (const auto* mesh = dynamic_cast<const Mesh*>(&data)) {
        saveMesh(*mesh, path, extension);
    } else {
        throw IOError(fmt::format("Cannot save data of kind {} as .{} file: {}", kindName(data.kind()), extension, path));
    }
    return true;
}

}  // namespace Tervalon::DataIO
