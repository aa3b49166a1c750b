#include "ParlanceCommon/UserInput.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
}

#include <algorithm>
#include <memory>

#include "MLX/Ops.hpp"

namespace parlance {

using Json = nlohmann::ordered_json;

UserInputError UserInputError::unableToLoad(const std::filesystem::path& url) {
  return {Kind::unableToLoad, "Unable to load image from URL: " + url.string() + "."};
}
UserInputError UserInputError::arrayError(const std::string& message) {
  return {Kind::arrayError, "Error processing image array: " + message + "."};
}
UserInputError UserInputError::notImplemented() { return {Kind::notImplemented, "This functionality is not implemented."}; }

RGBAImage UserInputImage::asCIImage() const {
  if (auto image = std::get_if<RGBAImage>(&value)) return *image;
  if (auto url = std::get_if<std::filesystem::path>(&value)) {
    if (auto image = decodeImageFile(*url)) return *image;
    throw UserInputError::unableToLoad(*url);
  }
  mlx::Array a = std::get<mlx::Array>(value);
  if (a.ndim() != 3) throw UserInputError::arrayError("array must have 3 dimensions: " + std::to_string(a.ndim()));
  if (mlx::max(mlx::astype(a, mlx::float32)).item<float>() <= 1.0f) a = mlx::multiply(a, mlx::Array(255.0f));
  if (a.shape(0) == 3 || a.shape(0) == 4) a = mlx::transpose(a, {1, 2, 0});
  if (a.shape(2) == 3) a = mlx::pad(a, {{0, 0}, {0, 0}, {0, 1}}, mlx::Array(255.0f));
  else if (a.shape(2) != 4)
    throw UserInputError::arrayError("channel dimension must be last and 3/4: " + mlx::toString(a.shape()));
  RGBAImage image{a.shape(1), a.shape(0), {}};
  // Elements become bytes as stored; values of wider types are clamped to 0...255 first.
  for (float v : mlx::astype(a, mlx::float32).toVector<float>())
    image.pixels.push_back(static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f)));
  return image;
}

MediaAsset UserInputVideo::asAVAsset() const {
  if (auto asset = std::get_if<MediaAsset>(&value)) return *asset;
  if (auto url = std::get_if<std::filesystem::path>(&value)) return MediaAsset{*url};
  programmingError(
      "calling asAVAsset() on Video Input with VideoFames provided is unsupported and deprecated - please use "
      "MediaProcessing.asProcessedSequence() instead");
}

Chat::Message Chat::Message::user(std::string c, std::vector<UserInputImage> i, std::vector<UserInputVideo> v) {
  return {Role::user, std::move(c), std::move(i), std::move(v)};
}
Chat::Message Chat::Message::assistant(std::string c, std::vector<UserInputImage> i, std::vector<UserInputVideo> v) {
  return {Role::assistant, std::move(c), std::move(i), std::move(v)};
}
Chat::Message Chat::Message::system(std::string c, std::vector<UserInputImage> i, std::vector<UserInputVideo> v) {
  return {Role::system, std::move(c), std::move(i), std::move(v)};
}
Chat::Message Chat::Message::tool(std::string c) { return {Role::tool, std::move(c), {}, {}}; }

std::string_view rawValue(Chat::Message::Role role) {
  switch (role) {
    case Chat::Message::Role::user: return "user";
    case Chat::Message::Role::assistant: return "assistant";
    case Chat::Message::Role::system: return "system";
    case Chat::Message::Role::tool: return "tool";
  }
  return "user";
}

std::optional<Chat::Message::Role> chatRole(std::string_view raw) {
  for (auto r : {Chat::Message::Role::user, Chat::Message::Role::assistant, Chat::Message::Role::system, Chat::Message::Role::tool})
    if (rawValue(r) == raw) return r;
  return std::nullopt;
}

