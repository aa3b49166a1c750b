// The JSON files of a model or adapter folder: "config.json" (common keys and quantization
// records), "generation_config.json" and "adapter_config.json". Bad input must only throw.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ParlanceCommon/Adapters/LoRA/LoRA.hpp"
#include "ParlanceCommon/Load/Configuration.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  parlance::Json json;
  try {
    json = parlance::parseConfigurationText(text);
  } catch (const std::exception&) {
    return 0;
  }
  try {
    auto base = parlance::BaseConfiguration::decode(json);
    if (auto per = base.perLayerQuantization()) per->quantizationFor("model.layers.0.mlp.down_proj");
    (void)base.encode();
  } catch (const std::exception&) {
  }
  try {
    (void)parlance::GenerationConfigFile::decode(json);
  } catch (const std::exception&) {
  }
  try {
    (void)parlance::LoRAConfiguration::decode(json).encode();
  } catch (const std::exception&) {
  }
  try {
    if (json.is_object() && json.contains("rope_scaling")) (void)parlance::StringOrNumber::decode(json["rope_scaling"]);
  } catch (const std::exception&) {
  }
  return 0;
}
