#include "CorvaneAudio/ASR/Qwen3/Qwen3AsrConfig.hpp"

namespace corvane {
namespace {

using Language = Qwen3AsrConfig::Language;

struct LanguageEntry {
  Language language;
  std::string_view code;
  std::string_view name;
};

constexpr LanguageEntry kLanguages[] = {
    {Language::chinese, "zh", "Chinese"},       {Language::english, "en", "English"},
    {Language::cantonese, "yue", "Cantonese"},  {Language::arabic, "ar", "Arabic"},
    {Language::german, "de", "German"},         {Language::french, "fr", "French"},
    {Language::spanish, "es", "Spanish"},       {Language::portuguese, "pt", "Portuguese"},
    {Language::indonesian, "id", "Indonesian"}, {Language::italian, "it", "Italian"},
    {Language::korean, "ko", "Korean"},         {Language::russian, "ru", "Russian"},
    {Language::thai, "th", "Thai"},             {Language::vietnamese, "vi", "Vietnamese"},
    {Language::japanese, "ja", "Japanese"},     {Language::turkish, "tr", "Turkish"},
    {Language::hindi, "hi", "Hindi"},           {Language::malay, "ms", "Malay"},
    {Language::dutch, "nl", "Dutch"},           {Language::swedish, "sv", "Swedish"},
    {Language::danish, "da", "Danish"},         {Language::finnish, "fi", "Finnish"},
    {Language::polish, "pl", "Polish"},         {Language::czech, "cs", "Czech"},
    {Language::filipino, "fil", "Filipino"},    {Language::persian, "fa", "Persian"},
    {Language::greek, "el", "Greek"},           {Language::hungarian, "hu", "Hungarian"},
    {Language::macedonian, "mk", "Macedonian"}, {Language::romanian, "ro", "Romanian"},
};

// Every code and name is ASCII, so ASCII lower-casing decides every match.
std::string lowercased(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

const std::set<int64_t>& Qwen3AsrConfig::eosTokenIds() {
  static const std::set<int64_t> ids = {151645, 151643};
  return ids;
}

const std::array<Language, 30>& Qwen3AsrConfig::allCases() {
  static const std::array<Language, 30> cases = [] {
    std::array<Language, 30> out{};
    for (size_t i = 0; i < out.size(); ++i) out[i] = kLanguages[i].language;
    return out;
  }();
  return cases;
}

std::string_view Qwen3AsrConfig::rawValue(Language language) { return kLanguages[static_cast<size_t>(language)].code; }

std::string_view Qwen3AsrConfig::englishName(Language language) {
  return kLanguages[static_cast<size_t>(language)].name;
}

std::optional<Language> Qwen3AsrConfig::fromRawValue(std::string_view code) {
  for (const auto& entry : kLanguages)
    if (entry.code == code) return entry.language;
  return std::nullopt;
}

std::optional<Language> Qwen3AsrConfig::from(std::string_view text) {
  const std::string lower = lowercased(text);
  if (auto byCode = fromRawValue(lower)) return byCode;
  for (const auto& entry : kLanguages)
    if (lowercased(entry.name) == lower) return entry.language;
  return std::nullopt;
}

}  // namespace corvane
