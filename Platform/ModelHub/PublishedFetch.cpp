#include "Platform/ModelHub/PublishedFetch.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Platform/Common/LogText.hpp"
#include "Platform/Http/Url.hpp"
#include "Platform/ModelHub/DownloadStaging.hpp"
#include "Platform/ModelHub/HubEnvironment.hpp"
#include "Platform/ModelHub/HubRequests.hpp"

namespace platform::modelhub {
namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t kMaxConverterInputBytes = 64u << 20;
constexpr std::size_t kMaxVocabularyLines = 1u << 20;
constexpr std::int64_t kMaxPieceId = 10'000'000;

std::string megabytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

HubError ioError(const fs::path& path, const std::error_code& error) {
  return HubError(HubErrc::io, platform::shownText(path.string()) + ": " + error.message());
}

std::string parentOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

std::string fileNameOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool existsHere(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(fs::symlink_status(path, ignored));
}

std::string readSmallFile(const fs::path& path) {
  const auto size = regularFileSize(path);
  if (!size) throw HubError(HubErrc::io, path.string() + ": not a readable file");
  if (*size > kMaxConverterInputBytes) throw HubError(HubErrc::badFile, path.filename().string() + " is too large");
  std::ifstream in(path, std::ios::binary);
  std::string text(static_cast<std::size_t>(*size), '\0');
  if (!in.read(text.data(), static_cast<std::streamsize>(text.size())))
    throw HubError(HubErrc::io, path.string() + ": cannot be read");
  return text;
}

// Writes a made file and its record.
void writeStaged(const fs::path& destination, std::string_view bytes) {
  try {
    StagedFile staged(destination);
    {
      std::ofstream out(staged.path(), std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      out.flush();
      if (!out) throw HubError(HubErrc::io, destination.string() + ": cannot be written");
    }
    staged.commit();
    writeFileRecord(destination, digestOf(bytes));
  } catch (const fs::filesystem_error& e) {
    throw ioError(destination, e.code());
  }
}

// A hard link where the file system allows one (no second copy of a large graph), else a copy;
// the record goes with it (made anew from the file when the original has none).
void linkOrCopy(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::create_hard_link(from, to, error);
  if (error) {
    error.clear();
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
    if (error) throw ioError(to, error);
  }
  const auto record = readFileRecord(from);
  writeFileRecord(to, record ? *record : hashFile(from, false));
}

// Checks what a row declares before anything touches the disk or the network.
void validate(const PublishedSource& source, const PublishedConverters& converters) {
  const auto fail = [&](const std::string& why) {
    return HubError(HubErrc::invalidSource, source.key + ": " + why);
  };
  if (!isValidRepoId(source.repository)) throw fail("\"" + source.repository + "\" is not owner/name");
  if (!detail::isValidRevision(source.revision)) throw fail("revision \"" + source.revision + "\" is not usable");
  std::set<std::string> names;
  for (const auto& name : source.cacheNames())
    if (!isSafeRelativePath(name) || !names.insert(name).second) throw fail("\"" + name + "\" is no cache name");
  for (const auto& path : source.repositoryFiles())
    if (!isSafeRelativePath(path)) throw fail("\"" + path + "\" is no repository path");
  for (const auto& bundle : source.bundles) {
    const auto& files = source.bundleFiles(bundle);
    (void)generatedDescriptor(bundle, files.empty() ? "" : fileNameOf(files.front()));
    if (files.empty() && !nlohmann::json::parse(bundle.descriptor).contains("adapter"))
      throw fail(bundle.name + " has no files in the variant \"" + source.variant + "\"");
    std::set<std::string> inside{"coremldata.bin"};
    for (const auto& path : files)
      if (!inside.insert(fileNameOf(path)).second) throw fail(bundle.name + " would hold two files named " + fileNameOf(path));
  }
  for (const auto& file : source.dataFiles) {
    if (file.sources.empty()) throw fail(file.name + " names no source");
    for (const auto& path : file.sources)
      if (namesBundle(path) && !isSafeRelativePath(path)) throw fail("\"" + path + "\" is no bundle name");
    if (!converters.count(file.converter)) throw fail(file.name + ": no converter \"" + file.converter + "\"");
  }
}

class Fetch {
 public:
  Fetch(const PublishedSource& source, const fs::path& folder, const PublishedFetchOptions& options)
      : source_(source), folder_(folder), options_(options) {
    if (!options.session) {
      own_.emplace(proxySettingsFromEnvironment().value_or(http::ProxySettings{}));
    }
    endpoint_ = detail::trimmedEndpoint(source.endpoint.empty() ? options.endpoint : source.endpoint);
  }

  // Makes sure every path in `paths` is a whole file under the folder.
  void obtain(const std::vector<std::string>& paths) {
    if (!source_.localFolder.empty()) return copyFromFolder(paths);
    checkEndpoint();
    const std::map<std::string, ExpectedContent> listed = listedContents(paths);
    std::vector<std::string> missing;
    std::uint64_t total = 0;
    for (const auto& path : paths) {
      const ExpectedContent& expected = listed.at(path);
      if (cachedFileMatches(folder_ / path, expected)) continue;  // a whole file from an earlier fetch
      missing.push_back(path);
      total += expected.size.value_or(0);
    }
    if (missing.empty()) return;
    log("Fetching " + std::to_string(missing.size()) + " file(s), " + megabytes(total) + ", of " + source_.repository +
        " (" + source_.variant + ", revision " + source_.revision + ") from " + endpoint_);
    std::uint64_t done = 0;
    for (const auto& path : missing) {
      download(path, listed.at(path), done, total);
      done += listed.at(path).size.value_or(0);
    }
  }

 private:
  void log(const std::string& line) const {
    if (options_.log) options_.log(line);
  }
  http::Session& session() { return options_.session ? *options_.session : *own_; }
  std::string what(std::string_view path) const { return source_.repository + "/" + std::string(path); }

  void checkEndpoint() const {
    if (!http::isValidUrl(endpoint_) || !http::mayCarryToken(endpoint_))
      throw HubError(HubErrc::invalidSource, http::withoutUserInfo(endpoint_) +
                                                 ": models are fetched over https, or over http from this machine only");
  }

  http::Request request(std::string url) const {
    http::Request r;
    r.url = std::move(url);
    r.bearerToken = options_.token;
    return r;
  }

  // Lists each folder that holds one of `paths` once and takes their sizes and digests from it.
  std::map<std::string, ExpectedContent> listedContents(const std::vector<std::string>& paths) {
    std::map<std::string, ExpectedContent> listed;
    std::set<std::string> folders;
    for (const auto& path : paths) folders.insert(parentOf(path));
    const std::string base = endpoint_ + "/api/models/" + source_.repository + "/tree/" +
                             detail::encodeRevision(source_.revision);
    ListingBudget budget(source_.repository);
    for (const auto& folder : folders)
      for (auto& entry : detail::fetchListing(session(), request({}), base, source_.repository, folder, budget, options_.stop))
        if (entry.kind == ListingEntry::Kind::file) listed[entry.path] = entry.expected();
    std::map<std::string, ExpectedContent> out;
    for (const auto& path : paths) {
      const auto it = listed.find(path);
      if (it == listed.end())
        throw HubError(HubErrc::notFound, source_.repository + " (revision " + source_.revision + ") has no file " + path);
      out.emplace(path, it->second);
    }
    return out;
  }

  void download(const std::string& path, const ExpectedContent& expected, std::uint64_t done, std::uint64_t total) {
    const fs::path destination = folder_ / path;
    makeFoldersFor(destination);
    http::Request r = request(endpoint_ + "/" + source_.repository + "/resolve/" +
                              detail::encodeRevision(source_.revision) + "/" + http::percentEncodePath(path));
    if (options_.progress && total > 0) {
      r.onBodyProgress = [&](std::uint64_t received) {
        options_.progress(std::min(1.0, static_cast<double>(done + received) / static_cast<double>(total)));
      };
    }
    detail::fetchToFile(session(), std::move(r), destination, {source_.repository, what(path)}, options_.stop,
                        expected);
    log("Fetched " + path + " (" + megabytes(regularFileSize(destination).value_or(0)) + ")");
  }

  void copyFromFolder(const std::vector<std::string>& paths) {
    for (const auto& path : paths) {
      const fs::path from = source_.localFolder / path;
      const fs::path to = folder_ / path;
      const auto size = regularFileSize(from);
      if (!size) throw HubError(HubErrc::notFound, from.string() + ": no such file");
      if (regularFileSize(to) == size) continue;
      makeFoldersFor(to);
      try {
        StagedFile staged(to);
        fs::copy_file(from, staged.path(), fs::copy_options::overwrite_existing);
        const FileDigest digest = hashFile(staged.path(), false);
        staged.commit();
        writeFileRecord(to, digest);
      } catch (const fs::filesystem_error& e) {
        throw ioError(to, e.code());
      }
      log("Copied " + from.string() + " (" + megabytes(*size) + ")");
    }
  }

  const PublishedSource& source_;
  fs::path folder_;
  const PublishedFetchOptions& options_;
  std::optional<http::Session> own_;
  std::string endpoint_;
};

std::string convertCopy(const std::vector<fs::path>& sources) {
  if (sources.size() != 1) throw HubError(HubErrc::invalidSource, "\"copy\" takes one source");
  return readSmallFile(sources.front());
}

std::string convertPieceVocabulary(const std::vector<fs::path>& sources) {
  if (sources.size() != 1) throw HubError(HubErrc::invalidSource, "\"piece-vocabulary-json\" takes one source");
  const auto pieces = parsePieceVocabulary(readSmallFile(sources.front()));
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [id, piece] : pieces) out[std::to_string(id)] = piece;
  try {
    return out.dump();
  } catch (const nlohmann::json::type_error&) {
    throw HubError(HubErrc::badFile, "the vocabulary is not UTF-8");
  }
}

}  // namespace

