#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Tervalon {

/// Random access to a file's bytes that never reads past its end. Each read is one call to
/// the system for just the bytes asked for: the walks through a file's chunks and directories
/// read a few bytes here and there, and a stream refilled its whole buffer for each.
class FileBytes {
public:
    explicit FileBytes(const std::string& path) : m_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        struct stat status {};
        if (m_fd >= 0 && ::fstat(m_fd, &status) == 0 && status.st_size > 0) m_size = uint64_t(status.st_size);
    }
    /// The bytes of a file read before.
    explicit FileBytes(const std::vector<unsigned char>& contents)
        : m_fd(-1), m_size(contents.size()), m_contents(contents.data()) {}
    ~FileBytes() {
        if (m_fd >= 0) ::close(m_fd);
    }
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;
    uint64_t size() const { return m_size; }
    bool within(uint64_t offset, uint64_t length) const { return offset <= m_size && length <= m_size - offset; }
    bool read(uint64_t offset, void* out, uint64_t length) {
        if (!within(offset, length)) return false;
        if (m_contents) {
            std::memcpy(out, m_contents + offset, size_t(length));
            return true;
        }
        auto* bytes = static_cast<char*>(out);
        while (length > 0) {
            const ssize_t n = ::pread(m_fd, bytes, size_t(length), off_t(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;  // the file was cut short meanwhile, or cannot be read
            bytes += n;
            offset += uint64_t(n);
            length -= uint64_t(n);
        }
        return true;
    }

private:
    int m_fd;
    uint64_t m_size = 0;
    const unsigned char* m_contents = nullptr;
};

}  // namespace Tervalon
