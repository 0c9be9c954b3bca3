#pragma once
// The four files the program writes as it ends, each in numbered versions
// that differ in content and length, written with the program's own
// routines in the order of its end: APP.INI as the sign-in window goes,
// pz.ini at the exit request, then the node list file and the state file
// as the main window goes.

#include <string>

namespace dudivizo::faults {

// Writes version `version` of every file: APP.INI into `runDirectory`, the
// others into `dataDirectory` (both with a trailing "/").
void WriteExitFiles(const std::string& runDirectory, const std::string& dataDirectory, int version);

// The files' paths, in the order they are written.
std::string AppIniPath(const std::string& runDirectory);
std::string SettingsPath(const std::string& dataDirectory);
std::string NodeListFilePath(const std::string& dataDirectory);
std::string StateFilePath(const std::string& dataDirectory);

}  // namespace dudivizo::faults
