/*
 * Removes the longest common leading run of blanks and tabs from the lines of a text, as for
 * indented raw-string docstrings. splitLines cuts the text at each newline, dedent measures the
 * margin over lines with content, then rejoins them with the margin cut off and can drop one
 * leading newline.
 */
#include "platform/bindings/Dedent.h"

#include <optional>
#include <vector>

namespace Tervalon::PyBridgeTools {

namespace {

bool isIndent(char c) { return c == ' ' || c == '\t'; }

// A trailing newline yields a final empty line, so rejoining with newlines restores it.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t pos = text.find('\n'); pos != std::string::npos; pos = text.find('\n', start)) {
        lines.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
    lines.push_back(text.substr(start));
    return lines;
}

}  // namespace

std::string dedent(const std::string& text, bool stripFirstEmptyLine) {
    std::vector<std::string> lines = splitLines(text);

    // Lines of blanks and tabs only are emptied and take no part in the margin.
    std::optional<std::string> margin;
    for (std::string& line : lines) {
        size_t indent = 0;
        while (indent < line.size() && isIndent(line[indent])) ++indent;
        if (indent == line.size()) {
            line.clear();
            continue;
        }
        if (!margin) {
            margin = line.substr(0, indent);
            continue;
        }
        size_t common = 0;
        while (common < margin->size() && common < indent && (*margin)[common] == line[common]) ++common;
        // The margin shrinks to the prefix shared character by character, so a tab never matches a
        // blank.
        margin->resize(common);
    }

    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        const std::string& line = lines[i];
        // Blank lines were cleared above, so they take offset 0.
        out.append(line, margin && !line.empty() ? margin->size() : 0, std::string::npos);
    }
    // Only one leading newline is removed, the one right after R"(.
    if (stripFirstEmptyLine && !out.empty() && out[0] == '\n') out.erase(0, 1);
    return out;
}

}  // namespace Tervalon::PyBridgeTools
