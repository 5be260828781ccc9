#pragma once

// A folder of a test's own under the system's temporary folder, made when the test starts
// and removed with everything in it when the test ends, so that runs side by side never
// share or leave files.

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace Tervalon::TestSupport {

class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& prefix) {
        std::random_device seed;
        m_dir = std::filesystem::temp_directory_path() / (prefix + std::to_string(seed()));
        std::filesystem::create_directories(m_dir);
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& dir() const { return m_dir; }

private:
    std::filesystem::path m_dir;
};

}  // namespace Tervalon::TestSupport
