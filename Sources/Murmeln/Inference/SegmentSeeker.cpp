#include "Murmeln/Inference/SegmentSeeker.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "Murmeln/Core/Logging.hpp"
#include "Murmeln/Core/WhisperError.hpp"

namespace murmeln {

using platform::nn::Float16;

std::pair<int64_t, std::optional<std::vector<TranscriptionSegment>>> SegmentSeeker::findSeekPointAndSegments(
    const DecodingResult& r, const DecodingOptions& options, int64_t allSegmentsCount, int64_t currentSeek,
    int64_t segmentSize, int64_t sampleRate, int timeToken, int, const WhisperTokenizer& tokenizer) {
  if (options.noSpeechThreshold && r.noSpeechProb > *options.noSpeechThreshold &&
      !(options.logProbThreshold && r.avgLogProb > *options.logProbThreshold))
    return {currentSeek + segmentSize, std::nullopt};

  const auto& tokens = r.tokens;
  const size_t n = tokens.size();
  std::vector<bool> isTs(n);
  for (size_t i = 0; i < n; ++i) isTs[i] = tokens[i] >= timeToken;
  bool singleEnding = n >= 3 && !isTs[n - 3] && isTs[n - 2] && !isTs[n - 1];
  bool noTsEnding = n >= 3 && !isTs[n - 3] && !isTs[n - 2] && !isTs[n - 1];
  std::vector<size_t> consecutive;
  for (size_t i = 1; i < n; ++i)
    if (isTs[i] && isTs[i - 1]) consecutive.push_back(i);
  const float offset = static_cast<float>(currentSeek) / static_cast<float>(sampleRate);
  const int specialBegin = tokenizer.specialTokens().specialTokenBegin;
  auto textOf = [&](std::span<const int> slice) {
    if (!options.skipSpecialTokens) return tokenizer.decode(slice);
    std::vector<int> kept;
    for (int id : slice)
      if (id < specialBegin) kept.push_back(id);
    return tokenizer.decode(kept);
  };
  auto makeSegment = [&](int64_t id, float start, float end, size_t from, size_t to) {
    TranscriptionSegment s;
    s.id = id;
    s.seek = currentSeek;
    s.start = start;
    s.end = end;
    std::span<const int> slice(tokens.data() + from, to - from);
    s.text = textOf(slice);
    s.tokens.assign(slice.begin(), slice.end());
    for (size_t i = from; i < to && i < r.tokenLogProbs.size(); ++i) s.tokenLogProbs.push_back(r.tokenLogProbs[i]);
    s.temperature = r.temperature;
    s.avgLogprob = r.avgLogProb;
    s.compressionRatio = r.compressionRatio;
    s.noSpeechProb = r.noSpeechProb;
    return s;
  };

  std::vector<TranscriptionSegment> segments;
  if (!consecutive.empty()) {
    std::vector<size_t> ends = consecutive;
    if (singleEnding) {
      size_t lastTs = n - 2;
      ends.push_back(lastTs + 1);
    } else if (noTsEnding) {
      ends.push_back(n);
    }
    size_t start = 0;
    for (size_t e : ends) {
      int first = -1, last = -1;
      for (size_t i = start; i < e; ++i)
        if (isTs[i]) {
          if (first < 0) first = tokens[i] - timeToken;
          last = tokens[i] - timeToken;
        }
      segments.push_back(makeSegment(allSegmentsCount + static_cast<int64_t>(segments.size()),
                                     offset + static_cast<float>(first) * 0.02f, offset + static_cast<float>(last) * 0.02f,
                                     start, e));
      start = e;
    }
    int64_t seek;
    if (noTsEnding) {
      seek = currentSeek + segmentSize;
    } else {
      size_t k = ends.back() - (singleEnding ? 1 : 0);
      const int p = tokens[k] - timeToken;
      seek = currentSeek + static_cast<int64_t>(static_cast<float>(p) * 0.02f * static_cast<float>(sampleRate));
    }
    return {seek, segments};
  }
  float duration = static_cast<float>(segmentSize) / static_cast<float>(sampleRate);
  int lastAbove = -1;
  for (int t : tokens)
    if (t > timeToken) lastAbove = t;
  if (lastAbove >= 0) duration = static_cast<float>(lastAbove - timeToken) * 0.02f;
  segments.push_back(makeSegment(allSegmentsCount, offset, offset + duration, 0, n));
  return {currentSeek + segmentSize, segments};
}

std::pair<double, int> SegmentSeeker::minCostAndTrace(double costDiagonal, double costUp, double costLeft, double x) {
  const double c0 = costDiagonal - x, c1 = costUp - x, c2 = costLeft - x;
  if (c0 < c1 && c0 < c2) return {c0, 0};
  if (c1 < c0 && c1 < c2) return {c1, 1};
  return {c2, 2};
}

std::pair<std::vector<int>, std::vector<int>> SegmentSeeker::backtrace(const std::vector<std::vector<int>>& trace) {
  std::vector<int> text, time;
  if (trace.empty() || (trace.size() == 1 && trace[0].size() < 2)) return {text, time};
  int64_t i = static_cast<int64_t>(trace.size()) - 1;
  int64_t j = static_cast<int64_t>(trace[0].size()) - 1;
  while (i > 0 || j > 0) {
    text.push_back(static_cast<int>(i - 1));
    time.push_back(static_cast<int>(j - 1));
    int move = trace[i][j];
    if (move == 0) { --i; --j; }
    else if (move == 1) { --i; }
    else if (move == 2) { --j; }
    else break;  // the border is never left any other way; stop rather than loop
    if (i < 0 || j < 0) break;
  }
  std::reverse(text.begin(), text.end());
  std::reverse(time.begin(), time.end());
  return {text, time};
}

std::pair<std::vector<int>, std::vector<int>> SegmentSeeker::dynamicTimeWarping(const std::vector<float>& x, int64_t N,
                                                                                int64_t M) {
  if (N < 1 || M < 1 || static_cast<int64_t>(x.size()) < N * M) throw WhisperError::segmentingFailed("Invalid alignment matrix shape");
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> previous(M + 1, inf), current(M + 1, inf);
  std::vector<std::vector<int>> trace(N + 1, std::vector<int>(M + 1, -1));
  previous[0] = 0;
  for (int64_t j = 1; j <= M; ++j) trace[0][j] = 2;
  for (int64_t i = 1; i <= N; ++i) trace[i][0] = 1;
  for (int64_t i = 1; i <= N; ++i) {
    current[0] = inf;
    for (int64_t j = 1; j <= M; ++j) {
      auto [c, t] = minCostAndTrace(previous[j - 1], previous[j], current[j - 1], x[(i - 1) * M + (j - 1)]);
      current[j] = c;
      trace[i][j] = t;
    }
    std::swap(previous, current);
  }
  return backtrace(trace);
}

std::pair<std::vector<int>, std::vector<int>> SegmentSeeker::dynamicTimeWarping(const MultiArray& matrix) {
  if (matrix.shape().size() != 2) throw WhisperError::segmentingFailed("Invalid alignment matrix shape");
  return dynamicTimeWarping(matrix.toFloatVector(), matrix.shape()[0], matrix.shape()[1]);
}

std::vector<WordTiming> SegmentSeeker::findAlignment(const std::vector<int>& wordTokenIds, const MultiArray& weights,
                                                     const std::vector<float>& tokenLogProbs, const WhisperTokenizer& tokenizer) {
  auto [textPath, timePath] = dynamicTimeWarping(weights);
  WordTokens split = tokenizer.splitToWordTokens(wordTokenIds);
  if (split.wordTokens.size() < 2) return {};
  std::vector<float> starts = {0.0f}, ends;
  for (size_t k = 1; k < textPath.size(); ++k)
    if (textPath[k] != textPath[k - 1]) {
      starts.push_back(static_cast<float>(timePath[k]) * 0.02f);
      ends.push_back(static_cast<float>(timePath[k]) * 0.02f);
    }
  ends.push_back(static_cast<float>(timePath.empty() ? 1500 : timePath.back()) * 0.02f);
  std::vector<WordTiming> out;
  size_t p = 0;
  for (size_t i = 0; i < split.wordTokens.size(); ++i) {
    const auto& group = split.wordTokens[i];
    const size_t A = group.size();
    if (A == 0) continue;
    // Paths, jump lists or log-probabilities shorter than the tokens end the list here.
    if (p >= starts.size() || p + A - 1 >= ends.size()) break;
    double sum = 0;
    for (size_t k = p; k < p + A; ++k) sum += k < tokenLogProbs.size() ? tokenLogProbs[k] : 0.0;
    out.push_back({split.words[i], group, starts[p], ends[p + A - 1], static_cast<float>(std::exp(sum / static_cast<double>(A)))});
    p += A;
  }
  return out;
}

std::pair<float, float> SegmentSeeker::calculateWordDurationConstraints(const std::vector<WordTiming>& alignment) {
  std::vector<float> durations;
  for (const auto& w : alignment)
    if (w.end - w.start > 0) durations.push_back(w.end - w.start);
  std::sort(durations.begin(), durations.end());
  float median = durations.empty() ? 0.0f : durations[durations.size() / 2];
  median = std::min(median, 0.7f);
  return {median, 2 * median};
}

namespace {
bool isSentenceEnd(const std::string& text) {
  return text == "." || text == "\u3002" || text == "!" || text == "\uff01" || text == "?" || text == "\uff1f";
}

std::u32string codePoints(std::string_view text) {
  std::u32string out;
  int32_t i = 0, n = static_cast<int32_t>(text.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(text.data(), i, n, c);
    out += c < 0 ? char32_t(0xFFFD) : char32_t(c);
  }
  return out;
}

bool isWhitespace(char32_t c) { return c == U'\t' || u_charType(c) == U_SPACE_SEPARATOR; }

std::string trimmed(const std::string& text) {
  std::u32string cps = codePoints(text);
  size_t b = 0, e = cps.size();
  while (b < e && isWhitespace(cps[b])) ++b;
  while (e > b && isWhitespace(cps[e - 1])) --e;
  // Re-encode the kept range by byte offsets.
  size_t byteStart = 0, byteEnd = text.size();
  int32_t i = 0, n = static_cast<int32_t>(text.size());
  size_t index = 0;
  while (i < n) {
    if (index == b) byteStart = static_cast<size_t>(i);
    UChar32 c;
    U8_NEXT(text.data(), i, n, c);
    ++index;
    if (index == e) byteEnd = static_cast<size_t>(i);
  }
  if (b >= e) return "";
  return text.substr(byteStart, byteEnd - byteStart);
}

bool occursIn(const std::string& text, std::string_view set) { return set.find(text) != std::string_view::npos; }

float roundCentiseconds(float v) { return std::round(v * 100.0f) / 100.0f; }
}  // namespace

std::vector<WordTiming> SegmentSeeker::truncateLongWordsAtSentenceBoundaries(std::vector<WordTiming> words, float maxDuration) {
  for (size_t i = 1; i < words.size(); ++i) {
    if (words[i].end - words[i].start <= maxDuration) continue;
    if (isSentenceEnd(words[i].word)) words[i].end = words[i].start + maxDuration;
    else if (isSentenceEnd(words[i - 1].word)) words[i].start = words[i].end - maxDuration;
  }
  return words;
}

std::vector<WordTiming> SegmentSeeker::mergePunctuations(const std::vector<WordTiming>& a, std::string_view prepended,
                                                         std::string_view appended) {
  if (a.empty()) return {};
  // Prepend pass.
  std::vector<WordTiming> B;
  if (!occursIn(trimmed(a[0].word), prepended)) B.push_back(a[0]);
  for (size_t k = 1; k < a.size(); ++k) {
    const WordTiming& previous = a[k - 1];
    const WordTiming& current = a[k];
    std::u32string prevChars = codePoints(previous.word);
    if (!prevChars.empty() && isWhitespace(prevChars[0]) && occursIn(trimmed(previous.word), prepended)) {
      // Joins onto what was built so far, so a run of opening marks keeps every mark.
      const WordTiming& base = B.empty() ? previous : B.back();
      WordTiming joined{base.word + current.word, base.tokens, current.start, current.end, current.probability};
      joined.tokens.insert(joined.tokens.end(), current.tokens.begin(), current.tokens.end());
      if (B.empty()) B.push_back(joined);
      else B.back() = joined;
    } else {
      B.push_back(current);
    }
  }
  // Append pass: marks join onto the entry already built, so a run of closing marks ("." then
  // a quote) stays on the word before it.
  std::vector<WordTiming> C;
  if (!B.empty()) C.push_back(B[0]);
  for (size_t i = 1; i < B.size(); ++i) {
    const WordTiming& next = B[i];
    WordTiming& last = C.back();
    const bool endsWithSpace = !last.word.empty() && last.word.back() == ' ';
    if (!endsWithSpace && occursIn(trimmed(next.word), appended)) {
      last.word += next.word;
      last.tokens.insert(last.tokens.end(), next.tokens.begin(), next.tokens.end());
    } else {
      C.push_back(next);
    }
  }
  std::vector<WordTiming> out;
  for (auto& w : C)
    if (!w.word.empty() && !occursIn(w.word, appended) && !occursIn(w.word, prepended)) out.push_back(std::move(w));
  return out;
}

std::vector<TranscriptionSegment> SegmentSeeker::updateSegmentsWithWordTimings(
    const std::vector<TranscriptionSegment>& segments, const std::vector<WordTiming>& W, int64_t seek, float L, float d,
    float x, const WhisperTokenizer& tokenizer) {
  const float offset = static_cast<float>(seek) / 16000.0f;
  const int specialBegin = tokenizer.specialTokens().specialTokenBegin;
  size_t w = 0;
  std::vector<TranscriptionSegment> R;
  for (size_t i = 0; i < segments.size(); ++i) {
    TranscriptionSegment s = segments[i];
    size_t n = 0;
    for (int t : s.tokens)
      if (t < specialBegin) ++n;
    std::vector<WordTiming> Ws;
    size_t consumed = 0;
    while (w < W.size() && consumed < n) {
      const WordTiming& timing = W[w++];
      std::vector<int> ids;
      for (int t : timing.tokens)
        if (t < specialBegin) ids.push_back(t);
      if (ids.empty()) continue;
      std::string text = ids.size() == timing.tokens.size() ? timing.word : tokenizer.decode(ids);
      float start = roundCentiseconds(offset + timing.start);
      float end = roundCentiseconds(offset + timing.end);
      if (end - start < 0.25f * d) {
        std::optional<float> previousEnd;
        if (!Ws.empty()) previousEnd = Ws.back().end;
        else if (i > 0) previousEnd = R[i - 1].end;
        if (previousEnd && *previousEnd < start) start = roundCentiseconds(start - std::min(0.5f * d, start - *previousEnd));
      }
      Ws.push_back({text, ids, start, end, roundCentiseconds(timing.probability)});
      consumed += ids.size();
    }
    if (!Ws.empty()) {
      WordTiming& f = Ws[0];
      if (f.end - L > 4 * d) {
        if (Ws.size() == 1) {
          if (f.end - f.start > x) f.start = std::max(L, f.end - x);
        } else {
          WordTiming& g = Ws[1];
          if (f.end - f.start > x || g.end - f.start > 2 * x) {
            if (g.end - g.start > x) {
              float b = std::max(g.end * 0.5f, g.end - x);
              f.end = b;
              g.start = b;
            }
            f.start = std::max(L, f.end - x);
          }
        }
      }
      float newStart, newEnd;
      if (s.start < f.end && s.start - 0.5f > f.start) {
        f.start = std::max(0.0f, std::min(s.start, f.end - d));
        newStart = s.start;
      } else {
        newStart = f.start;
      }
      WordTiming& z = Ws.back();
      if (z.start < s.end && s.end + 0.5f < z.end) {
        z.end = std::max(s.end, z.start + d);
        newEnd = s.end;
      } else {
        newEnd = z.end;
      }
      L = newEnd;
      s.start = newStart;
      s.end = newEnd;
    }
    s.words = Ws;
    R.push_back(std::move(s));
  }
  return R;
}

std::optional<std::vector<TranscriptionSegment>> SegmentSeeker::addWordTimestamps(
    const std::vector<TranscriptionSegment>& segments, const MultiArray& alignmentWeights, const WhisperTokenizer& tokenizer,
    int64_t seek, int64_t, std::string_view prependPunctuations, std::string_view appendPunctuations,
    float lastSpeechTimestamp, const DecodingOptions&, const TranscriptionTimings&) {
  std::vector<int> wordTokenIds;
  std::vector<int64_t> rows;
  std::vector<float> logProbs;
  int64_t earlier = 0;
  for (const auto& s : segments) {
    for (size_t j = 0; j < s.tokens.size(); ++j) {
      wordTokenIds.push_back(s.tokens[j]);
      rows.push_back(earlier + static_cast<int64_t>(j));
      if (j < s.tokenLogProbs.size()) {
        auto it = s.tokenLogProbs[j].find(s.tokens[j]);
        if (it != s.tokenLogProbs[j].end()) logProbs.push_back(it->second);
      }
    }
    earlier += static_cast<int64_t>(s.tokens.size());
  }
  const auto& shape = alignmentWeights.shape();
  if (shape.empty()) throw WhisperError::segmentingFailed("Invalid shape in alignmentWeights");
  const int64_t F = shape.back();
  const int64_t available = alignmentWeights.count() / std::max<int64_t>(F, 1);
  if (rows.empty()) return updateSegmentsWithWordTimings(segments, {}, seek, lastSpeechTimestamp, 0, 0, tokenizer);
  MultiArray matrix({static_cast<int64_t>(rows.size()), F}, alignmentWeights.dataType());
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i] >= available) continue;  // fewer weight rows than tokens: the rest stay zero
    for (int64_t f = 0; f < F; ++f) matrix.set(static_cast<int64_t>(i) * F + f, alignmentWeights.at(rows[i] * F + f));
  }
  Logging::debug("Alignment weights shape:", matrix.shapeString());
  auto alignment = findAlignment(wordTokenIds, matrix, logProbs, tokenizer);
  auto [median, maxDuration] = calculateWordDurationConstraints(alignment);
  auto words = truncateLongWordsAtSentenceBoundaries(alignment, maxDuration);
  if (!words.empty()) words = mergePunctuations(words, prependPunctuations, appendPunctuations);
  return updateSegmentsWithWordTimings(segments, words, seek, lastSpeechTimestamp, median, maxDuration, tokenizer);
}

}  // namespace murmeln
