#include "Murmeln/Core/WhisperError.hpp"

#include "Murmeln/Core/Logging.hpp"

namespace murmeln {

std::string WhisperError::errorDescription() const {
  Logging::error(std::string(what()));
  return what();
}

}  // namespace murmeln
