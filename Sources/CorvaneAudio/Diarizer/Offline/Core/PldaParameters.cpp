#include "CorvaneAudio/Diarizer/Offline/Core/PldaParameters.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "CorvaneAudio/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& message) {
  throw OfflineDiarizationError(OfflineDiarizationErrc::processingFailed, message);
}

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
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
