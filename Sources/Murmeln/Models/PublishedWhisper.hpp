#pragma once
// The published ONNX exports the Whisper variants load from, and how their files become the
// package's three bundles: each bundle's generated descriptor names the runtime adapter that
// supplies what the export lacks (the log-mel front end, the encoder's layout, the decoder's
// single-step contract over its key-value cache).
//
// The exports are the timestamped ones: their decoder also returns the cross-attention the word
// timing reads, through the alignment heads listed here. Graphs are the float32 ones, whose
// weights may lie beside them in "<graph>_data".

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Murmeln/Models/HubAccess.hpp"

namespace murmeln {

struct PublishedWhisperSource {
  std::string repo;  // "onnx-community/whisper-small_timestamped"
  int64_t melBands = 0;
  std::vector<std::array<int64_t, 2>> alignmentHeads;  // [decoder layer, head]
};

// The source of a hub variant ("openai_whisper-small"); none for a variant without one.
std::optional<PublishedWhisperSource> publishedWhisperSource(const std::string& variant);

struct PublishedBundle {
  std::string name;                // "AudioEncoder": the folder <name>.mlmodelc
  std::vector<std::string> files;  // repository paths it holds, the graph first
  std::string descriptor;          // its coremldata.bin
};

// The bundles of a source from its repository's listing (paths from the top). Throws
// WhisperError(modelsUnavailable) naming a graph the listing lacks.
std::vector<PublishedBundle> publishedWhisperBundles(const PublishedWhisperSource& source,
                                                     const std::vector<std::string>& listing);

// Repository files kept at the top of the model folder; the first is required.
const std::vector<std::string>& publishedWhisperTopFiles();

// Fetches what the source's bundles need (files already present with their listed size are kept)
// and lays them out as the model folder <local repository>/<variant>/: the bundles, their
// descriptors and the top files. The folder's files are links to the fetched ones, so nothing is
// stored twice and a later fetch finds everything in place. Returns the folder. Throws the hub's
// errors, WhisperError(modelsUnavailable) for a repository without the files, and
// std::filesystem::filesystem_error when the folder cannot be written.
std::filesystem::path downloadPublishedWhisper(const HubAccess& hub, const PublishedWhisperSource& source,
                                               const std::string& variant, const std::function<void(double)>& progress,
                                               std::stop_token stop);

}  // namespace murmeln
