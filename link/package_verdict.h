// Whether the loaded package may go into the machine that the connection
// has just read: the checks of the machine's identity (in its edits)
// against the package's, and the operator's questions where the versions
// call for them. CAN goes to the machine after a refusal or a declined
// question; nothing else goes out.
#pragma once

#include <string>

#include "link/link.h"

namespace mub {

enum class PackageVerdict { GOES_IN, REFUSED, STOPPED };
PackageVerdict JudgePackage(Link& link);

// Whether the package's version is older than the machine's by more than
// rounding.
bool IsOlderVersion(const std::string& machine, const std::string& package);

}  // namespace mub
