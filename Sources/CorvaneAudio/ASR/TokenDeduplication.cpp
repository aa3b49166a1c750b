#include "CorvaneAudio/ASR/TokenDeduplication.hpp"

#include <algorithm>

namespace corvane {
namespace {

std::string bracketed(const std::vector<int64_t>& ids, size_t begin, size_t count) {
  std::string out = "[";
  for (size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += std::to_string(ids[begin + i]);
  }
  return out + "]";
}

bool equalRuns(const std::vector<int64_t>& a, size_t aBegin, const std::vector<int64_t>& b, size_t bBegin,
               size_t length) {
  return std::equal(a.begin() + aBegin, a.begin() + aBegin + length, b.begin() + bBegin);
}

}  // namespace

bool isBoundaryToken(int64_t tokenId) {
  return std::find(std::begin(kBoundaryTokenIds), std::end(kBoundaryTokenIds), tokenId) != std::end(kBoundaryTokenIds);
}

DedupResult removeDuplicateTokenSequence(const std::vector<int64_t>& previous, std::vector<int64_t> current,
                                         int64_t maxOverlap, int64_t boundarySearchFrames,
                                         const std::function<void(const std::string&)>& debug) {
  int64_t dropped = 0;
  if (!previous.empty() && !current.empty() && previous.back() == current.front() && isBoundaryToken(current.front())) {
    current.erase(current.begin());
    dropped = 1;
  }
  const size_t p = previous.size();
  const size_t c = current.size();
  const size_t h = std::min<size_t>(p, 15);
  const size_t m = std::min<size_t>(c, static_cast<size_t>(std::max<int64_t>(maxOverlap, 0)));
  if (h < 2 || m < 2) return {std::move(current), dropped};

  for (size_t length = std::min(h, m); length >= 2; --length) {
    if (equalRuns(previous, p - length, current, 0, length)) {
      if (debug) {
        debug("Found exact suffix-prefix overlap of length " + std::to_string(length) + ": " +
              bracketed(current, 0, length));
      }
      current.erase(current.begin(), current.begin() + static_cast<std::ptrdiff_t>(length));
      return {std::move(current), static_cast<int64_t>(length) + dropped};
    }
  }

  const size_t searchLimit = static_cast<size_t>(std::max<int64_t>(boundarySearchFrames, 0));
  for (size_t length = std::min(h, m); length >= 2; --length) {
    for (size_t ps = p - h; ps <= p - length; ++ps) {
      const size_t qEnd = std::min(c - length + 1, searchLimit);
      for (size_t qs = 0; qs < qEnd; ++qs) {
        if (!equalRuns(previous, ps, current, qs, length)) continue;
        if (debug) {
          debug("Found duplicate sequence length=" + std::to_string(length) + " at currStart=" + std::to_string(qs) +
                ": " + bracketed(current, qs, length) + " (boundarySearch=" + std::to_string(boundarySearchFrames) +
                ")");
        }
        const size_t cut = qs + length;
        current.erase(current.begin(), current.begin() + static_cast<std::ptrdiff_t>(cut));
        return {std::move(current), static_cast<int64_t>(cut) + dropped};
      }
    }
  }
  return {std::move(current), dropped};
}

}  // namespace corvane
