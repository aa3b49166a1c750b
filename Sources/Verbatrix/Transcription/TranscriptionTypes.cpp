#include "Verbatrix/Transcription/TranscriptionTypes.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <system_error>

namespace verbatrix {

AudioTrack::AudioTrack(std::vector<float> samples) {
  auto owned = std::make_shared<std::vector<float>>(std::move(samples));
  data_ = owned->data();
  count_ = owned->size();
  owner_ = std::move(owned);
}

AudioTrack AudioTrack::mapFile(int fd, std::size_t count) {
  AudioTrack track;
  if (count == 0) return track;
  const std::size_t bytes = count * sizeof(float);
  void* address = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
  if (address == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "Cannot map the audio track");
  track.owner_ = std::shared_ptr<const void>(address, [bytes](const void* p) { ::munmap(const_cast<void*>(p), bytes); });
  track.data_ = static_cast<const float*>(address);
  track.count_ = count;
  return track;
}

void to_json(nlohmann::json& j, const TranscriptionWord& value) {
  j = {{"text", value.text}, {"startTime", value.startTime}, {"endTime", value.endTime}};
  if (value.confidence) j["confidence"] = *value.confidence;
}

void from_json(const nlohmann::json& j, TranscriptionWord& value) {
  value.text = j.at("text").get<std::string>();
  value.startTime = j.at("startTime").get<double>();
  value.endTime = j.at("endTime").get<double>();
  if (auto it = j.find("confidence"); it != j.end()) value.confidence = it->get<float>();
  else value.confidence.reset();
}

void to_json(nlohmann::json& j, const DiarizationSegment& value) {
  j = {{"speakerId", value.speakerId}, {"startTime", value.startTime}, {"endTime", value.endTime}};
}

void from_json(const nlohmann::json& j, DiarizationSegment& value) {
  value.speakerId = j.at("speakerId").get<std::string>();
  value.startTime = j.at("startTime").get<double>();
  value.endTime = j.at("endTime").get<double>();
}

void to_json(nlohmann::json& j, const TranscriptSegment& value) {
  j = {{"speaker", value.speaker},
       {"startTime", value.startTime},
       {"endTime", value.endTime},
       {"text", value.text},
       {"words", value.words}};
}

void from_json(const nlohmann::json& j, TranscriptSegment& value) {
  value.speaker = j.at("speaker").get<std::string>();
  value.startTime = j.at("startTime").get<double>();
  value.endTime = j.at("endTime").get<double>();
  value.text = j.at("text").get<std::string>();
  value.words = j.at("words").get<std::vector<TranscriptionWord>>();
}

void to_json(nlohmann::json& j, const TranscriptionResult& value) {
  j = {{"segments", value.segments}, {"speakers", value.speakers}, {"duration", value.duration}};
  if (value.language) j["language"] = *value.language;
}

void from_json(const nlohmann::json& j, TranscriptionResult& value) {
  value.segments = j.at("segments").get<std::vector<TranscriptSegment>>();
  value.speakers = j.at("speakers").get<std::vector<std::string>>();
  value.duration = j.at("duration").get<double>();
  if (auto it = j.find("language"); it != j.end()) value.language = it->get<std::string>();
  else value.language.reset();
}

}  // namespace verbatrix
