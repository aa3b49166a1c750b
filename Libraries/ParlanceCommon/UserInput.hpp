#pragma once
// What a caller hands to a model before tokenization: chat messages, user input with images,
// videos, tools and template context, and the generators that turn messages into the plain
// dictionaries a chat template renders.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "MLX/Array.hpp"
#include "ParlanceCommon/LanguageModel.hpp"
#include "ParlanceCommon/Tools/ToolCall.hpp"

namespace parlance {

// An 8-bit RGBA bitmap, rows top to bottom: the platform image of this build.
struct RGBAImage {
  int64_t width = 0;
  int64_t height = 0;
  std::vector<uint8_t> pixels;  // width * height * 4
};

// A media file to be opened later (videos are read through FFmpeg when a vision model needs them).
struct MediaAsset {
  std::filesystem::path url;
};

class UserInputError : public std::runtime_error {
 public:
  enum class Kind { unableToLoad, arrayError, notImplemented };
  UserInputError(Kind kind, const std::string& description) : std::runtime_error(description), kind(kind) {}
  static UserInputError unableToLoad(const std::filesystem::path& url);
  static UserInputError arrayError(const std::string& message);
  static UserInputError notImplemented();
  Kind kind;
};

struct UserInputImage {
  std::variant<RGBAImage, std::filesystem::path, mlx::Array> value;
  RGBAImage asCIImage() const;  // throws UserInputError
};

struct VideoFrame {
  RGBAImage frame;
  double timeStamp = 0;
};

struct UserInputVideo {
  std::variant<MediaAsset, std::filesystem::path, std::vector<VideoFrame>> value;
  MediaAsset asAVAsset() const;
};

using MessageDictionary = nlohmann::ordered_json;

struct Chat {
  struct Message {
    enum class Role { user, assistant, system, tool };
    Role role = Role::user;
    std::string content;
    std::vector<UserInputImage> images;
    std::vector<UserInputVideo> videos;

    static Message user(std::string content, std::vector<UserInputImage> images = {}, std::vector<UserInputVideo> videos = {});
    static Message assistant(std::string content, std::vector<UserInputImage> images = {},
                             std::vector<UserInputVideo> videos = {});
    static Message system(std::string content, std::vector<UserInputImage> images = {}, std::vector<UserInputVideo> videos = {});
    static Message tool(std::string content);
  };
};

std::string_view rawValue(Chat::Message::Role role);
std::optional<Chat::Message::Role> chatRole(std::string_view rawValue);

class UserInput {
 public:
  using Prompt = std::variant<std::string, std::vector<MessageDictionary>, std::vector<Chat::Message>>;
  struct Processing {
    std::optional<std::pair<double, double>> resize;  // width, height
  };

  // A text prompt becomes a chat of one user message carrying the images and videos.
  UserInput(std::string prompt, std::vector<UserInputImage> images = {}, std::vector<UserInputVideo> videos = {},
            std::optional<std::vector<ToolSpec>> tools = std::nullopt,
            std::optional<nlohmann::ordered_json> additionalContext = std::nullopt);
  static UserInput fromMessages(std::vector<MessageDictionary> messages, std::vector<UserInputImage> images = {},
                                std::vector<UserInputVideo> videos = {}, std::optional<std::vector<ToolSpec>> tools = std::nullopt,
                                std::optional<nlohmann::ordered_json> additionalContext = std::nullopt);
  static UserInput fromPrompt(Prompt prompt, std::vector<UserInputImage> images = {}, std::vector<UserInputVideo> videos = {},
                              Processing processing = {}, std::optional<std::vector<ToolSpec>> tools = std::nullopt,
                              std::optional<nlohmann::ordered_json> additionalContext = std::nullopt);
  static UserInput chat(std::vector<Chat::Message> chat, Processing processing = {},
                        std::optional<std::vector<ToolSpec>> tools = std::nullopt,
                        std::optional<nlohmann::ordered_json> additionalContext = std::nullopt);

  const Prompt& prompt() const { return prompt_; }
  // Assigning a chat rebuilds images and videos from its messages.
  void setPrompt(Prompt prompt);
  std::string promptDescription() const;

  std::vector<UserInputImage> images;
  std::vector<UserInputVideo> videos;
  std::optional<std::vector<ToolSpec>> tools;
  std::optional<nlohmann::ordered_json> additionalContext;
  Processing processing;

 private:
  UserInput() = default;
  Prompt prompt_;
};

class MessageGenerator {
 public:
  virtual ~MessageGenerator() = default;
  virtual std::vector<MessageDictionary> generate(const UserInput& input) const;
  virtual std::vector<MessageDictionary> generate(const std::vector<Chat::Message>& messages) const;
  virtual MessageDictionary generate(const Chat::Message& message) const;
};

class DefaultMessageGenerator final : public MessageGenerator {};

class NoSystemMessageGenerator final : public MessageGenerator {
 public:
  using MessageGenerator::generate;
  std::vector<MessageDictionary> generate(const std::vector<Chat::Message>& messages) const override;
};

class UserInputProcessor {
 public:
  virtual ~UserInputProcessor() = default;
  virtual LMInput prepare(const UserInput& input) = 0;
};

class StandInUserInputProcessor final : public UserInputProcessor {
 public:
  LMInput prepare(const UserInput&) override { throw UserInputError::notImplemented(); }
};

// Decodes the first picture of an image file through FFmpeg; none when it cannot be read.
std::optional<RGBAImage> decodeImageFile(const std::filesystem::path& url);

}  // namespace parlance
