#pragma once

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "Platform/Foundation/Signposter.hpp"
#include "Platform/Foundation/SystemLog.hpp"

namespace testsupport {

// Points a signposter at a recording log for the life of the object.
class RecordedSignposts {
 public:
  explicit RecordedSignposts(platform::Signposter& signposter)
      : signposter_(signposter), saved_(signposter.log()), log_(std::make_shared<platform::RecordingSystemLog>()) {
    signposter_.setLog(log_);
  }
  ~RecordedSignposts() { signposter_.setLog(saved_); }
  RecordedSignposts(const RecordedSignposts&) = delete;
  RecordedSignposts& operator=(const RecordedSignposts&) = delete;

  // "<name> begin" and "<name> end" in order, from debug entries only; an end without its
  // duration reads "<name> end without a duration".
  std::vector<std::string> events() const {
    static const std::regex event(R"((.+) (begin|end) \[signpost \d+\]( \d+\.\d{3} ms)?)");
    std::vector<std::string> out;
    for (const auto& entry : log_->entries()) {
      std::smatch m;
      if (entry.type != platform::SystemLogType::debug || !std::regex_match(entry.message, m, event)) continue;
      const bool timed = m[2] == "begin" || m[3].matched;
      out.push_back(m[1].str() + " " + m[2].str() + (timed ? "" : " without a duration"));
    }
    return out;
  }

 private:
  platform::Signposter& signposter_;
  std::shared_ptr<const platform::SystemLog> saved_;
  std::shared_ptr<platform::RecordingSystemLog> log_;
};

}  // namespace testsupport
