#pragma once
// Puts the PocketTTS model repository ("CorvaneInference/pocket-tts-coreml") into the cache at
// ~/.cache/corvaneaudio/Models/pocket-tts and returns its folder. Two sets are fetched at
// different times: the synthesis set (the four bundles and "constants_bin") through the package's
// shared repository download, and the Mimi encoder ("mimi_encoder.mlmodelc"), which only voice
// cloning needs. Both come through the model id's published sources (PublishedSources.cpp: the
// maker's ONNX export, whose encoder also makes the built-in voice and so arrives with the set);
// with those turned off ("bundles"), from the id's own repository, the encoder through a listing
// walk of its own.
//
// Presence is judged by names alone, under the repository folder's lock (FolderLock). So that a
// name never stands for a half download, both sets are fetched into a staging folder beside the
// repository (".download-XXXXXX" in the models folder, locked while in use) and moved into place
// only once complete; a listing answered with an error status fails the download. What the cache
// already holds is linked into the staging folder, so a download for one missing name fetches that
// name's files alone. A staging folder that an interrupted run left behind is removed at the next
// download.
//
// The encoder's walk reads its listings as every road does (HubListing.hpp: bounded bodies and
// walks, names that are safe relative paths, escaped in messages), and each file arrives through
// CheckedDownload (size bound, SHA-256 or git blob id, the idle time-out of every request).
// Listing requests carry the access token (HF_TOKEN and the like); file requests of the encoder
// do not. Operations block their caller and keep no state; the disk is the state.

#include <filesystem>
#include <string>

#include "CorvaneAudio/TTS/PocketTTS/PocketTtsTypes.hpp"

namespace corvane::PocketTtsResourceDownloader {

// The repository folder, with the synthesis set in it (downloaded when a name is missing).
// Throws the shared download's errors (DownloadUtils::HuggingFaceDownloadError,
// ModelRegistry::Error, platform::http::HttpError) or std::filesystem::filesystem_error.
std::filesystem::path ensureModels();

// The encoder folder, after ensureModels(). Throws PocketTTSError::downloadFailed ("Failed to
// list Mimi encoder files", "Failed to download <listed path>", "Failed to download Mimi encoder
// model"), platform::modelhub::HubError for a listing that is no JSON or passes its bounds and for
// a file that is not what the hub lists, and what ensureModels throws.
std::filesystem::path ensureMimiEncoder();

// PocketTtsConstantsLoader::load and loadVoice of the folder, unchanged.
PocketTtsConstantsBundle ensureConstants(const std::filesystem::path& repoDirectory);
PocketTtsVoiceData ensureVoice(const std::string& voice, const std::filesystem::path& repoDirectory);

// ~/.cache/corvaneaudio, created when missing.
std::filesystem::path cacheDirectory();

// Fetches the encoder into <repoDirectory>/mimi_encoder.mlmodelc (staged in the parent folder).
// An encoder the listing gives no file for is not put in place.
void downloadMimiEncoder(const std::filesystem::path& repoDirectory);

}  // namespace corvane::PocketTtsResourceDownloader
