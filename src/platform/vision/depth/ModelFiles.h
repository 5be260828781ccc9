#pragma once

#include <string>
#include <vector>

namespace Tervalon::ModelFiles {

/// Folders searched for trained model files, in order: the entries of the environment
/// variable TERVALON_MODEL_PATH (separated by ':', empty entries skipped), then
/// ~/.local/share/tervalon/models (when HOME is set). Read afresh on every call.
std::vector<std::string> searchDirectories();

/// Full path of the first regular file called `fileName` in searchDirectories(), or empty
/// when there is none. `fileName` is a plain file name: one with a '/' or a NUL, or "." and
/// "..", would reach outside the model folders and is never found.
std::string find(const std::string& fileName);

/// "'<fileName>' was not found in <folders, separated by ', '>", for failure messages.
std::string notFoundMessage(const std::string& fileName);

}  // namespace Tervalon::ModelFiles
