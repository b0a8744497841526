// Deployment settings: what a site sets up once, beside the program, and an
// operator never changes. They live in "deploy.ini" next to the program (a
// profile file in code page 936, section [Deployment]), never in cfg.ini.
//
// PackageKey is the key under which package files are enciphered: it is
// never shown, logged, written back or passed on a command line. An absent
// file or key reads as empty.
#pragma once

#include <string>

namespace mub {

constexpr const char* DEPLOYMENT_FILE_NAME = "deploy.ini";
constexpr const char* DEPLOYMENT_SECTION = "Deployment";

struct Deployment {
    std::string packageKey;
    std::string deviceTag;
    std::string makerSiteAddress;
};

// Reads the values from profile-file text (lines of key=value under
// [section] headers; "\r\n" or "\n" line ends; section and key names
// compared without letter case; the last occurrence of a key counts).
Deployment ParseDeployment(const std::string& fileText);

// Reads the file at path; an absent or unreadable file gives empty values.
Deployment LoadDeployment(const std::string& path);

}  // namespace mub
