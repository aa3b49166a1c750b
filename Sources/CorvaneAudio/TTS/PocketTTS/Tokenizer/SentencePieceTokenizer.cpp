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
    const std::int64_t length = scalarCount(pieces[i].piece);
    if (length > maxAcceptedPieceLength)
      throw SentencePieceProto::ParseError(SentencePieceProto::ParseError::Kind::pieceTooLong);
    pieceToId.insert_or_assign(pieces[i].piece, static_cast<std::int64_t>(i));
    maxPieceLength = std::max(maxPieceLength, length);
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
  std::vector<std::int64_t> ids;
  for (const Token& token : tokenize(text)) ids.push_back(token.id);
  return ids;
}

std::vector<SentencePieceTokenizer::Token> SentencePieceTokenizer::tokenize(std::string_view text) const {
  Segmentation segmentation(*this);
  segmentation.append(text);
  return segmentation.tokens();
}

// Segmentation

namespace {
constexpr std::uint32_t kUnreached = std::numeric_limits<std::uint32_t>::max();
constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();
}  // namespace

SentencePieceTokenizer::Segmentation::Segmentation(const SentencePieceTokenizer& tokenizer)
    : tokenizer_(&tokenizer), offsets_{0}, best_{0.0f}, dropped_{0}, ids_{0}, back_{Back{0, 0}} {}

void SentencePieceTokenizer::Segmentation::addScalar(char32_t c, std::size_t inputEnd) {
  starts_.push_back(static_cast<std::uint32_t>(normalized_.size()));
  platform::appendUtf8(normalized_, c);
  offsets_.push_back(inputEnd);
  best_.push_back(kMinusInfinity);
  dropped_.push_back(kUnreached);
  ids_.push_back(0);
  back_.push_back(Back{0, 0});
}

// Fewer dropped characters win, then a strictly higher score; a total that is minus infinity or
// not a number never counts.
void SentencePieceTokenizer::Segmentation::consider(std::size_t end, std::int32_t id, std::size_t start,
                                                    std::uint32_t drops, float total) {
  if (!(total > kMinusInfinity)) return;
  if (drops < dropped_[end] || (drops == dropped_[end] && best_[end] < total)) {
    best_[end] = total;
    dropped_[end] = drops;
    ids_[end] = ids_[start] + (id >= 0 ? 1 : 0);
    back_[end] = {id, static_cast<std::uint32_t>(start)};
  }
}

void SentencePieceTokenizer::Segmentation::append(std::string_view text) {
  if (text.empty()) return;
  const std::size_t before = best_.size() - 1;  // scalars before this text
  if (before == 0) addScalar(kWordBoundary, bytes_);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int64_t>(text.size());
  for (std::int64_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    addScalar(c == U' ' ? kWordBoundary : c < 0 ? kReplacement : static_cast<char32_t>(c), bytes_ + static_cast<std::size_t>(i));
  }
  bytes_ += text.size();

  // Every step that ends in the new text, from the starts it can be reached from, in the order a
  // search over the whole text meets them: starts ascending, pieces shortest first, then the
  // character dropped.
  const std::size_t n = best_.size() - 1;
  const auto reach = static_cast<std::size_t>(tokenizer_->maxPieceLength);
  const auto* normalized = reinterpret_cast<const std::uint8_t*>(normalized_.data());
  const std::size_t endByte = normalized_.size();
  for (std::size_t j = before > reach ? before - reach : 0; j < n; ++j) {
    if (dropped_[j] == kUnreached) continue;
    std::uint32_t node = 0;
    std::size_t end = j;
    for (std::size_t p = starts_[j]; p < endByte; ++p) {
      const std::int64_t next = node == 0 ? tokenizer_->rootChildren_[normalized[p]] : tokenizer_->child(node, normalized[p]);
      if (next < 0) break;
      node = static_cast<std::uint32_t>(next);
      if (p + 1 != (end + 1 < n ? starts_[end + 1] : endByte)) continue;  // inside a scalar
      ++end;
      const std::int64_t id = tokenizer_->nodes_[node].id;
      if (id >= 0 && end > before)
        consider(end, static_cast<std::int32_t>(id), j, dropped_[j],
                 tokenizer_->pieces[static_cast<std::size_t>(id)].score + best_[j]);
    }
    if (j + 1 > before) consider(j + 1, -1, j, dropped_[j] + 1, best_[j]);
  }
}

void SentencePieceTokenizer::Segmentation::rewind(Mark mark) {
  const std::size_t keep = mark.scalars;
  normalized_.resize(keep < starts_.size() ? starts_[keep] : normalized_.size());
  starts_.resize(keep);
  offsets_.resize(keep + 1);
  best_.resize(keep + 1);
  dropped_.resize(keep + 1);
  ids_.resize(keep + 1);
  back_.resize(keep + 1);
  bytes_ = mark.bytes;
}

std::int64_t SentencePieceTokenizer::Segmentation::tokenCount() const { return ids_.back(); }

std::vector<SentencePieceTokenizer::Token> SentencePieceTokenizer::Segmentation::tokens() const {
  std::vector<Token> path;
  for (std::size_t k = best_.size() - 1; k > 0; k = back_[k].start)
    if (back_[k].id >= 0) path.push_back({back_[k].id, offsets_[k]});
  std::reverse(path.begin(), path.end());
  return path;
}

}  // namespace corvane
