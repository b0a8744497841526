// What an ended update leaves behind where the configuration says: the
// received image (completed updates only) and a one-line JSON summary.
#pragma once

#include <string>

#include "tools/emulator/machine_config.h"
#include "tools/emulator/machine_loader.h"

namespace mub::emu {

// One line of JSON, without its line end. The identity answers are code
// page 936 bytes; toUtf8 turns them into UTF-8 for JSON (null, or a failed
// conversion: each byte stands for itself as a code point).
std::string SummaryLine(const UpdateReport& report, TextConverter toUtf8);

// Writes the image to imageOut (when completed) and the summary to
// summaryOut, each replacing the file, paths taken from baseDir when
// relative. False with a message when a file cannot be written.
bool WriteUpdateFiles(const UpdateReport& report, const MachineConfig& config,
                      const std::string& baseDir, TextConverter toUtf8, std::string* error);

}  // namespace mub::emu
