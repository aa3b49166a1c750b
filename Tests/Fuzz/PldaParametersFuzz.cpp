// "plda-parameters.json" comes with the downloaded diarizer. Every input gives the psi vector or an
// OfflineDiarizationError; the lenient Base64 decoder is driven directly as well.

#include <cstdint>
#include <string>

#include "CorvaneAudio/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"
#include "CorvaneAudio/Diarizer/Offline/Core/PldaParameters.hpp"
#include "Tests/Fuzz/FuzzSupport.hpp"

using fuzzsupport::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (const auto bytes = corvane::decodeBase64Lenient(text))
    check(bytes->size() <= text.size() * 3 / 4, "Base64 decoded to more bytes than it can hold");

  const auto root = fuzzsupport::scratch() / "plda";
  fuzzsupport::writeFile(root / "plda-parameters.json", text);
  try {
    const std::vector<double> psi = corvane::loadPLDAPsi(root);
    check(!psi.empty() && psi.size() <= size / 4 + 1, "psi has an impossible length");
  } catch (const corvane::OfflineDiarizationError&) {
  }
  return 0;
}