UserInput::UserInput(std::string prompt, std::vector<UserInputImage> i, std::vector<UserInputVideo> v,
                     std::optional<std::vector<ToolSpec>> t, std::optional<Json> context)
    : tools(std::move(t)), additionalContext(std::move(context)),
      prompt_(std::vector<Chat::Message>{Chat::Message::user(std::move(prompt), std::move(i), std::move(v))}) {}

UserInput UserInput::fromMessages(std::vector<MessageDictionary> messages, std::vector<UserInputImage> i,
                                  std::vector<UserInputVideo> v, std::optional<std::vector<ToolSpec>> t,
                                  std::optional<Json> context) {
  UserInput in;
  in.prompt_ = std::move(messages);
  in.images = std::move(i);
  in.videos = std::move(v);
  in.tools = std::move(t);
  in.additionalContext = std::move(context);
  return in;
}

UserInput UserInput::fromPrompt(Prompt prompt, std::vector<UserInputImage> i, std::vector<UserInputVideo> v, Processing p,
                                std::optional<std::vector<ToolSpec>> t, std::optional<Json> context) {
  UserInput in;
  bool isChat = std::holds_alternative<std::vector<Chat::Message>>(prompt);
  in.prompt_ = std::move(prompt);
  if (!isChat) {
    in.images = std::move(i);
    in.videos = std::move(v);
  }
  in.processing = p;
  in.tools = std::move(t);
  in.additionalContext = std::move(context);
  return in;
}

UserInput UserInput::chat(std::vector<Chat::Message> chat, Processing p, std::optional<std::vector<ToolSpec>> t,
                          std::optional<Json> context) {
  UserInput in;
  in.setPrompt(std::move(chat));
  in.processing = p;
  in.tools = std::move(t);
  in.additionalContext = std::move(context);
  return in;
}

void UserInput::setPrompt(Prompt prompt) {
  prompt_ = std::move(prompt);
  if (auto chat = std::get_if<std::vector<Chat::Message>>(&prompt_)) {
    images.clear();
    videos.clear();
    for (const auto& m : *chat) {
      images.insert(images.end(), m.images.begin(), m.images.end());
      videos.insert(videos.end(), m.videos.begin(), m.videos.end());
    }
  }
}

std::string UserInput::promptDescription() const {
  if (auto text = std::get_if<std::string>(&prompt_)) return *text;
  std::string out;
  if (auto dicts = std::get_if<std::vector<MessageDictionary>>(&prompt_)) {
    for (size_t i = 0; i < dicts->size(); ++i) out += (i ? "\n" : "") + (*dicts)[i].dump();
    return out;
  }
  const auto& chat = std::get<std::vector<Chat::Message>>(prompt_);
  for (size_t i = 0; i < chat.size(); ++i) out += (i ? "\n" : "") + chat[i].content;
  return out;
}

std::vector<MessageDictionary> MessageGenerator::generate(const UserInput& input) const {
  const auto& prompt = input.prompt();
  if (auto text = std::get_if<std::string>(&prompt)) return generate(std::vector<Chat::Message>{Chat::Message::user(*text)});
  if (auto dicts = std::get_if<std::vector<MessageDictionary>>(&prompt)) return *dicts;
  return generate(std::get<std::vector<Chat::Message>>(prompt));
}

std::vector<MessageDictionary> MessageGenerator::generate(const std::vector<Chat::Message>& messages) const {
  std::vector<MessageDictionary> out;
  for (const auto& m : messages) out.push_back(generate(m));
  return out;
}

MessageDictionary MessageGenerator::generate(const Chat::Message& message) const {
  return Json{{"role", std::string(rawValue(message.role))}, {"content", message.content}};
}

std::vector<MessageDictionary> NoSystemMessageGenerator::generate(const std::vector<Chat::Message>& messages) const {
  std::vector<MessageDictionary> out;
  for (const auto& m : messages)
    if (m.role != Chat::Message::Role::system) out.push_back(MessageGenerator::generate(m));
  return out;
}

// ---- image files through FFmpeg

