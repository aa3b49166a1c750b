// A speaker file (a JSON array of speakers) is outside input. Every input gives speakers or a
// SpeakerDecodingError; what decodes writes back to text that decodes to the same records, and
// loading it into a speaker database never lets a new speaker replace a stored one.

#include <cstdint>
#include <string>
#include <vector>

#include "CorvaneAudio/Diarizer/Clustering/SpeakerManager.hpp"
#include "Tests/Fuzz/FuzzSupport.hpp"

using fuzzsupport::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::shared_ptr<corvane::Speaker>> speakers;
  try {
    speakers = corvane::decodeSpeakerList(text);
  } catch (const corvane::SpeakerDecodingError&) {
    return 0;
  }
  const std::string written = corvane::encodeSpeakerList(speakers);
  try {
    check(corvane::encodeSpeakerList(corvane::decodeSpeakerList(written)) == written, "a round trip changed a speaker");
  } catch (const corvane::SpeakerDecodingError&) {
    fuzzsupport::fail("a written speaker file does not decode");
  }

  // The database takes only 256-value embeddings: give every record that many, so it loads them.
  for (const auto& speaker : speakers) speaker->currentEmbedding.resize(corvane::SpeakerManager::embeddingSize, 0.1f);
  corvane::SpeakerManager database(0.84f, 0.56f, 1.0f, 2.0f);
  database.initializeKnownSpeakers(speakers, corvane::SpeakerInitializationMode::merge, true);
  const auto before = database.getAllSpeakers();
  std::vector<float> embedding(corvane::SpeakerManager::embeddingSize, 0.0f);
  embedding[size % embedding.size()] = 1.0f;
  const auto assigned = database.assignSpeaker(embedding, 5.0f, 1.0f, 0.0f);  // threshold 0: always a new speaker
  for (const auto& [id, speaker] : before)
    check(database.getSpeaker(id) == speaker, "a created speaker replaced a stored one");
  check(!assigned || !before.count(assigned->id()), "a created speaker took a stored id");
  return 0;
}
