#include "platform/core/PropertiesIO.h"

#include "platform/core/Log.h"
#include "platform/core/Properties.h"
#include "platform/core/String.h"
#include "platform/io/DataIO.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace Tervalon::PropertiesIO {

namespace {

constexpr const char* kRootElement = "propertyfile";
constexpr const char* kParamElement = "param";
constexpr const char* kBlockElement = "property";
constexpr const char* kVersion = "1.1";

// Attributes of a parameter are written as XML attributes beside "name" and "type". A
// user attribute that is not a plain XML name, or that would collide with those two, is
// written as "_" followed by its name with every character outside [A-Za-z0-9.-]
// replaced by "_xx" (hex), so any attribute name survives the round trip.
bool isPlainChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

std::string encodeAttributeName(const std::string& name) {
    const bool plain = !name.empty() && name != "name" && name != "type" &&
                       ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')) &&
                       std::all_of(name.begin(), name.end(), isPlainChar) &&
                       // "xml..." names are reserved by XML itself.
                       !(name.size() >= 3 && (name[0] | 0x20) == 'x' && (name[1] | 0x20) == 'm' &&
                         (name[2] | 0x20) == 'l');
    if (plain) return name;
    std::string out = "_";
    static const char* hex = "0123456789abcdef";
    for (char c : name) {
        if (isPlainChar(c)) {
            out += c;
        } else {
            const auto u = static_cast<unsigned char>(c);
            out += '_';
            out += hex[u >> 4];
            out += hex[u & 15];
        }
    }
    return out;
}

bool decodeAttributeName(const std::string& encoded, std::string& name) {
    if (encoded.empty() || encoded[0] != '_') {
        name = encoded;
        return true;
    }
    std::string out;
    for (size_t i = 1; i < encoded.size(); ++i) {
        if (encoded[i] != '_') {
            out += encoded[i];
            continue;
        }
        if (i + 2 >= encoded.size()) return false;
        const char text[3] = {encoded[i + 1], encoded[i + 2], 0};
        char* end = nullptr;
        const long value = std::strtol(text, &end, 16);
        if (end != text + 2) return false;
        out += static_cast<char>(value);
        i += 2;
    }
    name = out;
    return true;
}

void writeBlock(const Properties& properties, pugi::xml_node node) {
    for (const Properties::Param& p : properties.params()) {
        pugi::xml_node param = node.append_child(kParamElement);
        param.append_attribute("name").set_value(p.key.c_str());
        param.append_attribute("type").set_value(p.type);
        for (const auto& [name, value] : p.attributes)
            param.append_attribute(encodeAttributeName(name).c_str()).set_value(value.c_str());
        if (!p.value.empty()) param.append_child(pugi::node_pcdata).set_value(p.value.c_str());
    }
    for (const Properties* sub : properties.subPropertiesList()) {
        pugi::xml_node block = node.append_child(kBlockElement);
        block.append_attribute("name").set_value(sub->name().c_str());
        writeBlock(*sub, block);
    }
}

// Every level of blocks costs a frame of the recursion below: a file nested thousands of
// levels deep would overflow the stack. Real settings are a few levels deep.
constexpr int kMaxDepth = 64;

// Fills `problem` (if given) with why the document is refused when it answers false.
bool readBlock(pugi::xml_node node, Properties& properties, std::string* problem, int depth = 0) {
    if (depth > kMaxDepth) {
        const std::string text = "blocks are nested more than " + std::to_string(kMaxDepth) + " levels deep";
        Log::log(Log::Info, "PropertiesIO", "Not a properties document: " + text);
        if (problem) *problem = text;
        return false;
    }
    for (pugi::xml_node child : node.children()) {
        if (child.type() != pugi::node_element) continue;
        const std::string element = child.name();
        if (element == kParamElement) {
            const pugi::xml_attribute key = child.attribute("name");
            if (!key) {
                if (problem) *problem = "a <param> element has no name";
                return false;
            }
            // The value is all text of the element (CDATA included), as written.
            std::string value;
            for (pugi::xml_node text : child.children())
                if (text.type() == pugi::node_pcdata || text.type() == pugi::node_cdata) value += text.value();
            const pugi::xml_attribute type = child.attribute("type");
            properties.setParamText(key.value(), value, type ? type.as_int(Properties::Unknown) : Properties::Unknown);
            for (pugi::xml_attribute attribute : child.attributes()) {
                const std::string name = attribute.name();
                if (name == "name" || name == "type") continue;
                std::string decoded;
                if (!decodeAttributeName(name, decoded)) {
                    if (problem) *problem = "the attribute name '" + name + "' of the parameter '" + key.value() + "' cannot be decoded";
                    return false;
                }
                properties.setParamAttribute(key.value(), decoded, attribute.value());
            }
        } else if (element == kBlockElement) {
            Properties* sub = properties.addSubProperties(child.attribute("name").value());
            if (!readBlock(child, *sub, problem, depth + 1)) return false;
        }
        // Other elements are not ours; a newer writer may add them.
    }
    return true;
}

std::unique_ptr<Properties> fromDocument(const pugi::xml_document& document, std::string* problem = nullptr) {
    const pugi::xml_node root = document.child(kRootElement);
    if (!root) {
        if (problem) *problem = std::string("it has no <") + kRootElement + "> element";
        return nullptr;
    }
    auto properties = std::make_unique<Properties>(root.attribute("name").value());
    if (!readBlock(root, *properties, problem)) return nullptr;
    return properties;
}

// "--" may not appear inside an XML comment, nor may it end in "-". Carriage returns
// become blanks: the writer escapes every remaining one (see saveToString).
std::string safeComment(const std::string& comment) {
    std::string out;
    for (char c : comment) {
        if (c == '\r') c = ' ';
        if (c == '-' && !out.empty() && out.back() == '-') out += ' ';
        out += c;
    }
    if (!out.empty() && out.back() == '-') out += ' ';
    return out;
}

void buildDocument(const Properties& properties, const std::string& comment, pugi::xml_document& document) {
    if (!comment.empty()) document.append_child(pugi::node_comment).set_value(safeComment(comment).c_str());
    pugi::xml_node root = document.append_child(kRootElement);
    root.append_attribute("version").set_value(kVersion);
    if (!properties.name().empty()) root.append_attribute("name").set_value(properties.name().c_str());
    writeBlock(properties, root);
}

// A value of blanks only is kept rather than dropped as formatting white space.
constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_ws_pcdata_single;

}  // namespace

