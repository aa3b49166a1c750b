#include "CorvaneAudio/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"

#include <algorithm>
#include <limits>

#include <unicode/utf8.h>

#include "Platform/Common/Utf8.hpp"

namespace corvane {

namespace {

constexpr char32_t kWordBoundary = 0x2581;  // "▁", which stands for a space
constexpr char32_t kReplacement = 0xFFFD;

std::int64_t scalarCount(std::string_view text) {
  std::int64_t count = 0;
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  return count;
}

}  // namespace

SentencePieceTokenizer::SentencePieceTokenizer(std::string_view modelData) : pieces(SentencePieceProto::parse(modelData)) {
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    pieceToId.insert_or_assign(pieces[i].piece, static_cast<std::int64_t>(i));
    maxPieceLength = std::max(maxPieceLength, scalarCount(pieces[i].piece));
  }
  buildTrie();
}

void SentencePieceTokenizer::buildTrie() {
  std::vector<std::pair<std::string_view, std::int64_t>> entries;
  entries.reserve(pieceToId.size());
  for (const auto& [text, id] : pieceToId)
    if (!text.empty()) entries.emplace_back(text, id);
  std::sort(entries.begin(), entries.end());  // byte order: each node's children arrive in order

  // Sorted insertion only ever extends the last child of a node on the previous text's path, so
  // children can be kept as sibling lists and laid out contiguously afterwards.
  struct Building {
    std::uint32_t firstChild = 0, lastChild = 0, nextSibling = 0;  // 0: none (the root is nobody's child)
    std::uint8_t byte = 0;
    std::int64_t id = -1;
  };
  std::vector<Building> building(1);
  std::vector<std::uint32_t> path{0};
  std::string_view previous;
  for (const auto& [text, id] : entries) {
    std::size_t common = 0;
    while (common < previous.size() && common < text.size() && previous[common] == text[common]) ++common;
    path.resize(common + 1);
    for (std::size_t d = common; d < text.size(); ++d) {
      const auto index = static_cast<std::uint32_t>(building.size());
      Building node;
      node.byte = static_cast<std::uint8_t>(text[d]);
      building.push_back(node);
      Building& parent = building[path.back()];
      if (parent.lastChild) building[parent.lastChild].nextSibling = index;
      else parent.firstChild = index;
      parent.lastChild = index;
      path.push_back(index);
    }
    building[path.back()].id = id;
    previous = text;
  }

  // Breadth first, so that every node's edges sit side by side.
  nodes_.assign(building.size(), Node{});
  edges_.clear();
  edges_.reserve(building.size() - 1);
  std::vector<std::uint32_t> order{0};
  order.reserve(building.size());
  for (std::size_t at = 0; at < order.size(); ++at) {
    const Building& from = building[order[at]];
    Node& node = nodes_[at];
    node.id = from.id;
    node.firstEdge = static_cast<std::uint32_t>(edges_.size());
    for (std::uint32_t c = from.firstChild; c; c = building[c].nextSibling) {
      edges_.push_back({building[c].byte, static_cast<std::uint32_t>(order.size())});
      order.push_back(c);
      ++node.edgeCount;
    }
  }
  rootChildren_.assign(256, -1);
  for (std::uint32_t e = 0; e < nodes_[0].edgeCount; ++e) rootChildren_[edges_[e].byte] = static_cast<std::int32_t>(edges_[e].child);
}

std::int64_t SentencePieceTokenizer::child(std::uint32_t node, std::uint8_t byte) const {
  const Node& n = nodes_[node];
  const Edge* first = edges_.data() + n.firstEdge;
  const Edge* last = first + n.edgeCount;
  const Edge* it = std::lower_bound(first, last, byte, [](const Edge& e, std::uint8_t b) { return e.byte < b; });
  return it != last && it->byte == byte ? static_cast<std::int64_t>(it->child) : -1;
}

std::vector<std::int64_t> SentencePieceTokenizer::encode(std::string_view text) const {
  if (text.empty()) return {};
  // "▁" in front and for every space; each scalar's first byte is noted for the search.
  std::string normalized;
  normalized.reserve(text.size() + 3);
  std::vector<std::uint32_t> starts;
  starts.reserve(text.size() + 2);
  starts.push_back(0);
  platform::appendUtf8(normalized, kWordBoundary);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int64_t>(text.size());
  for (std::int64_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    starts.push_back(static_cast<std::uint32_t>(normalized.size()));
    platform::appendUtf8(normalized, c == U' ' ? kWordBoundary : c < 0 ? kReplacement : static_cast<char32_t>(c));
  }
  starts.push_back(static_cast<std::uint32_t>(normalized.size()));
  return viterbiDecode(normalized, starts);
}

std::vector<std::int64_t> SentencePieceTokenizer::viterbiDecode(const std::string& normalized,
                                                                const std::vector<std::uint32_t>& starts) const {
  const std::size_t n = starts.size() - 1;  // scalars
  constexpr std::uint32_t kUnreached = std::numeric_limits<std::uint32_t>::max();
  std::vector<float> best(n + 1, -std::numeric_limits<float>::infinity());
  std::vector<std::uint32_t> dropped(n + 1, kUnreached);  // characters no piece covers, on the best path
  struct Back {
    std::int32_t id;  // -1: the character is dropped
    std::uint32_t start;
  };
  std::vector<Back> back(n + 1, Back{0, 0});
  best[0] = 0.0f;
  dropped[0] = 0;

  // Fewer dropped characters win, then a strictly higher score; a total that is minus infinity
  // or not a number never counts.
  const auto consider = [&](std::size_t end, std::int32_t id, std::uint32_t start, std::uint32_t drops, float total) {
    if (!(total > -std::numeric_limits<float>::infinity())) return;
    if (drops < dropped[end] || (drops == dropped[end] && best[end] < total)) {
      best[end] = total;
      dropped[end] = drops;
      back[end] = {id, start};
    }
  };

  const auto* bytes = reinterpret_cast<const std::uint8_t*>(normalized.data());
  for (std::size_t j = 0; j < n; ++j) {
    if (dropped[j] == kUnreached) continue;
    // Every piece starting at j, shortest first.
    std::uint32_t node = 0;
    std::size_t end = j;
    for (std::uint32_t p = starts[j]; p < starts[n]; ++p) {
      const std::int64_t next = node == 0 ? rootChildren_[bytes[p]] : child(node, bytes[p]);
      if (next < 0) break;
      node = static_cast<std::uint32_t>(next);
      if (p + 1 != starts[end + 1]) continue;  // inside a scalar
      ++end;
      const std::int64_t id = nodes_[node].id;
      if (id >= 0)
        consider(end, static_cast<std::int32_t>(id), static_cast<std::uint32_t>(j), dropped[j],
                 pieces[static_cast<std::size_t>(id)].score + best[j]);
    }
    consider(j + 1, -1, static_cast<std::uint32_t>(j), dropped[j] + 1, best[j]);
  }

  std::vector<std::int64_t> ids;
  for (std::size_t k = n; k > 0; k = back[k].start)
    if (back[k].id >= 0) ids.push_back(back[k].id);
  std::reverse(ids.begin(), ids.end());
  return ids;
}

}  // namespace corvane
