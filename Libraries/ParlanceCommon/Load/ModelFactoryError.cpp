#include "ParlanceCommon/Load/ModelFactoryError.hpp"

namespace parlance {

ModelFactoryError ModelFactoryError::unsupportedModelType(const std::string& type) {
  return {Kind::unsupportedModelType, type, {}, "Unsupported model type: " + type};
}

ModelFactoryError ModelFactoryError::unsupportedProcessorType(const std::string& type) {
  return {Kind::unsupportedProcessorType, type, {}, "Unsupported processor type: " + type};
}

ModelFactoryError ModelFactoryError::configurationFileError(const std::string& file, const std::string& model,
                                                            const std::string& underlying) {
  return {Kind::configurationFileError, file, model, "Error reading '" + file + "' for model '" + model + "': " + underlying};
}

ModelFactoryError ModelFactoryError::configurationDecodingError(const std::string& file, const std::string& model,
                                                                const std::string& detail) {
  return {Kind::configurationDecodingError, file, model, "Failed to parse " + file + " for model '" + model + "': " + detail};
}

ModelFactoryError ModelFactoryError::noModelFactoryAvailable() {
  return {Kind::noModelFactoryAvailable, {}, {}, "No model factory available via ModelFactoryRegistry"};
}

}  // namespace parlance
