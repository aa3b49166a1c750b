#pragma once
// The application log: every line goes to standard error and is appended to
// $XDG_STATE_HOME/verbatrix/verbatrix.log (default ~/.local/state/verbatrix). No levels, no rotation.
//
// Line format: "[2026-01-31T08:05:09.042Z] [Tag] message\n", one write per destination.

#include <functional>
#include <string>
#include <string_view>

namespace verbatrix {

class Log {
 public:
  // Callable from any thread; never fails toward its caller.
  static void info(std::string_view message, std::string_view tag);

  // The folder of the log file: $XDG_STATE_HOME/verbatrix, or ~/.local/state/verbatrix.
  static std::string logDirectory();

  // Sees every line after it was written (tests use it to check log lines). Pass {} to remove.
  using Listener = std::function<void(std::string_view tag, std::string_view message)>;
  static void setListener(Listener listener);

  // Formats a time as ISO 8601 UTC with milliseconds and "Z".
  static std::string timestamp();
};

}  // namespace verbatrix
