#pragma once
// Shared by the fuzz targets: a private scratch folder for parsers that read files, and a check
// that fails the run (libFuzzer then keeps the input) when a property does not hold.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace fuzzsupport {

// One folder per process, removed at exit. HOME and the XDG folders point into it, so that code
// which logs or keeps settings never touches the real ones.
inline const std::filesystem::path& scratch() {
  static const std::filesystem::path folder = [] {
    // Memory-backed when the machine has it: the settings store syncs every write to disk.
    std::error_code ec;
    const std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path();
    std::string pattern = (base / "verbatrix-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    const std::filesystem::path path(pattern);
    ::setenv("HOME", path.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (path / "config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (path / "state").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (path / "data").c_str(), 1);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(scratch(), ignored);
    });
    return path;
  }();
  return folder;
}

inline void writeFile(const std::filesystem::path& file, std::string_view bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) std::abort();
}

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz property failed: %s\n", what);
  std::abort();
}

inline void check(bool holds, const char* what) {
  if (!holds) fail(what);
}

}  // namespace fuzzsupport
