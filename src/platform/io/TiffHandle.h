#pragma once

#include <tiffio.h>

#include <cstdarg>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Tervalon {

/// A handler of libtiff's errors and warnings for one handle (TIFFOpenOptionsSetErrorHandlerExtR)
/// that keeps its first complaint in the std::string `first` points to; handled here, it
/// reaches neither OpenCV's process-wide handler nor stderr.
int keepTiffComplaint(TIFF*, void* first, const char* module, const char* format, va_list arguments);

/// A file's bytes read once into memory, which libtiff's handles on it share: libtiff
/// otherwise maps the file, and unmapping it stalls every thread of the process (0.25 ms a
/// handle with OpenCV's pool running), or reads every strip with two calls to the system.
struct TiffInMemory {
    const std::vector<unsigned char>& bytes;
    uint64_t at = 0;

    static tmsize_t read(thandle_t handle, void* out, tmsize_t size);
    static tmsize_t write(thandle_t, void*, tmsize_t);
    static toff_t seek(thandle_t handle, toff_t offset, int whence);
    static int close(thandle_t);
    static toff_t size(thandle_t handle);
    static int map(thandle_t handle, void** base, toff_t* size);
    static void unmap(thandle_t, void*, toff_t);
};

/// A TIFF file opened by libtiff with handlers of its own, so that its complaints reach
/// neither OpenCV's process-wide handler nor stderr: the first error is kept. Read from
/// `contents` when given (the whole file), from the file otherwise. With `headerOnly` the
/// handle reads no directory until it is sent to one.
class TiffHandle {
public:
    explicit TiffHandle(const std::string& path, const std::vector<unsigned char>* contents = nullptr,
                        bool headerOnly = false);
    ~TiffHandle() {
        if (m_tiff) TIFFClose(m_tiff);
    }
    TiffHandle(const TiffHandle&) = delete;
    TiffHandle& operator=(const TiffHandle&) = delete;
    TIFF* get() const { return m_tiff; }
    const std::string& error() const { return m_error; }
    /// libtiff complains of a tag value it does not know (a ResolutionUnit of 0, say) and
    /// ignores the tag: a directory it then reads is whole, and the complaint is forgotten.
    void forgetError() { m_error.clear(); }
    bool readDirectory() {
        if (!TIFFReadDirectory(m_tiff)) return false;
        forgetError();
        return true;
    }
    bool setDirectory(tdir_t directory) {
        if (!TIFFSetDirectory(m_tiff, directory)) return false;
        forgetError();
        return true;
    }
    /// Reads the directory at `offset` of the file's chain of them. libtiff walks the chain
    /// to number it, and may complain of what lies past it there: a directory it then reads
    /// is whole.
    bool jumpTo(uint64_t offset) {
        if (!TIFFSetSubDirectory(m_tiff, offset)) return false;
        forgetError();
        return true;
    }

private:
    std::optional<TiffInMemory> m_memory;
    TIFF* m_tiff = nullptr;
    std::string m_error, m_warning;
};

}  // namespace Tervalon
