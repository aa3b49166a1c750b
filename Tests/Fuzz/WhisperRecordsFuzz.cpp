// Records read from outside: the model-support "config.json", decoding options, results and
// channel modes.

#include <cstddef>
#include <cstdint>

#include "Murmeln/Audio/AudioProcessor.hpp"
#include "Murmeln/Core/Results.hpp"
#include "Murmeln/Models/ModelSupport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto json = nlohmann::json::parse(data, data + size, nullptr, false);
  if (json.is_discarded()) return 0;
  try {
    auto config = murmeln::ModelSupportConfig::fromJson(json);
    (void)config.modelSupport("Mac14,2");
    (void)config.toJson();
  } catch (const std::exception&) {
  }
  try {
    (void)json.get<murmeln::DecodingOptions>();
  } catch (const std::exception&) {
  }
  try {
    auto result = murmeln::TranscriptionResult::fromJson(json);
    (void)result->toJson();
    (void)result->timingsReport();
  } catch (const std::exception&) {
  }
  try {
    nlohmann::json again = json.get<murmeln::TranscriptionResultStruct>();
    (void)again.dump();
  } catch (const std::exception&) {
  }
  try {
    nlohmann::json again = json.get<murmeln::ChannelMode>();
    (void)again.get<murmeln::ChannelMode>();
  } catch (const std::exception&) {
  }
  return 0;
}
