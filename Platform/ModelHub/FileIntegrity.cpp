#include "Platform/ModelHub/FileIntegrity.hpp"

#include <openssl/evp.h>
#include <strings.h>

#include <algorithm>
#include <fstream>
#include <system_error>

#include "Platform/Common/CHandle.hpp"
#include "Platform/Common/LogText.hpp"
#include "Platform/ModelHub/DownloadStaging.hpp"
#include "Platform/ModelHub/HubClient.hpp"

namespace platform::modelhub {
namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t kMaxRecordBytes = 512;
constexpr std::string_view kRecordSuffix = ".sha256";

using DigestContext = CHandle<EVP_MD_CTX, &EVP_MD_CTX_free>;

class Hasher {
 public:
  explicit Hasher(const EVP_MD* kind) : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(context_.get(), kind, nullptr) != 1) throw std::bad_alloc();
  }
  void update(std::string_view bytes) {
    if (EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1) throw std::bad_alloc();
  }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_.get(), digest, &length) != 1) throw std::bad_alloc();
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) out += {kHex[digest[i] >> 4], kHex[digest[i] & 0xF]};
    return out;
  }

 private:
  DigestContext context_;
};

// The git blob id hashes a header with the size before the bytes.
Hasher gitBlobHasher(std::uint64_t size) {
  Hasher h(EVP_sha1());
  const std::string header = "blob " + std::to_string(size);
  h.update(std::string_view(header.data(), header.size() + 1));  // with its NUL
  return h;
}

bool sameName(std::string_view name, std::string_view expected) {
  return name.size() == expected.size() && strncasecmp(name.data(), expected.data(), name.size()) == 0;
}

}  // namespace

std::optional<std::uint64_t> regularFileSize(const fs::path& file) {
  std::error_code error;
  if (!fs::is_regular_file(fs::symlink_status(file, error))) return std::nullopt;
  const auto size = fs::file_size(file, error);
  if (error) return std::nullopt;
  return size;
}

void makeFoldersFor(const fs::path& file) {
  std::error_code error;
  fs::create_directories(file.parent_path(), error);
  if (error) throw HubError(HubErrc::io, platform::shownText(file.parent_path().string()) + ": " + error.message());
}

std::string normalisedDigest(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.starts_with("W/")) value.remove_prefix(2);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  if (value.size() != 40 && value.size() != 64) return {};
  std::string out;
  for (const char c : value) {
    if (c >= '0' && c <= '9') out += c;
    else if (c >= 'a' && c <= 'f') out += c;
    else if (c >= 'A' && c <= 'F') out += static_cast<char>(c - 'A' + 'a');
    else return {};
  }
  return out;
}

// ----- checking a transfer -----

struct ContentCheck::State {
  ExpectedContent expected;
  std::string what;
  std::optional<std::uint64_t> linkedSize;
  std::string linkedSha256;
  std::string linkedGitBlob;
  bool started = false;
  std::uint64_t bound = kMaxUnlistedBytes;
  std::uint64_t received = 0;
  std::optional<Hasher> sha256;
  std::optional<Hasher> gitBlob;

  std::optional<std::uint64_t> knownSize() const { return expected.size ? expected.size : linkedSize; }
  std::string wantedSha256() const { return expected.sha256.empty() ? linkedSha256 : expected.sha256; }
  std::string wantedGitBlob() const { return expected.gitBlob.empty() ? linkedGitBlob : expected.gitBlob; }

