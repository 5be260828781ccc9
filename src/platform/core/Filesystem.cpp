/*
 * Splits a path held as text at its last '/' and at the dots of its last component; only exists()
 * asks the disk, passing std::filesystem an error code so that a failure reads as false.
 */
#include "platform/core/Filesystem.h"

#include <filesystem>
#include <system_error>

namespace Tervalon::Filesystem {

std::string Path::filename() const {
    const size_t slash = m_path.find_last_of('/');
    return slash == std::string::npos ? m_path : m_path.substr(slash + 1);
}

std::string Path::fullExtension() const {
    const std::string name = filename();
    // A leading dot counts too: ".bashrc" gives "bashrc".
    const size_t dot = name.find('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

std::string Path::extension() const {
    const std::string name = filename();
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

Path Path::parent() const {
    const size_t slash = m_path.find_last_of('/');
    if (slash == std::string::npos) return Path();
    // A slash at index 0 means the root, whose prefix text would otherwise be empty.
    if (slash == 0) return Path("/");
    return Path(m_path.substr(0, slash));
}

bool Path::exists() const {
    if (m_path.empty()) return false;
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::path(m_path), ec);
}

}  // namespace Tervalon::Filesystem
