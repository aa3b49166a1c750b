#pragma once
// Per-user folders on Linux, following the XDG base-directory rules: an environment variable
// counts only when it holds an absolute path; otherwise the documented default under $HOME.
// Values are read from the environment at each call (nothing is cached).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// $HOME, else the password database entry of the current user, else "/".
std::filesystem::path homeDirectory();

std::filesystem::path configHome();   // $XDG_CONFIG_HOME or ~/.config
std::filesystem::path dataHome();     // $XDG_DATA_HOME or ~/.local/share
std::filesystem::path cacheHome();    // $XDG_CACHE_HOME or ~/.cache
std::filesystem::path stateHome();    // $XDG_STATE_HOME or ~/.local/state
// $XDG_RUNTIME_DIR, else /run/user/<uid> when it exists, else the temporary directory.
std::filesystem::path runtimeDirectory();
// $XDG_DOCUMENTS_DIR, else the entry in ~/.config/user-dirs.dirs, else ~/Documents.
std::filesystem::path documentsDirectory();
// $TMPDIR when absolute, else /tmp.
std::filesystem::path temporaryDirectory();

// The home folder of a named user, or nullopt when there is no such user.
std::optional<std::filesystem::path> homeDirectoryOfUser(const std::string& user);

// "~" and "~/x" use homeDirectory(); "~user" and "~user/x" that user's home. Anything else,
// including "~unknownuser/x", is returned unchanged.
std::string expandTilde(std::string_view path);

}  // namespace platform
