#pragma once
// The small CTC model pair that listens to the audio a second time for vocabulary boosting: a
// mel-spectrogram bundle, an encoder bundle with a CTC head, and the head's token table
// ("vocab.json"). The tokenizer files of the same folder are read by CtcTokenizer.
//
// Every operation that takes a folder downloads into and loads from that folder itself, whatever
// its name; the default folder is <data home>/CorvaneAudio/Models/<cache folder of the variant>.
// Operations block their caller; run them on a background thread.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "CorvaneAudio/ModelManagement/DownloadUtils.hpp"
#include "CorvaneAudio/ModelManagement/ModelNames.hpp"
#include "Platform/NeuralRuntime/Model.hpp"
#include "Platform/NeuralRuntime/ModelConfiguration.hpp"

namespace corvane {

class CtcModelVariant {
 public:
  enum Case : std::uint8_t { ctc110m, ctc06b };

  constexpr CtcModelVariant(Case value) : case_(value) {}  // NOLINT: converts like the enum
  constexpr operator Case() const { return case_; }

  static std::span<const CtcModelVariant> allCases();
  // Exactly "ctc110m" or "ctc06b".
  static std::optional<CtcModelVariant> fromRawValue(std::string_view rawValue);

  std::string_view rawValue() const;
  std::string_view displayName() const;  // "Parakeet CTC 110M (hybrid)", "Parakeet CTC 0.6B (pure)"
  Repo repo() const;
  std::string_view cacheFolderName() const;  // the repository's folder name

 private:
  Case case_;
};

// The CTC head's token table: id -> token text. It lists every class but the blank, which is the
// class right after the last token.
using CtcVocabulary = std::map<int64_t, std::string>;

// Every loader fills both models; a pair made empty (for a test, say) cannot be spotted with.
struct CtcModels {
  std::optional<platform::nn::Model> melSpectrogram;
  std::optional<platform::nn::Model> encoder;
  platform::nn::ModelConfiguration configuration;
  CtcVocabulary vocabulary;
  CtcModelVariant variant = CtcModelVariant::ctc110m;
  // The folder the pair was loaded from, which also holds its tokenizer; empty when unknown.
  std::filesystem::path directory;

  // Where the pair's tokenizer is: `directory`, else the variant's default folder.
  std::filesystem::path tokenizerDirectory() const {
    return directory.empty() ? defaultCacheDirectory(variant) : directory;
  }

  using Options = DownloadUtils::Options;

  static std::filesystem::path defaultCacheDirectory(CtcModelVariant variant);
  // Makes sure both bundles, "vocab.json" and the tokenizer files are in `directory` (default:
  // the variant's cache folder) and returns it. A complete folder is returned at once unless
  // `force`, which first deletes those items (and nothing else of the folder) and fetches them
  // again. Throws the hub layer's errors, and the file system's when a deletion fails.
  static std::filesystem::path download(const std::optional<std::filesystem::path>& directory,
                                        CtcModelVariant variant, bool force = false, const Options& options = {});
  // Loads the pair from `directory`, downloading what is missing first.
  static CtcModels load(const std::filesystem::path& directory, CtcModelVariant variant, const Options& options = {});
  static CtcModels downloadAndLoad(const std::optional<std::filesystem::path>& directory, CtcModelVariant variant,
                                   const Options& options = {});
  // Loads the two bundles of `directory` and never downloads. Throws AsrModelsError::modelNotFound
  // for a missing bundle or vocabulary, and the runtime's error for a bundle it cannot load.
  static CtcModels loadDirect(const std::filesystem::path& directory, CtcModelVariant variant);
  // Both bundles and "vocab.json" exist in the folder (nothing inside them is looked at).
  static bool modelsExist(const std::filesystem::path& directory);
  // CPU and neural engine, low-precision accumulation allowed.
  static platform::nn::ModelConfiguration defaultConfiguration();
  // Reads "vocab.json" of the folder: an object of decimal ids to token texts, other keys
  // skipped. Throws AsrModelsError: modelNotFound when the file is missing, loadingFailed when it
  // cannot be read, is not JSON, is not an object of strings, or is larger than 16 MiB.
  static CtcVocabulary loadVocabulary(const std::filesystem::path& directory);
};

}  // namespace corvane
