// Chat messages, message generators and user input.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "MLX/Ops.hpp"
#include "ParlanceCommon/UserInput.hpp"

namespace parlance {
namespace {

using Json = nlohmann::ordered_json;
using Message = Chat::Message;

UserInputImage rgba(uint8_t v) { return {RGBAImage{1, 1, {v, v, v, 255}}}; }

TEST(MessageGenerators, DefaultAndNoSystem) {
  std::vector<Message> chat{Message::system("A"), Message::user("B", {rgba(1), rgba(2)})};
  DefaultMessageGenerator def;
  NoSystemMessageGenerator noSystem;
  auto all = def.generate(UserInput::chat(chat));
  EXPECT_EQ(Json(all).dump(), R"([{"role":"system","content":"A"},{"role":"user","content":"B"}])");
  EXPECT_EQ(Json(noSystem.generate(UserInput::chat(chat))).dump(), R"([{"role":"user","content":"B"}])");
  for (const MessageGenerator* g : std::vector<const MessageGenerator*>{&def, &noSystem}) {
    auto text = g->generate(UserInput::fromPrompt(std::string("T")));
    EXPECT_EQ(Json(text).dump(), R"([{"role":"user","content":"T"}])");
  }
  std::vector<MessageDictionary> dicts{Json{{"role", "system"}, {"content", "S"}}};
  EXPECT_EQ(noSystem.generate(UserInput::fromMessages(dicts)), dicts);
  EXPECT_TRUE(def.generate(std::vector<Message>{}).empty());
  auto tool = Message::tool("C");
  EXPECT_EQ(tool.role, Message::Role::tool);
  EXPECT_TRUE(tool.images.empty() && tool.videos.empty());
  EXPECT_FALSE(chatRole("User"));
  EXPECT_EQ(chatRole("user"), Message::Role::user);
}

TEST(UserInputs, ImagesFollowTheInitializerAndPromptRules) {
  auto chatInput = UserInput::chat({Message::user("a", {rgba(1)}), Message::user("b"), Message::user("c", {rgba(2), rgba(3)})});
  ASSERT_EQ(chatInput.images.size(), 3u);
  EXPECT_EQ(std::get<RGBAImage>(chatInput.images[2].value).pixels[0], 3);
  UserInput text("T", {rgba(1)});
  EXPECT_TRUE(text.images.empty());
  EXPECT_EQ(std::get<std::vector<Message>>(text.prompt())[0].images.size(), 1u);
  auto keepsEmpty = UserInput::fromPrompt(std::vector<Message>{Message::user("x")}, {rgba(1), rgba(2)});
  EXPECT_TRUE(keepsEmpty.images.empty());
  auto withImages = UserInput::fromPrompt(std::string("t"), {rgba(7)});
  withImages.setPrompt(std::string("u"));
  EXPECT_EQ(withImages.images.size(), 1u);
  withImages.setPrompt(std::vector<Message>{Message::user("A", {rgba(4), rgba(5)}), Message::user("B")});
  EXPECT_EQ(withImages.images.size(), 2u);
  EXPECT_EQ(withImages.promptDescription(), "A\nB");
  EXPECT_THROW(StandInUserInputProcessor().prepare(text), UserInputError);
}

TEST(UserInputs, ImageArraysAndFiles) {
  mlx::Array planar = mlx::divide(mlx::reshape(mlx::arange(0.0, 12.0, 1.0, mlx::float32), {3, 2, 2}), mlx::Array(11.0f));
  auto image = UserInputImage{planar}.asCIImage();
  EXPECT_EQ(image.width, 2);
  EXPECT_EQ(image.height, 2);
  // Pixel (0, 0) has channels 0, 4 and 8 of 11, scaled by 255, then an opaque alpha.
  EXPECT_EQ(std::vector<uint8_t>(image.pixels.begin(), image.pixels.begin() + 4),
            (std::vector<uint8_t>{0, static_cast<uint8_t>(4 * 255.0f / 11), static_cast<uint8_t>(8 * 255.0f / 11), 255}));
  auto message = [](const mlx::Array& a) {
    try {
      UserInputImage{a}.asCIImage();
    } catch (const UserInputError& e) {
      return std::string(e.what());
    }
    return std::string("accepted");
  };
  EXPECT_EQ(message(mlx::zeros({2, 2})), "Error processing image array: array must have 3 dimensions: 2.");
  EXPECT_EQ(message(mlx::zeros({5, 5, 2})), "Error processing image array: channel dimension must be last and 3/4: [5, 5, 2].");

  auto dir = std::filesystem::temp_directory_path() / ("parlance-ui-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream ppm(dir / "red.ppm", std::ios::binary);
    ppm << "P6\n2 1\n255\n";
    ppm.write("\xff\x00\x00\x00\x00\xff", 6);
  }
  auto red = UserInputImage{dir / "red.ppm"}.asCIImage();
  EXPECT_EQ(red.pixels, (std::vector<uint8_t>{255, 0, 0, 255, 0, 0, 255, 255}));
  {
    std::ofstream junk(dir / "junk.png", std::ios::binary);
    junk << "not an image";
  }
  try {
    UserInputImage{dir / "junk.png"}.asCIImage();
    ADD_FAILURE();
  } catch (const UserInputError& e) {
    EXPECT_EQ(e.kind, UserInputError::Kind::unableToLoad);
  }
  std::filesystem::remove_all(dir);
  EXPECT_THROW(UserInputVideo{std::vector<VideoFrame>{}}.asAVAsset(), std::logic_error);
}

}  // namespace
}  // namespace parlance
