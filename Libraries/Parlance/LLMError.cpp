#include "Parlance/LLMError.hpp"

namespace parlance {

std::string_view Message(LLMErrc code) {
  switch (code) {
    case LLMErrc::unsupportedGatingShape: return "Unsupported gating shape";
    case LLMErrc::unsupportedMaskShape: return "Unsupported mask shape";
    case LLMErrc::cacheMismatch: return "The cache list does not fit the model's layers";
    case LLMErrc::incompleteCheckpoint: return "The checkpoint lacks a tensor the conversion needs";
    case LLMErrc::malformedCheckpoint: return "A tensor of the checkpoint has a shape the conversion cannot use";
  }
  return "Language-model error";
}

namespace {

std::string compose(LLMErrc code, const std::string& detail) {
  std::string text(Message(code));
  if (detail.empty()) return text;
  const bool shape = code == LLMErrc::unsupportedGatingShape || code == LLMErrc::unsupportedMaskShape;
  return text + (shape ? " " : ": ") + detail;
}

}  // namespace

LLMError::LLMError(LLMErrc code, const std::string& detail) : std::runtime_error(compose(code, detail)), code_(code) {}

}  // namespace parlance
