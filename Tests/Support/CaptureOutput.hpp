#pragma once
// Captures what a piece of code writes to a file descriptor (standard error, standard output).

#include <functional>
#include <string>

namespace testsupport {

// Runs `body` with `fd` redirected to a temporary file, or onto `replacement` when it is >= 0
// (e.g. a read-only descriptor to make writes fail), and returns what was written.
std::string captureFd(int fd, const std::function<void()>& body, int replacement = -1);

inline std::string captureStderr(const std::function<void()>& body) { return captureFd(2, body); }

}  // namespace testsupport
