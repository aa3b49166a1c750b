#pragma once
// Writes every embedding of a run, with its cluster, as one compact JSON array.

#include <cstdint>
#include <string>
#include <vector>

#include "CorvaneAudio/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"

namespace corvane {

// One object per embedding: chunkIndex, speakerIndex, startFrame, endFrame, startTime, endTime,
// embedding256, rho128 and cluster (-1 when `assignments` is too short). Values that are not
// finite are written as null so one odd vector never loses the file. Replaces an existing file;
// does not create folders. Throws OfflineDiarizationError(exportFailed) when the file cannot be
// written.
void exportEmbeddings(const std::vector<TimedEmbedding>& embeddings,
                      const std::vector<int64_t>& assignments, const std::string& path);

}  // namespace corvane
