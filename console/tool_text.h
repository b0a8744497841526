// Small text helpers of the package tool's output, and its own texts on a
// run's reason.
#pragma once

#include <cstdio>
#include <string>

#include "link/outcome.h"

namespace mub::tool {

// The bytes as they are, no "\n" to "\r\n".
void Print(FILE* stream, const std::string& text);

// What the tool itself says of a run that ended for this reason, in
// English, where the window's text does not tell the operator what to do:
// the answers all came sooner than the line's rate allows, so that another
// run at the same rate would end the same way. Empty for every other
// reason.
const char* ReasonAdvice(Reason reason);

}  // namespace mub::tool