std::unique_ptr<Properties> loadFromString(const std::string& xml) {
    try {
        pugi::xml_document document;
        const pugi::xml_parse_result result = document.load_buffer(xml.data(), xml.size(), kParseOptions);
        if (!result) {
            Log::log(Log::Info, "PropertiesIO", std::string("Not a properties document: ") + result.description());
            return nullptr;
        }
        return fromDocument(document);
    } catch (const std::exception& e) {
        Log::log(Log::Info, "PropertiesIO", std::string("Could not read properties: ") + e.what());
        return nullptr;
    }
}

std::unique_ptr<Properties> loadFromXML(const Filesystem::Path& path, std::string* reason) {
    std::string problem;
    std::unique_ptr<Properties> properties;
    try {
        struct stat info {};
        // A NUL byte would cut the name short and open another file.
        if (path.empty())
            problem = "the path is empty";
        else if (path.str().find('\0') != std::string::npos)
            problem = "the path holds a NUL byte";
        else if (::stat(path.str().c_str(), &info) != 0)
            problem = errno == ENOENT ? std::string("no such file") : std::strerror(errno);
        else if (S_ISDIR(info.st_mode))
            problem = "it is a folder";
        else if (!S_ISREG(info.st_mode))
            problem = "it is not a regular file";
        if (!problem.empty()) {
            Log::log(Log::Info, "PropertiesIO", "No such file: " + path.str());
        } else {
            pugi::xml_document document;
            const pugi::xml_parse_result result = document.load_file(path.str().c_str(), kParseOptions);
            if (!result) {
                problem = std::string("it is not an XML document (") + result.description() + " at byte " +
                          std::to_string(result.offset) + ")";
                Log::log(Log::Info, "PropertiesIO",
                         "Could not read properties from " + path.str() + ": " + result.description());
            } else {
                properties = fromDocument(document, &problem);
            }
        }
    } catch (const std::exception& e) {
        Log::log(Log::Info, "PropertiesIO", "Could not read properties from " + path.str() + ": " + e.what());
        problem = e.what();
        properties.reset();
    }
    if (!properties && reason) *reason = problem;
    return properties;
}

std::string saveToString(const Properties& properties, int format, const std::string& comment) {
    if (format != Xml) return {};
    pugi::xml_document document;
    buildDocument(properties, comment, document);
    std::ostringstream out;
    document.save(out, "\t", pugi::format_default, pugi::encoding_utf8);
    // The writer escapes carriage returns in attributes but not in text; a reader
    // normalises a raw one away, so text values escape it here.
    return String::replaceAll(out.str(), "\r", "&#13;");
}

bool saveToXML(const Properties& properties, const Filesystem::Path& path, int format, const std::string& comment) {
    if (format != Xml) {
        Log::log(Log::Warning, "PropertiesIO", "Unknown properties file format " + std::to_string(format));
        return false;
    }
    if (path.empty() || path.filename().empty() || path.str().find('\0') != std::string::npos) {
        Log::log(Log::Warning, "PropertiesIO", "Cannot save properties: no valid file name in '" + path.str() + "'");
        return false;
    }
    std::string text;
    try {
        text = saveToString(properties, format, comment);
    } catch (const std::exception& e) {
        Log::log(Log::Warning, "PropertiesIO", std::string("Cannot save properties: ") + e.what());
        return false;
    }

    // Saved as every data file is: only where writing the file in place may, whole or not at all.
    try {
        DataIO::writeFileAtomically(path.str(), [&](const std::string& scratch) {
            DataIO::writeBytes(scratch, text.data(), text.size());
            return true;
        });
        return true;
    } catch (const std::exception& e) {
        Log::log(Log::Warning, "PropertiesIO", std::string("Cannot save properties: ") + e.what());
        return false;
    }
}

}  // namespace Tervalon::PropertiesIO
