#pragma once
// Text to the CTC model's token ids, from the "tokenizer.json" and "tokenizer_config.json" of a
// CTC model folder (the hub's tokenizer format, read by our tokenizer engine). Immutable once
// loaded; copies share the tokenizer; thread-safe.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::tokenizers {
class Tokenizer;
}

namespace corvane {

class CtcTokenizer {
 public:
  class Error : public std::runtime_error {
   public:
    // applicationSupportNotFound is never raised here: the data home always has a place.
    enum class Kind { tokenizerNotFound, missingFile, initializationFailed, applicationSupportNotFound };
    static Error tokenizerNotFound(const std::filesystem::path& folder);
    static Error missingFile(const std::string& name, const std::filesystem::path& folder);
    static Error initializationFailed(const std::string& description);
    static Error applicationSupportNotFound();
    Kind kind() const noexcept { return kind_; }

   private:
    Error(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    Kind kind_;
  };

  // Both files must be in `folder`; a file the engine refuses fails with initializationFailed.
  static CtcTokenizer load(const std::filesystem::path& folder);
  // The 110M variant's default folder, whichever variant is in use.
  static CtcTokenizer load();

  // Without special tokens; text the tokenizer cannot represent may give no ids.
  std::vector<int64_t> encode(std::string_view text) const;

 private:
  explicit CtcTokenizer(std::shared_ptr<const platform::tokenizers::Tokenizer> tokenizer)
      : tokenizer_(std::move(tokenizer)) {}
  std::shared_ptr<const platform::tokenizers::Tokenizer> tokenizer_;
};

}  // namespace corvane