const PublishedConverters& builtinConverters() {
  static const PublishedConverters converters = {{"copy", &convertCopy},
                                                 {"piece-vocabulary-json", &convertPieceVocabulary}};
  return converters;
}

std::map<std::int64_t, std::string> parsePieceVocabulary(std::string_view text) {
  std::map<std::int64_t, std::string> pieces;
  std::size_t lineNumber = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++lineNumber;
    if (lineNumber > kMaxVocabularyLines) throw HubError(HubErrc::badFile, "the vocabulary has too many lines");
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    const auto bad = [&](const std::string& why) {
      return HubError(HubErrc::badFile, "vocabulary line " + std::to_string(lineNumber) + " " + why);
    };
    const std::size_t space = line.rfind(' ');
    if (space == std::string_view::npos || space == 0) throw bad("is not \"piece id\"");
    const std::string_view digits = line.substr(space + 1);
    if (digits.empty() || digits.size() > 8 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      throw bad("has no id");
    std::int64_t id = 0;
    for (const char c : digits) id = id * 10 + (c - '0');
    if (id > kMaxPieceId) throw bad("has an id out of range");
    if (!pieces.emplace(id, std::string(line.substr(0, space))).second) throw bad("repeats the id " + std::to_string(id));
  }
  return pieces;
}

