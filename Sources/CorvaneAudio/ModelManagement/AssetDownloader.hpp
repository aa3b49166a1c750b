#pragma once
// Fetches single assets over a caller's HTTP session: `ensure` puts one remote file at a local
// path (downloading only when needed), `fetchData` returns one resource's bytes. Only a 2xx HTTP
// answer is accepted. What is taken into memory is bounded (platform::http::kMaxMemoryBodyBytes,
// bodyTooLarge beyond). Nothing is retried and no state is kept between calls; both may run on
// several threads at once. They block their caller.

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "CorvaneAudio/Shared/AppLogger.hpp"
#include "Platform/Http/HttpSession.hpp"

namespace corvane {

class AssetDownloader {
 public:
  // Stores fetched bytes at a destination; may throw. Must be safe to call from any thread.
  using DataWriter = std::function<void(const std::string& bytes, const std::filesystem::path& destination)>;
  // Puts a downloaded temporary file in place; may throw. Must be safe to call from any thread.
  using FileMover = std::function<void(const std::filesystem::path& source, const std::filesystem::path& destination)>;

  // How the payload travels: into memory and through a writer, or into a temporary file and
  // through a mover.
  struct TransferMode {
    struct Data {
      DataWriter writer;
    };
    struct File {
      FileMover mover;
    };
    static TransferMode data(DataWriter writer) { return {Data{std::move(writer)}}; }
    static TransferMode file(FileMover mover) { return {File{std::move(mover)}}; }
    std::variant<Data, File> payload;
  };

  struct Descriptor {
    std::string description;  // names the asset in log lines and errors
    std::string remoteURL;
    std::filesystem::path destinationURL;
    bool skipIfExists;  // an item already at the destination is accepted as is
    TransferMode transferMode;
  };

  // A non-2xx or non-HTTP answer: "Unexpected response (status <code>) while downloading <description>".
  class Error : public std::runtime_error {
   public:
    static Error invalidResponse(std::string description, int statusCode);
    const std::string& description() const noexcept { return description_; }
    int statusCode() const noexcept { return statusCode_; }  // -1 when the answer was not HTTP

   private:
    Error(std::string description, int statusCode);
    std::string description_;
    int statusCode_;
  };

  AssetDownloader() = delete;

  // Returns the destination. Throws Error, platform::http::HttpError (transport),
  // std::filesystem::filesystem_error, or whatever the writer or mover throws. A failure before
  // the payload is stored leaves any earlier file at the destination untouched.
  static std::filesystem::path ensure(const Descriptor& descriptor, platform::http::Session& session,
                                      const AppLogger& logger, std::stop_token stop = {});

  static std::string fetchData(const std::string& url, std::string_view description, platform::http::Session& session,
                               const AppLogger& logger, std::stop_token stop = {});

  // Writes a temporary file beside the destination and renames it into place.
  static DataWriter defaultDataWriter();
  // Removes whatever is at the destination, then moves the source there.
  static FileMover defaultFileMover();
};

}  // namespace corvane
