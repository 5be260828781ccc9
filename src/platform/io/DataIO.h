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

/// Writes `data` to `path` through writeFileAtomically. Returns true; a failure (unknown
/// extension, data the format cannot hold, a file or folder the process may not write) throws
/// PyBridgeTools::IOError.
bool save(const Data& data, const std::string& path);

/// What the path handed to the writer of writeFileAtomically names.
enum class ScratchName {
    /// A file without a name (/proc/self/fd/N), for writers that only write to the path.
    Any,
    /// A file with the target's name in a private folder, for writers that put that name into
    /// the file or write companion files beside it (an OBJ file's material and texture).
    Target,
};

/// Saves a file as writing it in place would, without its risks. First `path` is opened for
/// writing (not truncated) as any program writing it opens it, so that the kernel decides
/// whether this process may write it: its refusal (a file or folder it may not write, a
/// symbolic link it does not follow) is the save's, with the system's reason. Then `writer`
/// receives a scratch path (see ScratchName) and writes the whole new file, returning whether
/// it succeeded; the scratch file is flushed to the disk and then
///  - a new file appears under its name whole,
///  - an old file is replaced by a rename where that leaves it what it was: one name (a hard
///    link is not split), its owner and group, mode, ACL and extended attributes,
///  - otherwise (a file of another user, a hard link, a folder the process may not write
///    into) the complete new contents are written into the opened file and flushed; a full
///    disk or the file-size limit stops that before the old contents are touched.
/// Set-id bits are dropped in both. Companion files of ScratchName::Target go first, each
/// opened beside `path` the same way before any is replaced. A failed, interrupted or killed
/// save leaves the old files whole and nothing beside them (the scratch has no name, or the
/// next save into the folder removes a scratch folder no live save holds). Throws
/// PyBridgeTools::IOError naming `path` when it contains a NUL byte, when the folder does
/// not exist, when the target is a folder, FIFO or other file that is not a regular one, when
/// the kernel refuses to open it, when `writer` returns false or throws, or when a flush,
/// rename or write fails.
void writeFileAtomically(const std::string& path, const std::function<bool(const std::string& scratchPath)>& writer,
                         ScratchName scratchName = ScratchName::Any);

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
