#pragma once
// Where downloads wait until they are complete. A file streams into ".<name>.download-XXXXXX"
// beside its destination and a folder is assembled in ".<name>.download-XXXXXX" (or a bare
// ".download-XXXXXX"); each is renamed onto its final name only when whole, so nothing half-made
// ever carries a name a presence test looks for. Each temporary holds an advisory lock while it is
// in use, so the cleanup of another download (thread or process) leaves it alone; one left by a
// killed download has no lock and goes at the next cleanup.

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

namespace platform::modelhub {

// ".download-XXXXXX" or ".<name>.download-XXXXXX" with six letters or digits (mkstemp's).
bool isDownloadTemporaryName(std::string_view name);

// An advisory lock on a file or folder for as long as the object lives.
class InUseLock {
 public:
  InUseLock() = default;
  explicit InUseLock(const std::filesystem::path& path) { tryLock(path); }
  InUseLock(const InUseLock&) = delete;
  InUseLock& operator=(const InUseLock&) = delete;
  ~InUseLock();
  // False when the path cannot be opened or someone else holds it.
  bool tryLock(const std::filesystem::path& path);
  void release();

 private:
  int fd_ = -1;
};

// One fetch into a folder at a time. The lock is ".<name>.fetch-lock" beside the folder (where it
// stays put while the folder is replaced whole), or ".fetch-lock" inside it where the parent takes
// no writes, under an exclusive advisory lock (threads and processes alike wait for it). Wherever
// a fetch can write, a lock can be made: nothing is ever fetched unlocked. Its holder removes the
// file when it lets go, and a waiter that then finds another file under the name (or none) tries
// again, so nothing stays behind. A thread that already holds the lock of a folder takes it again
// at once. A folder that takes no writes at all (a read-only cache) has no lock: readOnly() says
// so, and nothing may be fetched into it; what it holds can still be read, as nobody can change it.
class FolderLock {
 public:
  // Waits for the lock (making the folders it needs), calling `onWait` once if another fetch holds
  // it, until it is held or `stop` is requested (then held() is false). Throws
  // std::filesystem::filesystem_error when the lock file cannot be made for another reason than a
  // refused write.
  explicit FolderLock(const std::filesystem::path& folder, std::stop_token stop = {},
                      const std::function<void()>& onWait = {});
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool held() const { return held_; }
  bool readOnly() const { return readOnly_; }
  // Throws std::filesystem::filesystem_error (read_only_file_system, naming the folder, `why` as
  // its text) when the folder takes no writes.
  void requireWritable(std::string_view why) const;

 private:
  std::string key_;
  std::filesystem::path file_;
  int fd_ = -1;
  bool held_ = false;
  bool readOnly_ = false;
  bool borrowed_ = false;  // held by this thread already: nothing to let go
};

// ".<name>.fetch-lock" or ".fetch-lock".
bool isFolderLockName(std::string_view name);

// Removes the download temporaries in `folder` (and, with `recursive`, below it) that nobody holds.
void removeStaleDownloads(const std::filesystem::path& folder, bool recursive);

// A locked temporary beside its destination, removed (with its contents) at destruction unless
// committed. A temporary that another download's cleanup takes away before it is locked is made again.
class Staged {
 public:
  ~Staged();
  Staged(const Staged&) = delete;
  Staged& operator=(const Staged&) = delete;

  const std::filesystem::path& path() const { return temporary_; }
  // Renames the temporary onto the destination: a file replaces a file there, a folder never
  // replaces anything. Throws std::filesystem::filesystem_error.
  void commit();

 protected:
  enum class Kind { file, folder };
  // Throws std::filesystem::filesystem_error.
  Staged(Kind kind, const std::filesystem::path& pattern, const std::filesystem::path& destination);

 private:
  Kind kind_;
  std::filesystem::path destination_;
  std::filesystem::path temporary_;
  InUseLock lock_;
  bool committed_ = false;
};

// ".<name>.download-XXXXXX" beside `destination`, an empty file to stream into.
class StagedFile final : public Staged {
 public:
  explicit StagedFile(const std::filesystem::path& destination);
};

// ".<name>.download-XXXXXX" beside `destination`, an empty folder to assemble in.
class StagedFolder final : public Staged {
 public:
  explicit StagedFolder(const std::filesystem::path& destination);
  // A bare ".download-XXXXXX" inside `directory`, for work that moves its results out itself.
  static StagedFolder inside(const std::filesystem::path& directory) { return StagedFolder(directory, nullptr); }

 private:
  StagedFolder(const std::filesystem::path& directory, std::nullptr_t);
};

}  // namespace platform::modelhub