namespace {

struct FormatCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecCloser {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameCloser {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketCloser {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

uint8_t clampByte(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

std::optional<RGBAImage> toRGBA(const AVFrame& f) {
  constexpr int kMaxSide = 16384;
  if (f.width <= 0 || f.height <= 0 || f.width > kMaxSide || f.height > kMaxSide) return std::nullopt;
  RGBAImage img{f.width, f.height, std::vector<uint8_t>(static_cast<size_t>(f.width) * static_cast<size_t>(f.height) * 4)};
  auto fmt = static_cast<AVPixelFormat>(f.format);
  for (int y = 0; y < f.height; ++y) {
    for (int x = 0; x < f.width; ++x) {
      uint8_t* o = &img.pixels[(static_cast<size_t>(y) * static_cast<size_t>(f.width) + static_cast<size_t>(x)) * 4];
      const uint8_t* row = f.data[0] + static_cast<ptrdiff_t>(y) * f.linesize[0];
      switch (fmt) {
        case AV_PIX_FMT_RGBA: std::copy(row + x * 4, row + x * 4 + 4, o); break;
        case AV_PIX_FMT_RGB24: o[0] = row[x * 3], o[1] = row[x * 3 + 1], o[2] = row[x * 3 + 2], o[3] = 255; break;
        case AV_PIX_FMT_GRAY8: o[0] = o[1] = o[2] = row[x], o[3] = 255; break;
        case AV_PIX_FMT_YUV420P:
        case AV_PIX_FMT_YUVJ420P:
        case AV_PIX_FMT_YUV444P:
        case AV_PIX_FMT_YUVJ444P: {
          bool sub = fmt == AV_PIX_FMT_YUV420P || fmt == AV_PIX_FMT_YUVJ420P;
          int cx = sub ? x / 2 : x, cy = sub ? y / 2 : y;
          int Y = row[x];
          int U = f.data[1][static_cast<ptrdiff_t>(cy) * f.linesize[1] + cx] - 128;
          int V = f.data[2][static_cast<ptrdiff_t>(cy) * f.linesize[2] + cx] - 128;
          o[0] = clampByte(Y + (1402 * V) / 1000);
          o[1] = clampByte(Y - (344 * U + 714 * V) / 1000);
          o[2] = clampByte(Y + (1772 * U) / 1000);
          o[3] = 255;
          break;
        }
        default: return std::nullopt;
      }
    }
  }
  return img;
}

}  // namespace

std::optional<RGBAImage> decodeImageFile(const std::filesystem::path& url) {
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, url.c_str(), nullptr, nullptr) < 0) return std::nullopt;
  std::unique_ptr<AVFormatContext, FormatCloser> format(raw);
  if (avformat_find_stream_info(format.get(), nullptr) < 0) return std::nullopt;
  const AVCodec* codec = nullptr;
  int stream = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (stream < 0 || !codec) return std::nullopt;
  std::unique_ptr<AVCodecContext, CodecCloser> ctx(avcodec_alloc_context3(codec));
  if (!ctx || avcodec_parameters_to_context(ctx.get(), format->streams[stream]->codecpar) < 0 ||
      avcodec_open2(ctx.get(), codec, nullptr) < 0)
    return std::nullopt;
  std::unique_ptr<AVPacket, PacketCloser> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameCloser> frame(av_frame_alloc());
  while (av_read_frame(format.get(), packet.get()) >= 0) {
    if (packet->stream_index == stream && avcodec_send_packet(ctx.get(), packet.get()) >= 0 &&
        avcodec_receive_frame(ctx.get(), frame.get()) >= 0) {
      av_packet_unref(packet.get());
      return toRGBA(*frame);
    }
    av_packet_unref(packet.get());
  }
  avcodec_send_packet(ctx.get(), nullptr);
  if (avcodec_receive_frame(ctx.get(), frame.get()) >= 0) return toRGBA(*frame);
  return std::nullopt;
}

}  // namespace parlance
