#pragma once

#include "platform/core/Filesystem.h"

#include <memory>
#include <string>

namespace Tervalon {

class Properties;

/// Reading and writing Properties trees as XML documents:
///   <!--comment-->
///   <propertyfile version="1.1">
///     <param name="key" type="3" unit="mm">0.5</param>
///     <property name="Sub"> ... </property>
///   </propertyfile>
/// Names, values, type codes, attributes and repeated sub-blocks round-trip exactly.
namespace PropertiesIO {

enum Format { Xml = 1 };

/// The tree stored in the file, or null when the file is missing, unreadable or not
/// such a document (blocks nested more than 64 levels deep included), and then `reason`
/// (if given) says which. Never throws.
std::unique_ptr<Properties> loadFromXML(const Filesystem::Path& path, std::string* reason = nullptr);
std::unique_ptr<Properties> loadFromString(const std::string& xml);

/// Writes the tree to `path` as DataIO::writeFileAtomically saves every data file: only where
/// writing it in place may, and a failed save leaves an existing file as it was. False on
/// failure (unknown format, a file or folder the process may not write, disk full), with
/// the reason in the log.
bool saveToXML(const Properties& properties, const Filesystem::Path& path, int format = 1,
               const std::string& comment = "");
/// The document as text; empty for an unknown format.
std::string saveToString(const Properties& properties, int format = 1, const std::string& comment = "");

}  // namespace PropertiesIO
}  // namespace Tervalon