  void header(const http::AnswerHead& answer, std::string_view name, std::string_view value) {
    // A content server does not vouch for what it sends, nor for what it steers back to the hub.
    if (!answer.fromOrigin) return;
    if (sameName(name, "X-Linked-Size")) {
      linkedSize = http::parseByteCount(value);
      if (expected.size && linkedSize && *expected.size != *linkedSize)
        throw HubError(HubErrc::http, what + ": the hub lists " + std::to_string(*expected.size) +
                                          " bytes, its content server " + std::to_string(*linkedSize));
    } else if (sameName(name, "X-Linked-Etag")) {
      const std::string digest = normalisedDigest(value);
      const std::string& listed = digest.size() == 64 ? expected.sha256 : expected.gitBlob;
      if (!digest.empty() && !listed.empty() && digest != listed)
        throw HubError(HubErrc::checksumMismatch, what + ": the hub lists " + listed + ", its redirect names " + digest);
      (digest.size() == 64 ? linkedSha256 : linkedGitBlob) = digest;
    }
  }

  void start() {
    started = true;
    if (const auto size = knownSize()) bound = *size;
    sha256.emplace(EVP_sha256());
    if (const auto size = knownSize(); size && !wantedGitBlob().empty()) gitBlob.emplace(gitBlobHasher(*size));
  }

  void body(std::string_view bytes) {
    if (!started) start();
    received += bytes.size();
    if (received > bound)
      throw HubError(HubErrc::http, what + ": the file is larger than the hub said (more than " +
                                        std::to_string(bound) + " bytes)");
    sha256->update(bytes);
    if (gitBlob) gitBlob->update(bytes);
  }
};

ContentCheck::ContentCheck(ExpectedContent expected, std::string what) : state_(std::make_unique<State>()) {
  state_->expected = std::move(expected);
  state_->what = std::move(what);
}

ContentCheck::~ContentCheck() = default;

void ContentCheck::attach(http::Request& request) {
  State* state = state_.get();
  const std::uint64_t bound = state->expected.size.value_or(kMaxUnlistedBytes);
  if (bound > 0 && (request.maxBodyBytes == 0 || request.maxBodyBytes > bound)) request.maxBodyBytes = bound;
  request.onHeader = [state, previous = std::move(request.onHeader)](const http::AnswerHead& answer,
                                                                      std::string_view name, std::string_view value) {
    if (previous) previous(answer, name, value);
    state->header(answer, name, value);
  };
  request.onBodyData = [state, previous = std::move(request.onBodyData)](std::string_view bytes) {
    state->body(bytes);
    if (previous) previous(bytes);
  };
}

FileDigest ContentCheck::finish(const http::Response& answer) {
  State& s = *state_;
  if (!s.started) s.start();  // an empty body
  if (const auto size = s.knownSize(); size && s.received != *size)
    throw HubError(HubErrc::http, s.what + ": " + std::to_string(s.received) + " of " + std::to_string(*size) +
                                      " bytes arrived");
  // The hub vouches for what it sends itself; what another server sent, only a digest the hub gave can.
  if (!answer.fromOrigin && s.wantedSha256().empty() && !s.gitBlob)
    throw HubError(HubErrc::checksumMismatch,
                   s.what + ": the hub names no digest of what another server sent (neither its listing nor its redirect)");
  FileDigest digest{s.sha256->hex(), s.received, s.gitBlob ? s.gitBlob->hex() : std::string()};
  if (const std::string want = s.wantedSha256(); !want.empty() && want != digest.sha256)
    throw HubError(HubErrc::checksumMismatch, s.what + ": its SHA-256 is " + digest.sha256 + ", the hub gives " + want);
  if (const std::string want = s.wantedGitBlob(); !want.empty() && s.gitBlob && want != digest.gitBlob)
    throw HubError(HubErrc::checksumMismatch, s.what + ": its git blob id is " + digest.gitBlob + ", the hub lists " + want);
  return digest;
}

// ----- a checked download -----

CheckedDownload::CheckedDownload(const fs::path& destination, ExpectedContent expected, std::string what)
    : destination_(destination), what_(std::move(what)), check_(std::move(expected), what_) {
  try {
    temporary_ = std::make_unique<StagedFile>(destination);
  } catch (const fs::filesystem_error& e) {
    throw HubError(HubErrc::io, platform::shownText(destination.string()) + ": " + e.code().message());
  }
}

