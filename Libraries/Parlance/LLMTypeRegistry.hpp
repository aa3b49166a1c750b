#pragma once
// The model-type table: every "model_type" string the package knows, mapped to the creator that
// decodes the architecture's configuration from the bytes of "config.json" (JSON5 allowed) and
// builds the model. Rows whose architecture is not built yet have no creator; the registry leaves
// them out, so loading such a model fails with unsupportedModelType naming the type.
//
// Adding an architecture: write Models/<Name>.{hpp,cpp} (a configuration record with
// `static Config decode(const ConfigReader&)` and `Json encode() const`, and a model class
// constructed from it), put `row<Config, Model>("<type>")` into the table in LLMTypeRegistry.cpp,
// and add its tiny checkpoint to Tests/Fixtures/fixtures_llm.py (the table test then covers it).

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "ParlanceCommon/Load/Configuration.hpp"
#include "ParlanceCommon/Registries/Registries.hpp"

namespace parlance {

struct ModelTypeRow {
  const char* modelType;
  ModelTypeRegistry::Creator creator;  // empty while the architecture is not built
  // The configuration record the creator decodes from the same bytes, written back as JSON.
  std::function<Json(const std::string& bytes)> encodeConfiguration;
};

class LLMTypeRegistry {
 public:
  LLMTypeRegistry() = delete;
  // Created on first use, thread-safe; lives for the process.
  static ModelTypeRegistry& shared();
  // Every row of the table in registration order, built or not.
  static std::span<const ModelTypeRow> rows();
};

}  // namespace parlance
