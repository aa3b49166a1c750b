#include "CorvaneAudio/Diarizer/Offline/Core/PldaParameters.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "CorvaneAudio/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"
#include "Platform/ModelHub/HubClient.hpp"
#include "Platform/NeuralAdapters/PldaAdapter.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& message) {
  throw OfflineDiarizationError(OfflineDiarizationErrc::processingFailed, message);
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encodeBase64(const std::string& bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = bytes.size() - i;
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (left > 1) v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (left > 2) v |= static_cast<unsigned char>(bytes[i + 2]);
    for (int k = 0; k < 4; ++k) out += k <= static_cast<int>(left) ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

// The published PLDA files are about 134 kB together; a large one is not ours.
std::string readPldaFile(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || size > (64u << 20))
    throw platform::modelhub::HubError(platform::modelhub::HubErrc::badFile, path.filename().string() + " is not a PLDA file");
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

int sextet(char c) {
  const char* at = c ? std::strchr(kAlphabet, c) : nullptr;
  return at ? static_cast<int>(at - kAlphabet) : -1;
}

}  // namespace

std::optional<std::string> decodeBase64Lenient(const std::string& text) {
  std::string symbols;
  size_t padding = 0;
  for (char c : text) {
    if (c == '=') {
      ++padding;
      continue;
    }
    if (sextet(c) < 0) continue;  // line breaks, blanks and other stray characters
    if (padding > 0) return std::nullopt;  // data after padding
    symbols.push_back(c);
  }
  if (padding > 2 || symbols.size() % 4 == 1) return std::nullopt;
  if (padding > 0 && (symbols.size() + padding) % 4 != 0) return std::nullopt;
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : symbols) {
    buffer = (buffer << 6) | static_cast<uint32_t>(sextet(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

std::string pldaParametersFromPublished(const std::vector<fs::path>& sources) {
  using platform::modelhub::HubErrc;
  using platform::modelhub::HubError;
  if (sources.size() != 2) throw HubError(HubErrc::invalidSource, "\"plda-psi\" takes xvec_transform.npz and plda.npz");
  std::vector<double> psi;
  try {
    psi = platform::nn::derivePlda(readPldaFile(sources[0]), readPldaFile(sources[1])).psi;
  } catch (const platform::nn::NpzError& e) {
    throw HubError(HubErrc::badFile, e.what());
  }
  std::string bytes;
  for (double v : psi) {
    const auto f = static_cast<float>(v);
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<char>((bits >> (8 * k)) & 0xFF));
  }
  const nlohmann::json file = {
      {"tensors", {{"psi", {{"data_base64", encodeBase64(bytes)}, {"shape", {psi.size()}}, {"dtype", "float32"}}}}}};
  return file.dump(1);
}

std::optional<fs::path> findPLDAParameters(const fs::path& root) {
  for (const fs::path& candidate : {root / "plda-parameters.json",
                                    root / "speaker-diarization-coreml" / "plda-parameters.json",
                                    root / "speaker-diarization-offline" / "plda-parameters.json"}) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(candidate, ec))) return candidate;
  }
  return std::nullopt;
}

std::vector<double> loadPLDAPsi(const fs::path& root) {
  const auto path = findPLDAParameters(root);
  if (!path) fail("PLDA parameters file not found in " + root.string());
  std::ifstream in(*path, std::ios::binary);
  if (!in)
    throw fs::filesystem_error("cannot read PLDA parameters", *path,
                               std::error_code(errno, std::generic_category()));
  std::stringstream text;
  text << in.rdbuf();
  // Any JSON the parser refuses (bad syntax, a number beyond double such as 1e400) is our error.
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(text.str());
  } catch (const nlohmann::json::exception& e) {
    fail("Failed to parse PLDA parameters: " + std::string(e.what()));
  }
  const auto* tensors = json.is_object() && json.contains("tensors") ? &json["tensors"] : nullptr;
  const auto* psi = tensors && tensors->is_object() && tensors->contains("psi") ? &(*tensors)["psi"] : nullptr;
  const auto* data = psi && psi->is_object() && psi->contains("data_base64") ? &(*psi)["data_base64"] : nullptr;
  if (!data || !data->is_string()) fail("Failed to decode PLDA psi parameters");
  const auto bytes = decodeBase64Lenient(data->get<std::string>());
  if (!bytes) fail("Failed to decode PLDA psi parameters");
  if (bytes->size() < 4) fail("PLDA psi tensor is empty");
  std::vector<double> values(bytes->size() / 4);
  for (size_t i = 0; i < values.size(); ++i) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes->data() + 4 * i);
    const uint32_t bitsLE = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
    float f;
    std::memcpy(&f, &bitsLE, sizeof f);
    values[i] = f;
  }
  return values;
}

}  // namespace corvane