CheckedDownload::~CheckedDownload() = default;

Expected<http::Response, http::TransportError> CheckedDownload::run(http::Session& session, http::Request& request,
                                                                    std::stop_token stop) {
  check_.attach(request);
  auto answer = session.download(request, temporary_->path(), stop);
  if (!answer && answer.error().code == http::HttpErrc::bodyTooLarge)
    throw HubError(HubErrc::http, what_ + ": the file is larger than the hub said (" + answer.error().detail + ")");
  if (answer) answer_ = *answer;
  return answer;
}

void CheckedDownload::commit() {
  if (!answer_) throw HubError(HubErrc::io, what_ + ": nothing arrived to put in place");
  const FileDigest digest = check_.finish(*answer_);
  std::error_code ignored;
  fs::remove(fileRecordPath(destination_), ignored);  // an older file's
  try {
    temporary_->commit();
  } catch (const fs::filesystem_error& e) {
    throw HubError(HubErrc::io, platform::shownText(destination_.string()) + ": " + e.code().message());
  }
  try {
    writeFileRecord(destination_, digest);
  } catch (const fs::filesystem_error&) {
    // Without its record the file is read once more when it is next checked.
  }
}

// ----- records -----

fs::path fileRecordPath(const fs::path& file) {
  return file.parent_path() / ("." + file.filename().string() + std::string(kRecordSuffix));
}

bool isFileRecordName(std::string_view name) {
  return name.size() > kRecordSuffix.size() + 1 && name.front() == '.' && name.ends_with(kRecordSuffix);
}

void writeFileRecord(const fs::path& file, const FileDigest& digest) {
  std::string text = "sha256 " + digest.sha256 + "\nsize " + std::to_string(digest.size) + "\n";
  if (!digest.gitBlob.empty()) text += "blob " + digest.gitBlob + "\n";
  const fs::path record = fileRecordPath(file);
  StagedFile staged(record);
  {
    std::ofstream out(staged.path(), std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out)
      throw fs::filesystem_error("cannot write a file record", record, std::make_error_code(std::errc::io_error));
  }
  staged.commit();
}

std::optional<FileDigest> readFileRecord(const fs::path& file) {
  const fs::path record = fileRecordPath(file);
  const auto size = regularFileSize(record);
  if (!size || *size > kMaxRecordBytes) return std::nullopt;
  std::ifstream in(record, std::ios::binary);
  FileDigest digest;
  bool haveSize = false;
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) return std::nullopt;
    const std::string_view key = std::string_view(line).substr(0, space);
    const std::string_view value = std::string_view(line).substr(space + 1);
    if (key == "sha256") {
      digest.sha256 = normalisedDigest(value);
      if (digest.sha256.size() != 64) return std::nullopt;
    } else if (key == "blob") {
      digest.gitBlob = normalisedDigest(value);
      if (digest.gitBlob.size() != 40) return std::nullopt;
    } else if (key == "size") {
      const auto n = http::parseByteCount(value);
      if (!n) return std::nullopt;
      digest.size = *n;
      haveSize = true;
    }
  }
  if (digest.sha256.empty() || !haveSize) return std::nullopt;
  return digest;
}

FileDigest digestOf(std::string_view bytes) {
  Hasher sha256(EVP_sha256());
  sha256.update(bytes);
  return {sha256.hex(), bytes.size(), {}};
}

FileDigest hashFile(const fs::path& file, bool withGitBlob) {
  std::error_code error;
  const auto size = fs::file_size(file, error);
  if (error) throw fs::filesystem_error("cannot read a model file", file, error);
  std::ifstream in(file, std::ios::binary);
  if (!in) throw fs::filesystem_error("cannot read a model file", file, std::make_error_code(std::errc::io_error));
  Hasher sha256(EVP_sha256());
  std::optional<Hasher> git;
  if (withGitBlob) git.emplace(gitBlobHasher(size));
  std::string block(1u << 20, '\0');
  std::uint64_t total = 0;
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n == 0) break;
    total += n;
    sha256.update(std::string_view(block.data(), n));
    if (git) git->update(std::string_view(block.data(), n));
  }
  if (in.bad() || total != size)
    throw fs::filesystem_error("cannot read a model file", file, std::make_error_code(std::errc::io_error));
  return {sha256.hex(), total, git ? git->hex() : std::string()};
}

