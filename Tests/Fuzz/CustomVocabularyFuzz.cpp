// A user vocabulary comes from outside, as a JSON document or a plain-text list. Every input
// gives a vocabulary or a CustomVocabularyError; kept terms are never empty, clean-up is
// idempotent, and a decoded JSON vocabulary survives a round trip through its own encoding.

#include <cstdint>
#include <string>

#include "CorvaneAudio/ASR/CustomVocabulary/CustomVocabularyContext.hpp"
#include "CorvaneAudio/Shared/UnicodeText.hpp"
#include "Tests/Fuzz/FuzzSupport.hpp"

using corvane::CustomVocabularyConfig;
using corvane::CustomVocabularyContext;
using fuzzsupport::check;

namespace {

void checkTerms(const CustomVocabularyContext& vocabulary) {
  for (const auto& term : vocabulary.terms) {
    check(!term.text.empty(), "an empty term was kept");
    check(CustomVocabularyContext::sanitizeVocabularyTerm(term.text).first == term.text, "clean-up is not idempotent");
    if (term.aliases) check(!term.aliases->empty(), "an empty alias list instead of none");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)fuzzsupport::scratch();  // keeps the logger's files out of the real home
  const std::string text(reinterpret_cast<const char*>(data), size);
  // The file loader lets only UTF-8 through. In other bytes, removing a tab can join the bytes
  // around it into a new character (U+2028 from E2 _ 80 A8), so the terms are checked only then;
  // the parser still has to take any bytes without crashing.
  const CustomVocabularyContext plain = CustomVocabularyContext::fromSimpleFormat(text);
  if (corvane::unicode_text::isValidUtf8(text)) checkTerms(plain);
  try {
    const CustomVocabularyConfig config = CustomVocabularyConfig::fromJson(text);
    check(CustomVocabularyConfig::fromJson(config.toJson()) == config, "the JSON round trip changed the vocabulary");
    checkTerms(CustomVocabularyContext::fromJson(text));
  } catch (const corvane::CustomVocabularyError&) {
  }
  return 0;
}
