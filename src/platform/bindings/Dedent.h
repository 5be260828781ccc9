#pragma once

#include <string>

namespace Tervalon::PyBridgeTools {

/// Removes the white space that all lines have in common at their start, as Python's
/// textwrap.dedent does: blanks and tabs count (as different characters, so a tab and
/// four blanks have nothing in common), lines of blanks and tabs only become empty and
/// do not limit the indentation. With `stripFirstEmptyLine`, a line break at the very
/// start of the result is removed as well, so texts stored as
/// "\n\tFirst line.\n\tSecond line." come out as "First line.\nSecond line.".
std::string dedent(const std::string& text, bool stripFirstEmptyLine);

}  // namespace Tervalon::PyBridgeTools
