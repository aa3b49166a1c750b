#include "Verbatrix/Recording/CaptureInterfaces.hpp"

#include <exception>

namespace verbatrix {

const char* toString(AudioSourceType source) {
  switch (source) {
    case AudioSourceType::microphone: return "microphone";
    case AudioSourceType::system: return "system";
  }
  return "unknown";
}

std::string errorDescription(const std::exception_ptr& error) {
  if (!error) return "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace verbatrix
