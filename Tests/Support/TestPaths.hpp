#pragma once
// Where tests find the source tree, generated fixtures and helper tools.
// Defined out of line so that no test's command line carries this checkout's paths: the same
// sources then compile to the same objects in every checkout, which a compiler cache can share.

#include <filesystem>

namespace testsupport {

std::filesystem::path sourceDir();
std::filesystem::path binaryDir();
// Filled by the build_onnx_fixtures CTest step (Tests/Fixtures/build_all.py).
std::filesystem::path fixturesDir();
// Dependencies fetched by scripts/bootstrap: real tokenizer files, the JavaScript tokenizer oracle.
std::filesystem::path depsDir();
// Debian's interpreter, which has python3-onnx, numpy and scipy; another python3 may come first on PATH.
inline constexpr const char* kPython = "/usr/bin/python3";

}  // namespace testsupport
