#pragma once
// Reading the small files of vocabulary boosting (user vocabularies, token tables), which come
// from outside: whole, but never more than a bound.

#include <cstddef>
#include <filesystem>
#include <string>

namespace corvane::vocabulary_files {

// The whole file. Throws std::runtime_error naming the reason when it cannot be opened or read,
// or holds more than `maxBytes`.
std::string readWholeFile(const std::filesystem::path& file, std::size_t maxBytes);

}  // namespace corvane::vocabulary_files
