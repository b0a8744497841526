/*
 * Writes by length, so null bytes inside the text go out too.
 */
#include "console/tool_text.h"

namespace mub::tool {

void Print(FILE* stream, const std::string& text) { std::fwrite(text.data(), 1, text.size(), stream); }

}  // namespace mub::tool