std::optional<std::uint64_t> parseLinkedSize(std::string_view value) { return http::parseByteCount(value); }

std::string generatedDescriptor(const PublishedBundle& bundle, std::string_view graphFileName) {
  nlohmann::ordered_json body = nlohmann::ordered_json::parse(bundle.descriptor, nullptr, false);
  if (body.is_discarded() || !body.is_object())
    throw HubError(HubErrc::invalidSource, bundle.name + ": the descriptor is not a JSON object");
  nlohmann::ordered_json out = {{"format", "onnx-bundle"}, {"version", 1}};
  if (!graphFileName.empty()) out["graph"] = std::string(graphFileName);
  for (const auto& [key, value] : body.items())
    if (key != "format" && key != "version" && key != "graph") out[key] = value;
  return out.dump(2) + "\n";
}

bool publishedPresent(const PublishedSource& source, const fs::path& folder) {
  const auto names = source.cacheNames();
  return std::all_of(names.begin(), names.end(), [&](const std::string& name) { return existsHere(folder / name); });
}

void fetchPublished(const PublishedSource& source, const fs::path& folder, const PublishedFetchOptions& options) {
  const PublishedConverters& converters = options.converters ? *options.converters : builtinConverters();
  validate(source, converters);
  std::error_code error;
  // One fetch into a folder at a time: a second one finds what the first laid out.
  std::optional<FolderLock> lock;
  try {
    lock.emplace(folder, options.stop, [&] {
      if (options.log) options.log("Waiting for another fetch into " + folder.string());
    });
  } catch (const fs::filesystem_error& e) {
    throw ioError(folder, e.code());
  }
  if (!lock->held() && !lock->readOnly()) throw HubError(HubErrc::cancelled, source.repository);
  removeStaleDownloads(folder, true);

  std::vector<const PublishedBundle*> bundles;
  std::vector<const PublishedDataFile*> dataFiles;
  std::vector<std::string> needed;
  const auto need = [&](const std::string& path) {
    if (std::find(needed.begin(), needed.end(), path) == needed.end()) needed.push_back(path);
  };
  for (const auto& bundle : source.bundles) {
    if (existsHere(folder / bundle.name)) continue;
    bundles.push_back(&bundle);
    for (const auto& path : source.bundleFiles(bundle)) need(path);
  }
  for (const auto& file : source.dataFiles) {
    if (existsHere(folder / file.name)) continue;
    dataFiles.push_back(&file);
    for (const auto& path : file.sources)
      if (!namesBundle(path)) need(path);
  }
  if (bundles.empty() && dataFiles.empty()) return;
  if (lock->readOnly())
    throw HubError(HubErrc::io, platform::shownText(folder.string()) + " takes no writes, and the model is not complete there");

  // A graph that bundles still present share with a missing one (one graph serving several
  // bundles) is taken from them, not fetched and stored a second time.
  for (const auto& path : needed) {
    if (existsHere(folder / path)) continue;
    for (const auto& bundle : source.bundles) {
      const auto& files = source.bundleFiles(bundle);
      const fs::path copy = folder / bundle.name / fileNameOf(path);
      if (std::find(bundles.begin(), bundles.end(), &bundle) != bundles.end() ||
          std::find(files.begin(), files.end(), path) == files.end() || !regularFileSize(copy))
        continue;
      fs::create_directories((folder / path).parent_path(), error);
      try {
        if (!error) linkOrCopy(copy, folder / path);
      } catch (const HubError&) {
        // Fetched after all.
      }
      break;
    }
  }

  if (!needed.empty()) Fetch(source, folder, options).obtain(needed);

  for (const PublishedBundle* bundle : bundles) {
    const auto& files = source.bundleFiles(*bundle);
    try {
      StagedFolder staged(folder / bundle->name);
      for (const auto& path : files) linkOrCopy(folder / path, staged.path() / fileNameOf(path));
      writeStaged(staged.path() / "coremldata.bin",
                  generatedDescriptor(*bundle, files.empty() ? "" : fileNameOf(files.front())));
      // A bundle another writer completed meanwhile is as good as this one.
      if (!existsHere(folder / bundle->name)) staged.commit();
    } catch (const fs::filesystem_error& e) {
      if (!existsHere(folder / bundle->name)) throw ioError(folder / bundle->name, e.code());
    }
  }
  const std::set<std::string> outputs = [&] {
    const auto names = source.cacheNames();
    return std::set<std::string>(names.begin(), names.end());
  }();
  for (const PublishedDataFile* file : dataFiles) {
    const bool inPlace = file->converter == "copy" && file->sources.size() == 1 && file->sources.front() == file->name;
    if (inPlace) continue;  // the fetched file is the data file
    std::vector<fs::path> sources;
    for (const auto& path : file->sources) {
      if (namesBundle(path) && !existsHere(folder / path))
        throw HubError(HubErrc::invalidSource, source.key + ": " + file->name + " is made from " + path +
                                                   ", which is not laid out before it");
      sources.push_back(folder / path);
    }
    const fs::path destination = folder / file->name;
    makeFoldersFor(destination);
    const PublishedConverter& convert = converters.find(file->converter)->second;
    if (!file->folder) {
      writeStaged(destination, convert(sources));
      continue;
    }
    try {
      StagedFolder staged(destination);
      sources.push_back(staged.path());
      (void)convert(sources);
      staged.commit();
    } catch (const fs::filesystem_error& e) {
      throw ioError(destination, e.code());
    }
  }

  // The originals now live on in the bundles and data files.
  for (const auto& path : needed) {
    if (outputs.count(path)) continue;
    fs::remove(folder / path, error);
    fs::remove(fileRecordPath(folder / path), error);
    fs::path parent = (folder / path).parent_path();
    for (auto levels = std::count(path.begin(), path.end(), '/'); levels > 0; --levels, parent = parent.parent_path())
      if (!fs::remove(parent, error)) break;  // stops at the first folder that is not empty
  }
  if (options.log) options.log("Laid out " + source.repository + " in " + folder.string());
}

}  // namespace platform::modelhub
