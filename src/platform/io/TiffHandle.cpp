/*
 * Opens libtiff handles whose errors and warnings land in per-handle strings, reading either the
 * named file or a caller's byte buffer through the TiffInMemory callbacks, which keep a position
 * within that buffer.
 */
#include "platform/io/TiffHandle.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace Tervalon {

// Only the first complaint is kept, cut to 511 characters; later ones are formatted nowhere, and
// returning 1 tells libtiff it was handled.
int keepTiffComplaint(TIFF*, void* first, const char*, const char* format, va_list arguments) {
    auto* text = static_cast<std::string*>(first);
    if (text && text->empty()) {
        char buffer[512];
        std::vsnprintf(buffer, sizeof buffer, format, arguments);
        *text = buffer;
    }
    return 1;
}

tmsize_t TiffInMemory::read(thandle_t handle, void* out, tmsize_t size) {
    auto* file = static_cast<TiffInMemory*>(handle);
    // At or past the end, nothing is copied and 0 is returned, which libtiff reads as no more
    // data.
    if (size <= 0 || file->at >= file->bytes.size()) return 0;
    const uint64_t n = std::min<uint64_t>(uint64_t(size), file->bytes.size() - file->at);
    std::memcpy(out, file->bytes.data() + file->at, size_t(n));
    file->at += n;
    return tmsize_t(n);
}

// Returning -1 refuses every write.
tmsize_t TiffInMemory::write(thandle_t, void*, tmsize_t) { return -1; }

toff_t TiffInMemory::seek(thandle_t handle, toff_t offset, int whence) {
    auto* file = static_cast<TiffInMemory*>(handle);
    // Positions are not bounded: a seek past the end leaves reads returning 0.
    const uint64_t base = whence == SEEK_CUR ? file->at : whence == SEEK_END ? file->bytes.size() : 0;
    file->at = base + offset;
    return file->at;
}

int TiffInMemory::close(thandle_t) { return 0; }

toff_t TiffInMemory::size(thandle_t handle) { return static_cast<TiffInMemory*>(handle)->bytes.size(); }

// The buffer is handed out as the mapping itself.
int TiffInMemory::map(thandle_t handle, void** base, toff_t* size) {
    auto* file = static_cast<TiffInMemory*>(handle);
    *base = const_cast<unsigned char*>(file->bytes.data());
    *size = file->bytes.size();
    return 1;
}

void TiffInMemory::unmap(thandle_t, void*, toff_t) {}

TiffHandle::TiffHandle(const std::string& path, const std::vector<unsigned char>* contents, bool headerOnly) {
    const char* mode = headerOnly ? "rh" : "r";
    // The copy holds a reference to `contents`, which must outlive this handle.
    if (contents) m_memory.emplace(TiffInMemory{*contents});
    if (TIFFOpenOptions* options = TIFFOpenOptionsAlloc()) {
        TIFFOpenOptionsSetErrorHandlerExtR(options, keepTiffComplaint, &m_error);
        TIFFOpenOptionsSetWarningHandlerExtR(options, keepTiffComplaint, &m_warning);
        // The handle passes the address of `m_memory`, which stays valid because TiffHandle cannot
        // be copied.
        m_tiff = m_memory ? TIFFClientOpenExt(path.c_str(), mode, thandle_t(&*m_memory), TiffInMemory::read,
                                              TiffInMemory::write, TiffInMemory::seek, TiffInMemory::close,
                                              TiffInMemory::size, TiffInMemory::map, TiffInMemory::unmap, options)
                          : TIFFOpenExt(path.c_str(), mode, options);
        TIFFOpenOptionsFree(options);
    }
}

}  // namespace Tervalon
