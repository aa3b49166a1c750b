// The published sources' parsers of outside text: a vocab.txt, an override variable and an
// X-Linked-Size header. Each gives its result or a HubError, never a crash; what they accept holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Platform/ModelHub/PublishedFetch.hpp"

namespace modelhub = platform::modelhub;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      try {
        for (const auto& [id, piece] : modelhub::parsePieceVocabulary(text))
          if (id < 0 || piece.empty() || piece.find('\n') != std::string::npos) std::abort();
      } catch (const modelhub::HubError&) {
      }
      break;
    case 1: {
      modelhub::PublishedSource row;
      row.key = "fuzz";
      row.repository = "maker/model";
      row.variant = "int8";
      row.bundles = {{"A.mlmodelc", {{"int8", {"a.int8.onnx"}}, {"fp32", {"a.onnx", "a.onnx.data"}}}, "{}"}};
      try {
        if (const auto moved = modelhub::applySourceOverride(row, text)) {
          if (!modelhub::isValidRepoId(moved->repository)) std::abort();
          if (!moved->endpoint.empty() && !moved->localFolder.empty()) std::abort();
          if (!moved->localFolder.empty() && !moved->localFolder.is_absolute()) std::abort();
          if (moved->variant != "int8" && moved->variant != "fp32") std::abort();
        }
      } catch (const modelhub::HubError&) {
      }
      break;
    }
    default:
      if (const auto value = modelhub::parseLinkedSize(text); value && text.empty()) std::abort();
      break;
  }
  return 0;
}
