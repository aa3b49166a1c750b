#pragma once
// Where downloads wait until they are complete. A file streams into ".<name>.download-XXXXXX"
// beside its destination and a folder is assembled in ".<name>.download-XXXXXX" (or a bare
// ".download-XXXXXX"); each is renamed onto its final name only when whole, so nothing half-made
// ever carries a name a presence test looks for. Each temporary holds an advisory lock while it is
// in use, so the cleanup of another download (thread or process) leaves it alone; one left by a
// killed download has no lock and goes at the next cleanup.

#include <filesystem>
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

// Removes the download temporaries in `folder` (and, with `recursive`, below it) that nobody holds.
void removeStaleDownloads(const std::filesystem::path& folder, bool recursive);

// A locked temporary file beside `destination`, removed at destruction unless committed.
class StagedFile {
 public:
  // Throws std::filesystem::filesystem_error.
  explicit StagedFile(const std::filesystem::path& destination);
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  const std::filesystem::path& path() const { return temporary_; }
  // Renames the temporary onto the destination (replacing a file there). Throws filesystem_error.
  void commit();

 private:
  std::filesystem::path destination_;
  std::filesystem::path temporary_;
  InUseLock lock_;
  bool committed_ = false;
};

// A locked temporary folder: ".<name>.download-XXXXXX" beside `destination`, removed with its
// contents at destruction unless committed.
class StagedFolder {
 public:
  // Throws std::filesystem::filesystem_error.
  explicit StagedFolder(const std::filesystem::path& destination);
  // A bare ".download-XXXXXX" inside `directory`, for work that moves its results out itself.
  static StagedFolder inside(const std::filesystem::path& directory) { return StagedFolder(directory / ".download-XXXXXX", {}); }
  ~StagedFolder();
  StagedFolder(const StagedFolder&) = delete;
  StagedFolder& operator=(const StagedFolder&) = delete;

  const std::filesystem::path& path() const { return temporary_; }
  // Renames the folder onto the destination, which must not exist. Throws filesystem_error.
  void commit();

 private:
  StagedFolder(const std::filesystem::path& pattern, const std::filesystem::path& destination);
  std::filesystem::path destination_;
  std::filesystem::path temporary_;
  InUseLock lock_;
  bool committed_ = false;
};

}  // namespace platform::modelhub
