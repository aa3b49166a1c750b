#pragma once
// The error of the model factories, the type registries and the free loading functions; callers
// see each case through its message.

#include <stdexcept>
#include <string>

namespace parlance {

class ModelFactoryError : public std::runtime_error {
 public:
  enum class Kind { unsupportedModelType, unsupportedProcessorType, configurationFileError, configurationDecodingError,
                    noModelFactoryAvailable };

  static ModelFactoryError unsupportedModelType(const std::string& type);
  static ModelFactoryError unsupportedProcessorType(const std::string& type);
  // `underlying` is the failure's own description.
  static ModelFactoryError configurationFileError(const std::string& file, const std::string& model, const std::string& underlying);
  // `detail` is DecodingError::detail() for a decoding error, else the error's description.
  static ModelFactoryError configurationDecodingError(const std::string& file, const std::string& model, const std::string& detail);
  static ModelFactoryError noModelFactoryAvailable();

  Kind kind;
  std::string name;   // type name, or file name for the configuration cases
  std::string model;  // model name for the configuration cases

 private:
  ModelFactoryError(Kind kind, std::string name, std::string model, const std::string& message)
      : std::runtime_error(message), kind(kind), name(std::move(name)), model(std::move(model)) {}
};

}  // namespace parlance
