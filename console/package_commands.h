// mubtool's package commands, inspect and pack, and the whole-file reads
// that the upgrade command shares with them (the package, the deployment
// file).
#pragma once

#include <string>
#include <vector>

#include "base/deployment.h"

namespace mub::tool {

enum ReadStatus { READ_OK, READ_FAILED, READ_TOO_LARGE };

// The file at the UTF-8 path, whole: a file on a disk in one allocation of
// its size, a pipe or a device as far as it goes. READ_TOO_LARGE beyond the
// largest package the loader takes, or when the memory runs out.
ReadStatus ReadWholeFile(const std::string& path, std::string* bytes);

// "cannot read WHAT", and why when it is not the file system's refusal.
std::string CannotRead(const std::string& what, ReadStatus status);

// The deployment file at the path (empty: deploy.ini beside the tool); an
// empty record when it cannot be read.
Deployment ReadDeployment(const std::string& deployPath);

// The commands, given the whole command line (args[0] the command's name);
// each returns the exit code.
int Inspect(const std::vector<std::string>& args);
int Pack(const std::vector<std::string>& args);

}  // namespace mub::tool
