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

// The folder of APP.INI: `runDirectory` while this user may write there (a
// build, a portable or demo folder); otherwise, as for an installed package,
// $XDG_CONFIG_HOME/dudivizo/, else ~/.config/dudivizo/, created when
// missing. With a trailing "/".
std::string SettingsDirectory(const std::string& runDirectory);

}  // namespace dudivizo::platform
