#pragma once
// Starting the program when the user logs in: one desktop entry in the
// user's autostart folder, named after the executable.

#include <string>

namespace dudivizo::settings {

// $XDG_CONFIG_HOME/autostart/, else ~/.config/autostart/, with its "/".
std::string AutostartFolder();

// The desktop entry that starts `executable` (a full path), its command
// quoted as the Desktop Entry format requires.
std::string AutostartEntry(const std::string& executable);

// Writes the entry for `executable` (atomically, its folder created when
// missing) when a file exists at that path; false when nothing was written.
bool EnableAutostart(const std::string& executable);
// Removes the entry named after `executable`'s file name; false when there
// was none or it could not be removed.
bool DisableAutostart(const std::string& executable);

}  // namespace dudivizo::settings
