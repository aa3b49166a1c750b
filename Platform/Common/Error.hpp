#pragma once
// Exceptions that carry a component's error code. Each component declares
// `enum class XErrc` and `std::string_view Message(XErrc)` with one plain sentence per code.

#include <stdexcept>
#include <string>
#include <string_view>

namespace platform {

template <class Code>
class Error : public std::runtime_error {
 public:
  Error(Code code, const std::string& detail = {})
      : std::runtime_error(compose(code, detail)), code_(code) {}
  Code code() const noexcept { return code_; }

 private:
  static std::string compose(Code code, const std::string& detail) {
    std::string text(Message(code));
    if (!detail.empty()) text += ": " + detail;
    return text;
  }
  Code code_;
};

}  // namespace platform
