#pragma once
// The running program's place in the system.

#include <string>

namespace dudivizo::platform {

// The folder of the running executable, with a trailing "/".
std::string RunDirectory();
// The running executable's full path; empty when the system does not say.
std::string ExecutablePath();

// The folder of the per-account files (node lists, state, pz.ini):
// $XDG_CACHE_HOME/dudivizo/, else ~/.cache/dudivizo/, created when missing;
// with a trailing "/".
std::string DataDirectory();

}  // namespace dudivizo::platform
