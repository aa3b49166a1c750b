#include "Platform/ModelHub/HubListing.hpp"

#include <nlohmann/json.hpp>

#include "Platform/Common/LogText.hpp"
#include "Platform/ModelHub/HubClient.hpp"

namespace platform::modelhub {

namespace {

bool isLowerHex(std::string& text, std::size_t length) {
  if (text.size() != length) return false;
  for (char& c : text) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Depth 0 is outside everything, 1 inside the top array, 2 inside an entry, 3 inside its "lfs".
class ListingReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  RawListing listing;
  std::string failure;  // why the parse stopped, when it did

  bool null() override { return other(); }
  bool boolean(bool) override { return other(); }
  bool number_float(number_float_t, const string_t&) override { return other(); }
  bool binary(binary_t&) override { return other(); }
  bool number_integer(number_integer_t value) override {
    if (atMember(Member::size)) return size(value < 0 ? std::nullopt : std::optional<std::uint64_t>(value));
    return other();
  }
  bool number_unsigned(number_unsigned_t value) override {
    if (atMember(Member::size)) return size(value);
    return other();
  }
  bool string(string_t& value) override {
    if (atMember(Member::type)) {
      hasType_ = true;
      kind_ = value == "file" ? Kind::file : value == "directory" ? Kind::directory : Kind::other;
    } else if (atMember(Member::path)) {
      hasPath_ = true;
      entry_.path = std::move(value);
    } else if (atMember(Member::oid)) {
      entry_.oid = isLowerHex(value, 40) ? std::move(value) : std::string();
    } else if (depth_ == 3 && inLfs_ && lfsKey_ == Member::oid) {
      entry_.lfsOid = isLowerHex(value, 64) ? std::move(value) : std::string();
    } else {
      return other();
    }
    return scalar();
  }

  bool start_object(std::size_t) override {
    if (!open()) return false;
    if (depth_ == 2 && listing.isArray) {
      if (!element()) return false;
      inEntry_ = true;
      entry_ = {};
      hasType_ = hasPath_ = false;
      kind_ = Kind::other;
      key_ = Member::other;
    } else if (depth_ == 3 && inEntry_) {
      wrongValue();
      inLfs_ = key_ == Member::lfs;
      lfsKey_ = Member::other;
    }
    return true;
  }
  bool key(string_t& name) override {
    const Member m = name == "type"  ? Member::type
                     : name == "path" ? Member::path
                     : name == "size" ? Member::size
                     : name == "oid"  ? Member::oid
                     : name == "lfs"  ? Member::lfs
                                      : Member::other;
    if (depth_ == 2 && inEntry_) key_ = m;
    if (depth_ == 3 && inLfs_) lfsKey_ = m;
    return true;
  }
  bool end_object() override {
    if (depth_ == 3) inLfs_ = false;
    if (depth_ == 2 && inEntry_) {
      inEntry_ = false;
      if (!hasType_ || !hasPath_) {
        ++listing.incomplete;
      } else if (kind_ != Kind::other) {
        entry_.kind = kind_ == Kind::file ? RawListingEntry::Kind::file : RawListingEntry::Kind::directory;
        listing.entries.push_back(std::move(entry_));
      }
    }
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (!open()) return false;
    if (depth_ == 1) {
      listing.isArray = true;
    } else if (depth_ == 2 && listing.isArray) {
      if (!element()) return false;
      listing.allObjects = false;
    } else if (depth_ == 3 && inEntry_) {
      wrongValue();
    }
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    failure = e.what();
    return false;
  }

 private:
  enum class Member { type, path, size, oid, lfs, other };
  enum class Kind { file, directory, other };

  bool open() {
    if (++depth_ > kMaxListingNesting) {
      failure = "it nests more than " + std::to_string(kMaxListingNesting) + " levels deep";
      return false;
    }
    return true;
  }
  bool element() {
    if (++elements_ > kMaxListingElements) {
      failure = "it has more than " + std::to_string(kMaxListingElements) + " entries";
      return false;
    }
    return true;
  }
  bool atMember(Member m) const { return depth_ == 2 && inEntry_ && key_ == m; }
  bool size(std::optional<std::uint64_t> value) {
    entry_.size = value;
    return scalar();
  }
  // A scalar that is not what its member should hold.
  bool other() {
    if (depth_ == 2 && inEntry_) wrongValue();
    return scalar();
  }
  // The current member's value is of the wrong kind: it counts as absent (the last of repeated
  // members is the one that counts).
  void wrongValue() {
    switch (key_) {
      case Member::type: hasType_ = false; break;
      case Member::path: hasPath_ = false; break;
      case Member::size: entry_.size.reset(); break;
      case Member::oid: entry_.oid.clear(); break;
      case Member::lfs: entry_.lfsOid.clear(); break;
      case Member::other: break;
    }
  }
  // Any scalar: the top value (no listing), an element of the top array, or a member's value.
  bool scalar() {
    if (depth_ == 0) {
      failure = "it is neither an array nor an object";
      return false;
    }
    if (depth_ == 1 && listing.isArray) {
      if (!element()) return false;
      listing.allObjects = false;
    }
    return true;
  }

  std::size_t depth_ = 0;
  std::size_t elements_ = 0;
  bool inEntry_ = false;
  bool inLfs_ = false;
  Member key_ = Member::other;
  Member lfsKey_ = Member::other;
  RawListingEntry entry_;
  bool hasType_ = false;
  bool hasPath_ = false;
  Kind kind_ = Kind::other;
};

}  // namespace

RawListing readListing(std::string_view body) {
  ListingReader reader;
  const bool complete = nlohmann::json::sax_parse(body.data(), body.data() + body.size(), &reader);
  if (!complete)
    throw HubError(HubErrc::invalidListing,
                   platform::shownText(reader.failure.empty() ? "it is not JSON" : reader.failure, 400));
  return std::move(reader.listing);
}

bool isSafeRelativePath(std::string_view path) {
  if (path.empty() || path.size() > 4096) return false;
  for (char c : path)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '\\') return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find('/', start);
    const std::string_view part = path.substr(start, end == std::string_view::npos ? path.npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

FolderListing readFolderListing(std::string_view body) {
  RawListing raw = readListing(body);
  FolderListing out;
  out.isArray = raw.isArray;
  out.allObjects = raw.allObjects;
  out.incomplete = raw.incomplete;
  out.entries.reserve(raw.entries.size());
  for (auto& item : raw.entries) {
    if (!isSafeRelativePath(item.path)) {
      if (out.refused++ == 0) out.firstRefused = platform::shownText(item.path);
      continue;
    }
    ListingEntry entry;
    entry.kind = item.kind == RawListingEntry::Kind::file ? ListingEntry::Kind::file : ListingEntry::Kind::directory;
    entry.path = std::move(item.path);
    entry.size = item.size;
    if (entry.kind == ListingEntry::Kind::file) {
      // A large file's "oid" is that of its pointer in git; its content is named by "lfs".
      entry.sha256 = std::move(item.lfsOid);
      if (entry.sha256.empty() && entry.size) entry.gitBlob = std::move(item.oid);
    }
    out.entries.push_back(std::move(entry));
  }
  return out;
}

std::vector<ListingEntry> parseListing(std::string_view body, std::string_view folder) {
  FolderListing listing = readFolderListing(body);
  if (!listing.isArray) throw HubError(HubErrc::invalidListing, "the listing is not an array");
  if (!listing.allObjects) throw HubError(HubErrc::invalidListing, "an entry is not an object");
  if (listing.incomplete > 0) throw HubError(HubErrc::invalidListing, "an entry has no type or path");
  if (listing.refused > 0) throw HubError(HubErrc::invalidListing, "unsafe path \"" + listing.firstRefused + "\"");
  const std::string prefix = folder.empty() ? std::string() : std::string(folder) + "/";
  for (const auto& entry : listing.entries)
    if (!entry.path.starts_with(prefix) || entry.path.size() == prefix.size())
      throw HubError(HubErrc::invalidListing,
                     "\"" + platform::shownText(entry.path) + "\" is not inside the folder listed");
  return std::move(listing.entries);
}

void ListingBudget::enter(std::size_t depth) {
  if (depth >= kMaxListedDepth)
    throw HubError(HubErrc::invalidListing, repo_ + ": folders nest more than " + std::to_string(kMaxListedDepth) + " deep");
  if (++folders_ > kMaxListedFolders)
    throw HubError(HubErrc::invalidListing, repo_ + " has more than " + std::to_string(kMaxListedFolders) + " folders");
}

void ListingBudget::read(std::size_t bodyBytes, std::size_t entries) {
  entries_ += entries;
  bytes_ += bodyBytes;
  if (entries_ > kMaxListedEntries)
    throw HubError(HubErrc::invalidListing, repo_ + " has more than " + std::to_string(kMaxListedEntries) + " entries");
  if (bytes_ > kMaxListedBytes)
    throw HubError(HubErrc::invalidListing, repo_ + "'s listings pass " + std::to_string(kMaxListedBytes) + " bytes");
}

}  // namespace platform::modelhub
