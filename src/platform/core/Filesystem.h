#pragma once

#include <string>

namespace Tervalon::Filesystem {

/// A file-system path as text. The accessors work on the text only ('/' separates
/// folders); only exists() looks at the disk.
class Path {
public:
    Path() = default;
    explicit Path(std::string path) : m_path(std::move(path)) {}

    const std::string& str() const { return m_path; }
    bool empty() const { return m_path.empty(); }

    /// The last component ("b.tar.gz" for "/a/b.tar.gz"); empty when the path ends in '/'.
    std::string filename() const;
    /// Everything after the first dot of the file name, without the dot ("tar.gz").
    std::string fullExtension() const;
    /// Everything after the last dot of the file name, without the dot ("gz").
    std::string extension() const;
    /// The path without its last component ("/a" for "/a/b.txt", "" for "b.txt", "/" for "/b").
    Path parent() const;
    /// Whether something (file or folder) exists at this path; never throws.
    bool exists() const;

    bool operator==(const Path& other) const { return m_path == other.m_path; }
    bool operator!=(const Path& other) const { return m_path != other.m_path; }

private:
    std::string m_path;
};

}  // namespace Tervalon::Filesystem
