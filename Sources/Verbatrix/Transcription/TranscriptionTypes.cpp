#include "Verbatrix/Transcription/TranscriptionTypes.hpp"

#include <nlohmann/json.hpp>

namespace verbatrix {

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
