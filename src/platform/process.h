#pragma once
// The running program's place in the system.

#include <string>

namespace dudivizo::platform {

// The folder of the running executable, with a trailing "/".
std::string RunDirectory();
// The running executable's full path; empty when the system does not say.
std::string ExecutablePath();

// The folder of the per-account files (node lists, state, pz.ini), the
// user's state that cache cleaners must not delete: $XDG_STATE_HOME/dudivizo/,
// else ~/.local/state/dudivizo/, created when missing; with a trailing "/".
// Files that earlier versions kept in $XDG_CACHE_HOME/dudivizo/ (else
// ~/.cache/dudivizo/) are moved there first, all or nothing; when they
// cannot be, that earlier folder is the answer, so nothing goes missing.
std::string DataDirectory();

// The folder of APP.INI: `runDirectory` while this user may write there (a
// build, a portable or demo folder); otherwise, as for an installed package,
// $XDG_CONFIG_HOME/dudivizo/, else ~/.config/dudivizo/, created when
// missing. With a trailing "/".
std::string SettingsDirectory(const std::string& runDirectory);

// `folder` (no trailing "/"), created mode 0700 when missing, when it is a
// folder of this user's that no one else may enter (not a link, owned by
// this user, no rights for group and others); otherwise a fresh private
// folder beside it made for this process (`folder` plus "-XXXXXX"), or ""
// when not even that can be made. Shared places such as /tmp must never
// give another user a folder this program trusts.
std::string OwnPrivateFolder(const std::string& folder);
// Where the single-instance guard keeps its lock and socket:
// $XDG_RUNTIME_DIR, else a private folder of this user's (in the home
// folder when there is one, so that every copy finds the same one).
std::string RuntimeFolder();

// Raises this process's soft limit of open descriptors to its hard limit, as
// a program may that waits with poll and epoll only, never select() (whose
// sets end at descriptor 1023): the latency test wants a connection for
// every node at once. False when the limit stays as it was.
bool RaiseDescriptorLimit();

}  // namespace dudivizo::platform
