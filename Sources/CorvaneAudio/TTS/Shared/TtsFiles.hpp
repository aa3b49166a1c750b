#pragma once
// File helpers of the speech synthesiser: whole-file reads with a size limit, float32 values in
// little-endian byte order, and replacing a file only once its new contents are whole.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace corvane::ttsfiles {

// The file's bytes; a file larger than `maxBytes` fails with std::length_error before it is read.
// Read errors are std::filesystem::filesystem_error.
std::string readFile(const std::filesystem::path& file, std::uintmax_t maxBytes);
// At most the first `count` bytes of the file (fewer when it is shorter).
std::string readFilePrefix(const std::filesystem::path& file, std::uintmax_t count);

// The first `count` little-endian float32 values of `bytes` (which must hold at least 4 × count).
std::vector<float> floatsFromLittleEndian(std::string_view bytes, std::size_t count);
std::string littleEndianBytes(std::span<const float> values);

// Writes `bytes` to a new file beside `file`, flushes it to disk and renames it over `file`. On
// any failure the new file is removed and whatever was at `file` stays as it was. The file gets
// the usual permissions (0666 less the umask). Throws std::filesystem::filesystem_error.
void replaceFile(const std::filesystem::path& file, std::string_view bytes);

}  // namespace corvane::ttsfiles
