#pragma once
// One running Verbatrix per user: two instances (autostart plus a manual start) would record the
// same call into the same files. The lock is a file lock in the user's runtime folder, held for
// the life of the process and released by the system when the process ends, however it ends.

namespace verbatrix {

class InstanceLock {
 public:
  enum class Result { acquired, heldByAnother, unavailable };

  // Takes the lock without waiting. `unavailable`: the lock file could not be opened or is not
  // ours; the caller runs unguarded rather than not at all.
  Result acquire();
  ~InstanceLock();

 private:
  int fd_ = -1;
};

}  // namespace verbatrix
