// The Qwen3 recognizer reads "vocab.json" and "qwen3_asr_embeddings.bin" from its downloaded
// folder. The input is tried as both: every one gives a vocabulary, an embedding table or a
// Qwen3AsrError (or the JSON parser's error), and detokenising through what was read never fails.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CorvaneAudio/ASR/Qwen3/Qwen3AsrManager.hpp"
#include "Tests/Fuzz/FuzzSupport.hpp"

using fuzzsupport::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const auto vocabulary = corvane::parseQwen3Vocabulary(text);
    std::vector<int64_t> ids;
    for (const auto& [id, token] : vocabulary) ids.push_back(id);
    ids.push_back(151704);
    for (const auto& [id, token] : vocabulary) ids.push_back(id);
    (void)corvane::qwen3::decodeTokens(ids, vocabulary);
  } catch (const corvane::Qwen3AsrError&) {
  } catch (const nlohmann::json::exception&) {
  }

  const auto file = fuzzsupport::scratch() / "qwen3_asr_embeddings.bin";
  fuzzsupport::writeFile(file, text);
  try {
    const corvane::EmbeddingWeights weights(file, {4, 8});
    check(size == 8 + 4 * 8 * 2, "a table of another length");
    for (int64_t id : {-1, 0, 3, 4}) check(weights.embedding(id).size() == 8, "a row of another width");
  } catch (const corvane::Qwen3AsrError&) {
  }
  return 0;
}
