#pragma once
// Where tests find the source tree, generated fixtures and helper tools.

#include <filesystem>

namespace testsupport {

inline std::filesystem::path sourceDir() { return VERBATRIX_SOURCE_DIR; }
inline std::filesystem::path binaryDir() { return VERBATRIX_BINARY_DIR; }
// Filled by the build_onnx_fixtures CTest step (Tests/Fixtures/build_all.py).
inline std::filesystem::path fixturesDir() { return VERBATRIX_FIXTURES_DIR; }
// Dependencies fetched by scripts/bootstrap: real tokenizer files, the JavaScript tokenizer oracle.
inline std::filesystem::path depsDir() { return VERBATRIX_DEPS_DIR; }
// Debian's interpreter, which has python3-onnx, numpy and scipy; another python3 may come first on PATH.
inline constexpr const char* kPython = "/usr/bin/python3";

}  // namespace testsupport
