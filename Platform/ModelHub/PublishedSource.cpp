#include "Platform/ModelHub/PublishedSource.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "Platform/Http/Url.hpp"
#include "Platform/ModelHub/HubClient.hpp"
#include "Platform/ModelHub/HubRequests.hpp"

namespace platform::modelhub {

namespace {

constexpr std::size_t kMaxOverrideBytes = 4096;

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool addsUnique(std::vector<std::string>& list, const std::string& item) {
  if (std::find(list.begin(), list.end(), item) != list.end()) return false;
  list.push_back(item);
  return true;
}

}  // namespace

std::vector<std::string> PublishedSource::variants() const {
  std::vector<std::string> out;
  for (const auto& bundle : bundles)
    for (const auto& [variant, files] : bundle.files)
      if (!variant.empty()) addsUnique(out, variant);
  // Only those every bundle has (a bundle with a "" entry has them all).
  std::erase_if(out, [&](const std::string& v) {
    return std::any_of(bundles.begin(), bundles.end(),
                       [&](const PublishedBundle& b) { return !b.files.count(v) && !b.files.count(""); });
  });
  return out;
}

const std::vector<std::string>& PublishedSource::bundleFiles(const PublishedBundle& bundle) const {
  static const std::vector<std::string> none;
  if (auto it = bundle.files.find(variant); it != bundle.files.end()) return it->second;
  if (auto it = bundle.files.find(""); it != bundle.files.end()) return it->second;
  return none;
}

std::vector<std::string> PublishedSource::repositoryFiles() const {
  std::vector<std::string> out;
  for (const auto& bundle : bundles)
    for (const auto& path : bundleFiles(bundle)) addsUnique(out, path);
  for (const auto& file : dataFiles)
    for (const auto& path : file.sources)
      if (!namesBundle(path)) addsUnique(out, path);
  return out;
}

bool namesBundle(std::string_view source) {
  return source.ends_with(".mlmodelc") && source.find('/') == std::string_view::npos;
}

std::vector<std::string> PublishedSource::cacheNames() const {
  std::vector<std::string> out;
  for (const auto& bundle : bundles) out.push_back(bundle.name);
  for (const auto& file : dataFiles) out.push_back(file.name);
  return out;
}

std::string sourceOverrideVariable(std::string_view key) {
  std::string name = "VERBATRIX_SOURCE_";
  for (const char c : key) {
    if (c >= 'a' && c <= 'z')
      name += static_cast<char>(c - 'a' + 'A');
    else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
      name += c;
    else
      name += '_';
  }
  return name;
}

std::optional<PublishedSource> applySourceOverride(PublishedSource row, std::string_view text) {
  const std::string variable = sourceOverrideVariable(row.key);
  const auto fail = [&](const std::string& why) -> HubError {
    return HubError(HubErrc::invalidSource, variable + ": " + why);
  };
  if (text.size() > kMaxOverrideBytes) throw fail("the value is too long");
  text = trimmed(text);
  if (text == "bundles") return std::nullopt;
  if (text.empty()) throw fail("the value is empty (\"bundles\", or key=value pairs separated by \",\")");

  std::set<std::string, std::less<>> seen;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view pair = trimmed(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) throw fail("\"" + std::string(pair) + "\" is not key=value");
    const std::string name(trimmed(pair.substr(0, equals)));
    const std::string value(trimmed(pair.substr(equals + 1)));
    if (value.empty()) throw fail(name + " has no value");
    if (!seen.insert(name).second) throw fail(name + " is given twice");
    if (name == "repo") {
      if (!isValidRepoId(value)) throw fail("repo \"" + value + "\" is not owner/name");
      row.repository = value;
    } else if (name == "revision") {
      if (!detail::isValidRevision(value)) throw fail("revision \"" + value + "\" is not a branch, tag or commit");
      row.revision = value;
    } else if (name == "variant") {
      const auto variants = row.variants();
      if (std::find(variants.begin(), variants.end(), value) == variants.end()) {
        std::string known;
        for (const auto& v : variants) known += (known.empty() ? "" : ", ") + v;
        throw fail("variant \"" + value + "\" is not one of " + known);
      }
      row.variant = value;
    } else if (name == "hub") {
      if (!http::isValidUrl(value) || !http::mayCarryToken(value) || http::parseUrl(value)->hasUserInfo)
        throw fail("hub \"" + http::withoutUserInfo(value) + "\" is not an https address (or http on this machine)");
      row.endpoint = value;
    } else if (name == "folder") {
      const std::filesystem::path folder(value);
      if (!folder.is_absolute()) throw fail("folder \"" + value + "\" is not an absolute path");
      row.localFolder = folder.lexically_normal();
    } else {
      throw fail("unknown key \"" + name + "\" (repo, revision, variant, hub or folder)");
    }
  }
  if (!row.endpoint.empty() && !row.localFolder.empty()) throw fail("hub and folder exclude each other");
  return row;
}

std::optional<PublishedSource> publishedSource(std::string_view modelId, std::string_view modelSet) {
  for (const PublishedSource& row : publishedSourceTable()) {
    if (row.modelId != modelId || row.modelSet != modelSet) continue;
    if (const char* text = std::getenv(sourceOverrideVariable(row.key).c_str())) return applySourceOverride(row, text);
    return row;
  }
  return std::nullopt;
}

std::optional<std::string> unpublishedReason(std::string_view modelId, std::string_view modelSet) {
  for (const UnpublishedModel& entry : unpublishedModelTable())
    if (entry.modelId == modelId && entry.modelSet == modelSet) return entry.reason;
  return std::nullopt;
}

std::vector<PublishedSource> publishedSources(std::string_view modelId, std::string_view modelSet) {
  std::vector<PublishedSource> rows;
  for (const PublishedSource& row : publishedSourceTable()) {
    if (row.modelId != modelId || row.modelSet != modelSet) continue;
    const char* text = std::getenv(sourceOverrideVariable(row.key).c_str());
    auto applied = text ? applySourceOverride(row, text) : std::optional<PublishedSource>(row);
    if (!applied) return {};
    rows.push_back(std::move(*applied));
  }
  return rows;
}

}  // namespace platform::modelhub
