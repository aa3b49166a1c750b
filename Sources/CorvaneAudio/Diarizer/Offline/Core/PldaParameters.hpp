#pragma once
// Reading the PLDA prior variances (psi) from "plda-parameters.json".

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

// The first "plda-parameters.json" that exists among <root>/, <root>/speaker-diarization-coreml/
// and <root>/speaker-diarization-offline/, or none.
std::optional<std::filesystem::path> findPLDAParameters(const std::filesystem::path& modelsRoot);

// psi from "tensors" -> "psi" -> "data_base64": little-endian float32 values widened to double.
// Throws OfflineDiarizationError(processingFailed) when the file is missing ("PLDA parameters file
// not found in <root>"), lacks that path or holds bad Base64 ("Failed to decode PLDA psi
// parameters") or fewer than 4 bytes ("PLDA psi tensor is empty") and when it is not JSON ("Failed to
// parse PLDA parameters: <reason>"); std::filesystem_error when it cannot be read.
std::vector<double> loadPLDAPsi(const std::filesystem::path& modelsRoot);

// Base64 that skips characters outside the alphabet; none for malformed input.
std::optional<std::string> decodeBase64Lenient(const std::string& text);

// "plda-parameters.json" made from the published PLDA files (xvec_transform.npz, then plda.npz):
// psi' of the PLDA derived from them (Platform/NeuralAdapters/PldaAdapter.hpp), which is what VBx
// needs and not the psi plda.npz stores, in the form loadPLDAPsi reads. A converter of the
// published sources: throws platform::modelhub::HubError(badFile) for files that give no PLDA.
std::string pldaParametersFromPublished(const std::vector<std::filesystem::path>& sources);

}  // namespace corvane
