#include "CorvaneAudio/Diarizer/Offline/Core/OfflineEmbeddingExport.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "CorvaneAudio/Diarizer/Offline/Utils/DiarizerLog.hpp"

namespace corvane {
namespace {

template <class T>
nlohmann::json number(T v) {
  return std::isfinite(v) ? nlohmann::json(static_cast<double>(v)) : nlohmann::json(nullptr);
}

template <class T>
nlohmann::json numbers(const std::vector<T>& values) {
  nlohmann::json out = nlohmann::json::array();
  for (T v : values) out.push_back(number(v));
  return out;
}

}  // namespace

void exportEmbeddings(const std::vector<TimedEmbedding>& embeddings,
                      const std::vector<int64_t>& assignments, const std::string& path) {
  nlohmann::json payload = nlohmann::json::array();
  for (size_t i = 0; i < embeddings.size(); ++i) {
    const auto& e = embeddings[i];
    payload.push_back({{"chunkIndex", e.chunkIndex},
                       {"speakerIndex", e.speakerIndex},
                       {"startFrame", e.startFrame},
                       {"endFrame", e.endFrame},
                       {"startTime", number(e.startTime)},
                       {"endTime", number(e.endTime)},
                       {"embedding256", numbers(e.embedding256)},
                       {"rho128", numbers(e.rho128)},
                       {"cluster", i < assignments.size() ? assignments[i] : int64_t{-1}}});
  }
  const std::string text = payload.dump();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (out) out.close();
  if (!out)
    throw OfflineDiarizationError(OfflineDiarizationErrc::exportFailed,
                                  "cannot write " + path + ": " + std::strerror(errno));
  DiarizerLog("OfflineDiarizer").info("Exported " + std::to_string(embeddings.size()) +
                                      " embeddings to " + path);
}

}  // namespace corvane
