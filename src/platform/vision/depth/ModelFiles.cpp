/*
 * Finds trained model files by plain name in an ordered list of folders that is rebuilt from the
 * environment on every call. searchDirectories lists the folders, find returns the first regular
 * file among them, and notFoundMessage names the same folders in an error message.
 */
#include "platform/vision/depth/ModelFiles.h"

#include "platform/core/String.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace Tervalon::ModelFiles {

std::vector<std::string> searchDirectories() {
    std::vector<std::string> folders;
    if (const char* path = std::getenv("TERVALON_MODEL_PATH"))
        for (std::string& entry : String::split(path, ':'))
            if (!entry.empty()) folders.push_back(std::move(entry));
    if (const char* home = std::getenv("HOME"); home && *home)
        folders.push_back((std::filesystem::path(home) / ".local" / "share" / "tervalon" / "models").string());
    return folders;
}

std::string find(const std::string& fileName) {
    // The string built with length 2 holds both '/' and a NUL character, because
    // std::string("/\0") alone would stop at the NUL.
    if (fileName.empty() || fileName == "." || fileName == ".." ||
        fileName.find_first_of(std::string("/\0", 2)) != std::string::npos)
        return {};
    for (const std::string& folder : searchDirectories()) {
        const std::filesystem::path candidate = std::filesystem::path(folder) / fileName;
        // The error_code overload makes a missing or unreadable folder count as no match instead
        // of throwing, so the search goes on to the next folder.
        std::error_code error;
        if (std::filesystem::is_regular_file(candidate, error)) return candidate.string();
    }
    return {};
}

std::string notFoundMessage(const std::string& fileName) {
    const std::vector<std::string> folders = searchDirectories();
    std::string text = "'" + fileName + "' was not found in ";
    if (folders.empty()) return text + "any folder (neither TERVALON_MODEL_PATH nor HOME is set)";
    return text + String::join(folders, ", ");
}

}  // namespace Tervalon::ModelFiles
