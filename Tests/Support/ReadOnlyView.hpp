#pragma once
// Runs a piece of a test in a child process that sees folders as a read-only mount, as a cache on
// a read-only file system is: every write below them fails with EROFS, root's included. Where the
// machine allows no private mounts (no CAP_SYS_ADMIN), a child that is not root sees them without
// write permission instead (EACCES), which the code under test treats alike.
//
//   const int status = testsupport::runWithReadOnly({cache}, {}, [&] { return snapshotWorks() ? 0 : 1; });
//   if (status == testsupport::kNoReadOnlyView) GTEST_SKIP() << "no read-only mounts here";
//   EXPECT_EQ(status, 0);

#include <filesystem>
#include <functional>
#include <vector>

namespace testsupport {

inline constexpr int kNoReadOnlyView = -2;

// `body` runs in a forked child in which each of `readOnly` is read-only and each of `writable`
// (folders inside them) writable again; its result is the child's exit status (0..125). Returns
// that status, -1 when the child died otherwise, or kNoReadOnlyView when no such view can be made.
// The child ends with _exit: nothing of the test's state outlives it.
int runWithReadOnly(const std::vector<std::filesystem::path>& readOnly,
                    const std::vector<std::filesystem::path>& writable, const std::function<int()>& body);

}  // namespace testsupport
