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
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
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

/// A file descriptor, closed when it goes.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    void reset() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
};

// Libraries that want a path reach an open file, even one without a name, through this one.
std::string descriptorPath(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

[[noreturn]] void failSave(const std::string& path, int error) {
    if (error == ELOOP) throw IOError(fmt::format("Could not save {}: too many levels of symbolic links", path));
    throw IOError(fmt::format("Could not save {}: {}", path, std::strerror(error)));
}

std::string folderOf(const std::string& path) {
    const fs::path parent = fs::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

/// A file a save writes, opened the way a program writing it in place opens it.
struct Destination {
    std::string path;      // as the caller gave it, for messages and for opening it
    Descriptor file;       // open for writing; none while no file is there
    struct stat old {};    // what it was when opened
    Descriptor folder;     // (O_PATH) the folder that holds its name...
    std::string name;      // ...and that name, empty where it is not known
    bool created = false;  // this save made it, empty, to write it in place
};

/// Opens `path` for writing, without truncating it, so that the kernel decides whether this
/// process may write the file as it does for every other program: permissions, symbolic links
/// it refuses to follow (in sticky folders, or loops), files that may only grow. A missing file
/// leaves `file` empty unless `create`, where it is made as open() makes it.
Destination openDestination(const std::string& path, bool create) {
    Destination d;
    d.path = path;
    const std::string folder = folderOf(path);
    struct stat status {};
    const bool exists = ::stat(path.c_str(), &status) == 0;
    // A FIFO or device is written to by programs that expect it to stay what it is, and opening
    // one may wait for a reader or do something.
    if (exists && !S_ISREG(status.st_mode))
        throw IOError(S_ISDIR(status.st_mode) ? fmt::format("Could not save {}: it is a folder", path)
                                              : fmt::format("Could not save {}: it is not a regular file", path));
    const int flags = O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    // O_CREAT on a file that is there makes nothing, but has the kernel refuse another user's
    // file in a sticky folder where fs.protected_regular asks it to, as it refuses fopen.
    int fd = create ? ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0666)
                    : ::open(path.c_str(), flags | (exists ? O_CREAT : 0), 0666);
    d.created = fd >= 0 && create;
    // Another program made the file meanwhile, or the name is a link to a file yet to be made.
    if (fd < 0 && create && errno == EEXIST) fd = ::open(path.c_str(), flags | O_CREAT, 0666);
    if (fd < 0) {
        const int error = errno;
        struct stat folderStatus {};
        const bool folderThere = ::stat(folder.c_str(), &folderStatus) == 0;
        if ((error == ENOENT || error == ENOTDIR) && folderThere && !S_ISDIR(folderStatus.st_mode))
            throw IOError(fmt::format("Could not save {}: {} is not a folder", path, folder));
        if (error == ENOENT && !folderThere)
            throw IOError(fmt::format("Could not save {}: the folder {} does not exist", path, folder));
        if (error == EISDIR) throw IOError(fmt::format("Could not save {}: it is a folder", path));
        if (error == ENXIO) throw IOError(fmt::format("Could not save {}: it is not a regular file", path));
        if (error != ENOENT || create) failSave(path, error);
        d.folder = Descriptor(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!d.folder) failSave(path, errno);
        d.name = fs::path(path).filename().string();
        return d;
    }
    d.file = Descriptor(fd);
    if (::fstat(fd, &d.old) != 0) failSave(path, errno);
    if (!S_ISREG(d.old.st_mode)) throw IOError(fmt::format("Could not save {}: it is not a regular file", path));

    // Where the file's name is, for a rename onto it: under the name given, or, through a
    // symbolic link, under the one the kernel knows it by. Unknown where neither is this file.
    auto holds = [&](const std::string& in, const std::string& name) {
        Descriptor dir(::open(in.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat named {};
        if (!dir || name.empty() || ::fstatat(dir.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(named.st_mode) || !sameFile(named, d.old))
            return false;
        d.folder = std::move(dir);
        d.name = name;
        return true;
    };
    if (holds(folder, fs::path(path).filename().string())) return d;
    std::string real(4096, '\0');
    const ssize_t length = ::readlink(descriptorPath(fd).c_str(), real.data(), real.size());
    if (length > 0 && size_t(length) < real.size() && real[0] == '/') {
        real.resize(size_t(length));
        holds(folderOf(real), fs::path(real).filename().string());
    }
    return d;
}

/// Scratch folders for writers that need a name, one per save, live in this folder (one per
/// user) beside the target. Each save holds a shared lock on it while it writes: a folder no
/// save holds was left by a save that was killed, and the next save there removes it.
std::string scratchParentName() { return fmt::format(".saving-{}", ::geteuid()); }

/// Removes everything in the folder `dir` and, `depth` levels down, in the folders there.
void removeContents(int dir, int depth) {
    std::vector<std::string> names;
    if (DIR* listing = ::fdopendir(::dup(dir))) {
        // The copy shares the position of `dir`, which an earlier listing left at the end.
        ::rewinddir(listing);
        while (const dirent* entry = ::readdir(listing))
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.emplace_back(entry->d_name);
        ::closedir(listing);
    }
    for (const std::string& name : names) {
        if (::unlinkat(dir, name.c_str(), 0) == 0 || errno != EISDIR || depth == 0) continue;
        Descriptor inner(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (inner) removeContents(inner.get(), depth - 1);
        ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
    }
}

/// Removes the scratch parent `parent` (named `name` in `folder`) once no save holds it.
void removeUnheldScratch(int folder, const Descriptor& parent, const std::string& name) {
    struct stat status {};
    if (::flock(parent.get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(parent.get(), &status) != 0 ||
        status.st_uid != ::geteuid() || status.st_nlink == 0)
        return;
    removeContents(parent.get(), 1);
    ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
}

void sweepScratch(int folder) {
    const std::string name = scratchParentName();
    struct stat status {};
    if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(status.st_mode)) return;
    Descriptor parent(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (parent) removeUnheldScratch(folder, parent, name);
}

/// A private folder for one save's files (0700), removed with them when the save ends.
class ScratchFolder {
public:
    /// 0, or the error that kept it from being made in `folder`.
    int make(int folder) {
        // Its own copy: the caller's may be closed before this folder is removed.
        m_folder = Descriptor(::dup(folder));
        if (!m_folder) return errno;
        m_parentName = scratchParentName();
        std::random_device seed;
        std::mt19937_64 random(seed());
        for (int attempt = 0; attempt < 16; ++attempt) {
            if (::mkdirat(folder, m_parentName.c_str(), 0700) != 0 && errno != EEXIST) return errno;
            m_parent = Descriptor(::openat(folder, m_parentName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!m_parent) {
                if (errno == ENOENT) continue;
                return errno;
            }
            struct stat status {};
            // Someone else's folder under our name is not used, nor removed.
            if (::fstat(m_parent.get(), &status) != 0 || status.st_uid != ::geteuid()) return EEXIST;
            ::flock(m_parent.get(), LOCK_SH);
            // A save that found it unheld removed it before the lock was taken.
            if (::fstat(m_parent.get(), &status) != 0 || status.st_nlink == 0) continue;
            m_ownName = fmt::format("{:012x}", random() & 0xffffffffffffULL);
            if (::mkdirat(m_parent.get(), m_ownName.c_str(), 0700) != 0) {
                if (errno == EEXIST || errno == ENOENT) continue;
                return errno;
            }
            m_own = Descriptor(::openat(m_parent.get(), m_ownName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (m_own) return 0;
        }
        return EEXIST;
    }
    ~ScratchFolder() {
        if (m_own) {
            removeContents(m_own.get(), 0);
            ::unlinkat(m_parent.get(), m_ownName.c_str(), AT_REMOVEDIR);
        }
        if (m_parent) removeUnheldScratch(m_folder.get(), m_parent, m_parentName);
    }
    int get() const { return m_own.get(); }
    /// The names of the files written into it.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        if (DIR* listing = ::fdopendir(::dup(m_own.get()))) {
            ::rewinddir(listing);
            while (const dirent* entry = ::readdir(listing))
                if (entry->d_type == DT_REG || entry->d_type == DT_UNKNOWN) names.emplace_back(entry->d_name);
            ::closedir(listing);
        }
        return names;
    }

private:
    Descriptor m_folder, m_parent, m_own;
    std::string m_parentName, m_ownName;
};

int flushed(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

std::vector<std::string> attributeNames(int fd) {
    std::vector<std::string> names;
    std::string list;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const ssize_t size = ::flistxattr(fd, nullptr, 0);
        if (size <= 0) return names;
        list.assign(size_t(size), '\0');
        const ssize_t got = ::flistxattr(fd, list.data(), list.size());
        if (got < 0 && errno == ERANGE) continue;
        if (got < 0) return names;
        list.resize(size_t(got));
        break;
    }
    for (size_t at = 0; at < list.size();) {
        const size_t end = list.find('\0', at);
        names.push_back(list.substr(at, end - at));
        at = end == std::string::npos ? list.size() : end + 1;
    }
    return names;
}

/// Makes the new file `scratch` (`now`) what the old one is, as a write in place would leave it: its
/// owner and group, its mode, its ACL and extended attributes. Set-id bits and file capabilities
/// go, as new contents do not inherit the right to run with them. False where the process may
/// not give it one of them: the old file then has to be written in place.
bool takeOver(int scratch, const struct stat& now, const Destination& d) {
    if ((now.st_uid != d.old.st_uid || now.st_gid != d.old.st_gid) &&
        ::fchown(scratch, d.old.st_uid, d.old.st_gid) != 0)
        return false;
    if (::fchmod(scratch, d.old.st_mode & 07777 & ~mode_t(S_ISUID | S_ISGID)) != 0) return false;
    const std::vector<std::string> kept = attributeNames(d.file.get());
    std::string value;
    for (const std::string& name : kept) {
        if (name == "security.capability") continue;
        const ssize_t size = ::fgetxattr(d.file.get(), name.c_str(), nullptr, 0);
        if (size < 0) return false;
        value.assign(size_t(size), '\0');
        const ssize_t got = ::fgetxattr(d.file.get(), name.c_str(), value.data(), value.size());
        if (got < 0 || ::fsetxattr(scratch, name.c_str(), value.data(), size_t(got), 0) != 0) return false;
    }
    // A default ACL of the folder gave the new file one that the old file does not have.
    for (const std::string& name : attributeNames(scratch))
        if (std::find(kept.begin(), kept.end(), name) == kept.end() && ::fremovexattr(scratch, name.c_str()) != 0)
            return false;
    return true;
}

/// Renames `scratch`, whose contents are on the disk, over the file of `d` under a name that
/// exists only between the two calls. False where the folder does not allow it.
bool renameOver(int scratch, const Destination& d) {
    std::random_device seed;
    std::mt19937_64 random(seed());
    const std::string source = descriptorPath(scratch);
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string temporary = fmt::format(".saving-{:012x}", random() & 0xffffffffffffULL);
        if (::linkat(AT_FDCWD, source.c_str(), d.folder.get(), temporary.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        if (::renameat(d.folder.get(), temporary.c_str(), d.folder.get(), d.name.c_str()) == 0) return true;
        ::unlinkat(d.folder.get(), temporary.c_str(), 0);
        return false;
    }
    return false;
}

/// Writes the contents of `scratch` over those of the file of `d`, as a program writing it in
/// place does, but only once they are complete; a full disk or the file-size limit stops it
/// before the old contents are touched.
void writeInPlace(int scratch, Destination& d) {
    struct stat source {};
    if (::fstat(scratch, &source) != 0) failSave(d.path, errno);
    const int fd = d.file.get();
    if (source.st_size > d.old.st_size) {
        rlimit limit {};
        if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
            rlim_t(source.st_size) > limit.rlim_cur)
            failSave(d.path, EFBIG);
        if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, source.st_size) != 0 && errno != EOPNOTSUPP && errno != ENOSYS)
            failSave(d.path, errno);
    }
    std::vector<char> buffer(size_t(1) << 20);
    for (off_t at = 0; at < source.st_size;) {
        const ssize_t got = ::pread(scratch, buffer.data(), std::min<size_t>(buffer.size(), size_t(source.st_size - at)), at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) failSave(d.path, got < 0 ? errno : EIO);
        if (const int error = writeFully(fd, buffer.data(), size_t(got), at))
            failSave(d.path, error == kWroteNothing ? EIO : error);
        at += got;
    }
    if (::ftruncate(fd, source.st_size) != 0) failSave(d.path, errno);
    if (const int error = flushed(fd)) failSave(d.path, error);
    // A privileged writer keeps them where the kernel takes them from anyone else.
    if (d.old.st_mode & (S_ISUID | S_ISGID)) (void)!::fchmod(fd, d.old.st_mode & 07777 & ~mode_t(S_ISUID | S_ISGID));
}

/// Puts the complete contents of `scratch` in the place of the file of `d`: a new file appears
/// whole under its name; an old one is replaced by a rename where that leaves it what it was
/// (one name, its owner, mode and attributes), and written in place otherwise.
void commit(int scratch, Destination& d) {
    struct stat status {};
    if (::fstat(scratch, &status) != 0) failSave(d.path, errno);
    bool isFlushed = false;
    auto flush = [&] {
        if (isFlushed) return;
        if (const int error = flushed(scratch)) failSave(d.path, error);
        isFlushed = true;
    };
    if (!d.file) {
        if (d.folder) {
            flush();
            if (::linkat(AT_FDCWD, descriptorPath(scratch).c_str(), d.folder.get(), d.name.c_str(), AT_SYMLINK_FOLLOW) == 0)
                return;
            if (errno != EEXIST && errno != EXDEV) failSave(d.path, errno);
        }
        d = openDestination(d.path, true);
    }
    if (d.old.st_nlink == 1 && d.folder && status.st_dev == d.old.st_dev && takeOver(scratch, status, d)) {
        flush();
        if (renameOver(scratch, d)) return;
    }
    try {
        writeInPlace(scratch, d);
    } catch (...) {
        struct stat named {};
        if (d.created && ::fstatat(d.folder.get(), d.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            sameFile(named, d.old))
            ::unlinkat(d.folder.get(), d.name.c_str(), 0);
        throw;
    }
}

bool createRefused(int error) { return error == EACCES || error == EPERM || error == EROFS; }

[[noreturn]] void refuseFolder(const std::string& path, int error) {
    throw IOError(
        fmt::format("Could not save {}: cannot write into {} ({})", path, folderOf(path), std::strerror(error)));
}

void runWriter(const std::string& path, const std::function<bool(const std::string&)>& writer,
               const std::string& scratchPath) {
    bool written = false;
    std::string reason;
    try {
        written = writer(scratchPath);
    } catch (const IOError&) {
        throw;
    } catch (const std::exception& e) {
        reason = e.what();
    }
    if (!written)
        throw IOError(reason.empty() ? fmt::format("Could not save {}", path)
                                     : fmt::format("Could not save {}: {}", path, reason));
}

}  // namespace

void writeFileAtomically(const std::string& path, const std::function<bool(const std::string&)>& writer,
                         ScratchName scratchName) {
    refuseEmbeddedNul(path);
    Destination target = openDestination(path, false);
    if (target.folder) sweepScratch(target.folder.get());

    if (scratchName == ScratchName::Any) {
        // Unnamed until it is complete, so that nothing is left of it when the process dies.
        Descriptor scratch;
        if (target.folder) {
            scratch = Descriptor(::openat(target.folder.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
            if (!scratch && !target.file && createRefused(errno)) refuseFolder(path, errno);
        }
        // In a folder closed to us, or on a file system without unnamed files, the contents
        // wait in memory until they are written in place.
        if (!scratch) scratch = Descriptor(::memfd_create("tervalon-save", MFD_CLOEXEC));
        if (!scratch) failSave(path, errno);
        runWriter(path, writer, descriptorPath(scratch.get()));
        commit(scratch.get(), target);
        return;
    }

    ScratchFolder scratch;
    int error = target.folder ? scratch.make(target.folder.get()) : ENOENT;
    if (error && !target.file && createRefused(error)) refuseFolder(path, error);
    if (error) {
        Descriptor temporary(::open(fs::temp_directory_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (temporary) sweepScratch(temporary.get());
        error = temporary ? scratch.make(temporary.get()) : errno;
        if (error) failSave(path, error);
    }
    const std::string name = fs::path(path).filename().string();
    runWriter(path, writer, descriptorPath(scratch.get()) + "/" + name);
    std::vector<std::string> files = scratch.files();
    if (std::find(files.begin(), files.end(), name) == files.end())
        throw IOError(fmt::format("Could not save {}", path));
    // Companion files (an OBJ file's material and texture) go first, the target last; each is
    // opened as a program writing it beside the target would, before any is replaced.
    std::stable_partition(files.begin(), files.end(), [&](const std::string& file) { return file != name; });
    std::vector<std::pair<Descriptor, Destination>> commits;
    for (const std::string& file : files) {
        Descriptor written(::openat(scratch.get(), file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!written) failSave(path, errno);
        Destination destination = file == name ? std::move(target) : openDestination((fs::path(folderOf(path)) / file).string(), false);
        commits.emplace_back(std::move(written), std::move(destination));
    }
    for (auto& [written, destination] : commits) {
        try {
            commit(written.get(), destination);
        } catch (const IOError& e) {
            // A companion's failure is the save's: name the target, as the caller knows it.
            if (destination.path == path) throw;
            const std::string prefix = fmt::format("Could not save {}", destination.path);
            const std::string what = e.what();
            throw IOError(fmt::format("Could not save {}: {}{}", path, destination.path,
                                      what.substr(std::min(prefix.size(), what.size()))));
        }
    }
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
