#pragma once

#include "platform/data/DataList.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Tervalon {

/// Reading and writing data files; the format follows from the file extension
/// (case-insensitive):
///   images:       png, jpg/jpeg, tif/tiff, bmp  -> SharedImageSet (RGB(A) channel order;
///                 8- and 16-bit; tiff also float and several pages, one image per page)
///   meshes:       ply (with faces), obj, stl, off -> Mesh
///   point clouds: ply (without faces), pcd, xyz  -> PointCloud
///   tvl:          our own container (see TvlFormat.h) of image sets and stereo image
///                 sets with their components; also recognised by its signature
/// Every failure throws PyBridgeTools::IOError with a message that names the path.
namespace DataIO {

/// The data stored in `path` (one entry per file), named after the file.
OwningDataList load(const std::string& path);

/// Writes `data` to `path`. The file is first written beside the target under a temporary
/// name and then renamed, so a failed save never leaves a partial file or loses an old one.
/// Returns true; a failure (unknown extension, data the format cannot hold, unwritable
/// folder) throws PyBridgeTools::IOError.
bool save(const Data& data, const std::string& path);

/// Writes a file so that a failure never leaves a partial file or loses the old one:
/// `writer` receives a path with the target's file name inside a fresh folder beside the
/// target and returns whether it succeeded; then every file it wrote there (companion files
/// such as an OBJ's material and texture first, the target last) is renamed into place.
/// Every file is flushed to the disk before the renames, and takes the permission bits of the
/// file it replaces (its owner and group too, where the process may set them). Throws
/// PyBridgeTools::IOError naming `path` when it contains a NUL byte, when the folder does not
/// exist, when the target is a folder, FIFO or other file that is not a regular one, when
/// `writer` returns false or throws, or when a flush or rename fails. The scratch folder is
/// always removed.
void writeFileAtomically(const std::string& path, const std::function<bool(const std::string& scratchPath)>& writer);

/// IOError naming `path` when it contains a NUL byte, which would cut the name short in the
/// libraries below and reach another file.
void refuseEmbeddedNul(const std::string& path);

/// Writes `size` bytes to a new file at `path`, checking every write and the close;
/// std::runtime_error with the system's reason otherwise (for writers of writeFileAtomically).
void writeBytes(const std::string& path, const void* data, size_t size);

/// Writes all `size` bytes to the open file `fd`, at its position or, from `at` when it is
/// not negative, at that offset (pwrite), going on after interruptions: 0 once written, the
/// errno of a write the system refused, or kWroteNothing when it took no byte without a reason.
constexpr int kWroteNothing = -1;
int writeFully(int fd, const void* data, size_t size, int64_t at = -1);

/// The system's reason why it refuses more bytes at the end of the file `path` now (the
/// file-size limit, a full disk), or empty when it takes them (or the file cannot be opened).
/// For writers of writeFileAtomically whose library failed, or left a file cut short, without
/// saying why: the bytes are appended to the scratch file, which is removed anyway.
std::string refusedWrite(const std::string& path);

/// A new file written from start to end, for writers of writeFileAtomically: small pieces
/// are gathered into larger writes, large ones go straight to the file, and the disk is
/// asked to start on what is written while the rest is still coming, so that the flush
/// before the rename waits only for the tail. Every failure throws std::runtime_error with
/// the system's reason.
class FileWriter {
public:
    explicit FileWriter(const std::string& path);
    /// Closes the file without reporting errors when close() was not reached.
    ~FileWriter();
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    void write(const void* data, size_t size);
    /// Writes what is gathered and closes the file, checking both.
    void close();

private:
    void writeThrough(const char* data, size_t size);

    int m_fd = -1;
    std::vector<char> m_pending;
    uint64_t m_written = 0, m_started = 0;
};

/// Lower-case extension of `path` without the dot ("png"), empty when there is none.
std::string extensionOf(const std::string& path);
/// Whether load() knows the extension of `path`.
bool isSupportedExtension(const std::string& path);

}  // namespace DataIO
}  // namespace Tervalon
