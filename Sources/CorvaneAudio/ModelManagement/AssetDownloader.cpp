#include "CorvaneAudio/ModelManagement/AssetDownloader.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>

namespace corvane {
namespace fs = std::filesystem;

namespace {

// A new empty file beside `destination`, for a payload on its way there.
fs::path temporaryBeside(const fs::path& destination) {
  std::string pattern =
      (destination.parent_path() / ("." + destination.filename().string() + ".download-XXXXXX")).string();
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0)
    throw fs::filesystem_error("cannot create a temporary file", destination.parent_path(),
                               std::error_code(errno, std::generic_category()));
  ::close(fd);
  return pattern;
}

void acceptStatus(const platform::http::Response& response, const std::string& description) {
  if (!response.isHttp) throw AssetDownloader::Error::invalidResponse(description, -1);
  if (response.statusCode < 200 || response.statusCode > 299)
    throw AssetDownloader::Error::invalidResponse(description, static_cast<int>(response.statusCode));
}

}  // namespace

AssetDownloader::Error::Error(std::string description, int statusCode)
    : std::runtime_error("Unexpected response (status " + std::to_string(statusCode) + ") while downloading " +
                         description),
      description_(std::move(description)),
      statusCode_(statusCode) {}

AssetDownloader::Error AssetDownloader::Error::invalidResponse(std::string description, int statusCode) {
  return Error(std::move(description), statusCode);
}

AssetDownloader::DataWriter AssetDownloader::defaultDataWriter() {
  return [](const std::string& bytes, const fs::path& destination) {
    const fs::path temporary = temporaryBeside(destination);
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    std::error_code error;
    if (!out) error = std::make_error_code(std::errc::io_error);
    if (!error) fs::rename(temporary, destination, error);
    if (error) {
      std::error_code ignored;
      fs::remove(temporary, ignored);
      throw fs::filesystem_error("cannot write the asset", destination, error);
    }
  };
}

AssetDownloader::FileMover AssetDownloader::defaultFileMover() {
  return [](const fs::path& source, const fs::path& destination) {
    std::error_code probe;
    if (fs::exists(fs::symlink_status(destination, probe))) fs::remove_all(destination);
    std::error_code error;
    fs::rename(source, destination, error);
    if (error == std::errc::cross_device_link) {
      fs::copy(source, destination, fs::copy_options::recursive);
      fs::remove_all(source);
    } else if (error) {
      throw fs::filesystem_error("cannot move the asset into place", source, destination, error);
    }
  };
}

fs::path AssetDownloader::ensure(const Descriptor& descriptor, platform::http::Session& session,
                                 const AppLogger& logger, std::stop_token stop) {
  const fs::path& destination = descriptor.destinationURL;
  std::error_code probe;
  if (descriptor.skipIfExists && fs::exists(fs::symlink_status(destination, probe))) return destination;

  fs::create_directories(destination.parent_path());
  logger.info("Downloading " + descriptor.description + "\u2026");

  platform::http::Request request;
  request.url = descriptor.remoteURL;
  if (const auto* data = std::get_if<TransferMode::Data>(&descriptor.transferMode.payload)) {
    auto answer = session.fetch(request, stop);
    if (!answer) answer.error().raise();
    acceptStatus(answer->response, descriptor.description);
    data->writer(answer->body, destination);
  } else {
    const auto& file = std::get<TransferMode::File>(descriptor.transferMode.payload);
    const fs::path temporary = temporaryBeside(destination);
    const auto discard = [&] {
      std::error_code ignored;
      fs::remove(temporary, ignored);
    };
    try {
      auto answer = session.download(request, temporary, stop);
      if (!answer) answer.error().raise();
      acceptStatus(*answer, descriptor.description);
      file.mover(temporary, destination);
    } catch (...) {
      discard();
      throw;
    }
    discard();  // a mover that copied leaves the source behind
  }
  logger.info("Cached " + descriptor.description + " at " + destination.string());
  return destination;
}

std::string AssetDownloader::fetchData(const std::string& url, std::string_view description,
                                       platform::http::Session& session, const AppLogger& logger,
                                       std::stop_token stop) {
  logger.debug("Fetching " + std::string(description) + " from " + url);
  platform::http::Request request;
  request.url = url;
  auto answer = session.fetch(request, stop);
  if (!answer) answer.error().raise();
  acceptStatus(answer->response, std::string(description));
  return std::move(answer->body);
}

}  // namespace corvane
