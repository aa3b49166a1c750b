#pragma once
// Whole-file writes that either replace the target completely or leave it as it was: the text
// goes to a hidden temporary file beside the target, is flushed to disk and renamed over it.

#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// Throws std::filesystem::filesystem_error carrying `what`, the target path and the cause; the
// temporary file is removed on every failure path.
void writeFileAtomically(const std::filesystem::path& target, std::string_view contents, const std::string& what);

}  // namespace platform
