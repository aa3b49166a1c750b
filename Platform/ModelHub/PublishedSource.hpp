#pragma once
// Speech models as their makers publish them: flat repositories of ONNX exports on the model hub.
//
// One table (PublishedSources.cpp, the only place that names published repositories) maps each
// model id the program asks for to the published repository, its revision, the files of each
// variant and how they become the neural runtime's bundles: which graph and external-data files
// go into which "<Name>.mlmodelc" with which generated descriptor, and which data files are made
// from which fetched files. PublishedFetch.hpp fetches and lays out a row.
//
// Every row can be pointed elsewhere through the environment variable VERBATRIX_SOURCE_<KEY>
// (KEY: the row's key in upper case, every other character as "_"; read at every lookup):
//   a comma-separated list of
//     repo=<owner>/<name>   another repository with the same files (a fork or a re-upload)
//     revision=<rev>        a branch, tag or commit instead of the row's (default "main")
//     variant=<name>        another of the row's variants ("fp32" beside the default "int8")
//     hub=<URL>             another hub or a mirror (https, or http to this machine)
//     folder=<path>         a local folder laid out as the repository: its files are copied
//   or the single word "bundles": no published source. The model id's own repository is then
//   fetched as the program's callers did before, as bundles in the runtime's own format.
// Example: VERBATRIX_SOURCE_PARAKEET_TDT_0_6B_V3="hub=https://mirror.example,revision=8f23f0c0".

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::modelhub {

// One bundle made from published files.
struct PublishedBundle {
  std::string name;  // "Encoder.mlmodelc"
  // Per variant ("" for every variant): the graph's repository path, then its external-data files.
  // Each keeps its file name inside the bundle, since a graph finds its external data by name.
  // A bundle that a runtime adapter computes alone (its descriptor names an "adapter") may list
  // none: its folder then holds its descriptor only.
  std::map<std::string, std::vector<std::string>> files;
  // The descriptor's "adapter", "inputs", "outputs", "states" and "metadata" as a JSON object; the
  // format, version and "graph" (the first file's name) are added when the bundle is laid out.
  std::string descriptor;
};

// A file (or a folder) of the cache folder made from fetched files by a named converter
// (PublishedFetch.hpp). A source that names a bundle ("<Name>.mlmodelc") is that bundle as laid out
// in the cache folder, by this row or an earlier row of its set: it is not fetched, and a data file
// made from it follows the variant the bundle was made in.
struct PublishedDataFile {
  std::string name;                  // path in the cache folder, e.g. "parakeet_vocab.json"
  std::vector<std::string> sources;  // repository paths (or bundles) it is made from
  std::string converter = "copy";
  // A folder: its converter is given, after the sources, an empty folder to make its files in,
  // which takes the name only once the converter has returned (the bytes returned are ignored).
  bool folder = false;
};

// Whether a data file's source names a laid-out bundle rather than a repository file.
bool namesBundle(std::string_view source);

struct PublishedSource {
  std::string key;       // names the override variable, e.g. "parakeet-tdt-0.6b-v3"
  std::string modelId;   // the id the program asks for, e.g. "CorvaneInference/parakeet-tdt-0.6b-v3-coreml"
  std::string modelSet;  // the caller's choice between sets of one id ("offline"); "" for the only set
  std::string repository;  // "owner/name" on the hub
  std::string revision = "main";
  std::string variant;     // the variant fetched; the row's default is the one for the CPU
  std::vector<PublishedBundle> bundles;
  std::vector<PublishedDataFile> dataFiles;
  // Set by an override: another hub ("" for the configured one), or a local folder to copy from.
  std::string endpoint;
  std::filesystem::path localFolder;

  // The variants every bundle can be made in, in order.
  std::vector<std::string> variants() const;
  // The repository paths of `bundle` in the chosen variant; empty when it has none.
  const std::vector<std::string>& bundleFiles(const PublishedBundle& bundle) const;
  // Every repository path the chosen variant needs, bundles first, each once (sources that name
  // bundles are not among them).
  std::vector<std::string> repositoryFiles() const;
  // What a complete cache folder holds: the bundle names, then the data file names.
  std::vector<std::string> cacheNames() const;
};

// The table as written, without overrides.
std::span<const PublishedSource> publishedSourceTable();

// A model id (and set) that no published export can serve, and why: its own repository stays its
// only source, and a failed fetch from there says so.
struct UnpublishedModel {
  std::string modelId;
  std::string modelSet;
  std::string reason;
};
std::span<const UnpublishedModel> unpublishedModelTable();
// The reason of the id's entry; none when it has none.
std::optional<std::string> unpublishedReason(std::string_view modelId, std::string_view modelSet = {});

// The row of a model id (and set) with its override applied; none when the id has no row or the
// override is "bundles". Throws HubError(invalidSource) for an override it cannot use.
std::optional<PublishedSource> publishedSource(std::string_view modelId, std::string_view modelSet = {});
// Every row of a model id and set, in table order, for a set whose files come from several
// repositories (one row each, laid out into one folder). Empty when there is none, or when any of
// them is overridden with "bundles": the id's own repository then serves the whole set.
std::vector<PublishedSource> publishedSources(std::string_view modelId, std::string_view modelSet = {});

// "VERBATRIX_SOURCE_" followed by the key in upper case with every other character as "_".
std::string sourceOverrideVariable(std::string_view key);

// The row after an override text (see above); none for "bundles". Throws HubError(invalidSource)
// naming the variable.
std::optional<PublishedSource> applySourceOverride(PublishedSource row, std::string_view text);

}  // namespace platform::modelhub