bool cachedFileMatches(const fs::path& file, const ExpectedContent& expected) {
  const auto size = regularFileSize(file);
  if (!size || (expected.size && *size != *expected.size)) return false;
  const bool wantGit = !expected.gitBlob.empty() && expected.size;
  if (expected.sha256.empty() && !wantGit) return true;
  const auto matches = [&](const FileDigest& d) {
    return (expected.sha256.empty() || d.sha256 == expected.sha256) && (!wantGit || d.gitBlob == expected.gitBlob);
  };
  if (const auto record = readFileRecord(file); record && record->size == *size && (!wantGit || !record->gitBlob.empty()))
    return matches(*record);
  FileDigest digest;
  try {
    digest = hashFile(file, wantGit);
  } catch (const fs::filesystem_error&) {
    return false;
  }
  if (!matches(digest)) return false;
  try {
    writeFileRecord(file, digest);
  } catch (const fs::filesystem_error&) {
    // A cache that takes no writes (a read-only mount) is no damage: the file was read and matches.
  }
  return true;
}

CacheCheck checkCachedFiles(const fs::path& folder) {
  CacheCheck result;
  const auto check = [&](const fs::path& file) {
    const auto record = readFileRecord(file);
    if (!record) {
      result.unrecorded.push_back(file);
      return;
    }
    try {
      if (regularFileSize(file) != record->size || hashFile(file, false).sha256 != record->sha256)
        result.damaged.push_back(file);
    } catch (const fs::filesystem_error&) {
      result.damaged.push_back(file);
    }
  };
  std::error_code error;
  const auto status = fs::symlink_status(folder, error);
  if (fs::is_regular_file(status)) {
    check(folder);
    return result;
  }
  if (!fs::is_directory(status)) return result;
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, error);
  for (const fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (isDownloadTemporaryName(name) || isFolderLockName(name)) {
      it.disable_recursion_pending();
      continue;
    }
    if (isFileRecordName(name)) {
      // A record whose file is gone: the file was lost.
      const fs::path file = it->path().parent_path() /
                            name.substr(1, name.size() - 1 - kRecordSuffix.size());
      std::error_code probe;
      if (!fs::exists(fs::symlink_status(file, probe))) result.damaged.push_back(file);
      continue;
    }
    const auto entry = it->symlink_status(error);
    if (fs::is_regular_file(entry)) {
      check(it->path());
    } else if (readFileRecord(it->path())) {
      // A fetched file replaced by a link (to anything, inside the cache or not) or a folder.
      result.damaged.push_back(it->path());
      it.disable_recursion_pending();
    } else if (!fs::is_directory(entry)) {
      result.unrecorded.push_back(it->path());
    }
  }
  if (error) result.unrecorded.push_back(folder);
  return result;
}

std::vector<fs::path> removeDamagedFiles(const fs::path& folder, const fs::path& fetchedInto) {
  std::optional<FolderLock> lock;
  try {
    lock.emplace(fetchedInto);
  } catch (const fs::filesystem_error&) {
    // Nothing can be removed where no lock can be made either; the check below finds that out.
  }
  std::vector<fs::path> removed;
  for (const fs::path& file : checkCachedFiles(folder).damaged) {
    std::error_code error;
    fs::remove_all(file, error);
    if (error) continue;
    fs::remove(fileRecordPath(file), error);
    removed.push_back(file);
  }
  return removed;
}

}  // namespace platform::modelhub
