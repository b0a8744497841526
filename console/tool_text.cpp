#include "console/tool_text.h"

namespace mub::tool {
namespace {

const char kAdviceLineRate[] =
    "the machine's answers came sooner than the line's rate allows: set --baud to the rate of "
    "the server's port (or of the line)";

}  // namespace

void Print(FILE* stream, const std::string& text) { std::fwrite(text.data(), 1, text.size(), stream); }

const char* ReasonAdvice(Reason reason) { return reason == Reason::LINE_RATE ? kAdviceLineRate : ""; }

}  // namespace mub::tool
