#include "Tests/Support/TestPaths.hpp"

namespace testsupport {

std::filesystem::path sourceDir() { return VERBATRIX_SOURCE_DIR; }
std::filesystem::path binaryDir() { return VERBATRIX_BINARY_DIR; }
std::filesystem::path fixturesDir() { return VERBATRIX_FIXTURES_DIR; }
std::filesystem::path depsDir() { return VERBATRIX_DEPS_DIR; }

}  // namespace testsupport
