#pragma once
// The offline diarizer's bundles made from the files its three published repositories serve:
// - the segmentation export (input_values [B,1,N] -> logits [B,F,7], powerset log-probabilities in
//   our class order) maps by descriptor alone;
// - the speaker-embedding export (feats [B,T,80] -> embs [B,256]) pools over all its frames and
//   has no front end: FBank becomes our Kaldi filter bank, and Embedding the export cut before
//   its pooling with a pooling of ours that weighs each frame (the runtime's adapters);
// - the PLDA parameters (two .npz files) give the PldaRho projection, and psi' in
//   plda-parameters.json, derived from them once here and once more whenever PldaRho loads.

#include <filesystem>

namespace corvane::PublishedDiarizerModels {

inline constexpr const char* kSegmentationRepo = "onnx-community/pyannote-segmentation-3.0";
inline constexpr const char* kSegmentationFile = "onnx/model.onnx";
inline constexpr const char* kEmbeddingRepo = "Wespeaker/wespeaker-voxceleb-resnet34-LM";
inline constexpr const char* kEmbeddingFile = "voxceleb_resnet34_LM.onnx";
inline constexpr const char* kPldaRepo = "pyannote/speaker-diarization-community-1";
inline constexpr const char* kPldaTransformFile = "plda/xvec_transform.npz";
inline constexpr const char* kPldaFile = "plda/plda.npz";

// Where the published files are now.
struct Files {
  std::filesystem::path segmentation;   // kSegmentationFile
  std::filesystem::path embedding;      // kEmbeddingFile
  std::filesystem::path pldaTransform;  // kPldaTransformFile
  std::filesystem::path plda;           // kPldaFile
};

// Lays the files out in `repoFolder` (created) as Segmentation, FBank, Embedding and PldaRho
// (.mlmodelc, with generated descriptors; each file keeps its published name) and writes
// plda-parameters.json. The files are moved, or copied when they lie on another file system.
// Throws platform::nn::NpzError for PLDA files that cannot give a projection (nothing is moved
// then) and std::filesystem::filesystem_error.
void stage(const Files& files, const std::filesystem::path& repoFolder);

}  // namespace corvane::PublishedDiarizerModels
