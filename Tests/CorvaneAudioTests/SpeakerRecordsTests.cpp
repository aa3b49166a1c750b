// Speaker records, their JSON form and the speaker utilities.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CorvaneAudio/Diarizer/Clustering/Speaker.hpp"
#include "CorvaneAudio/Diarizer/Clustering/SpeakerUtilities.hpp"
#include "Platform/Foundation/Uuid.hpp"
#include "Tests/Support/CaptureOutput.hpp"

namespace corvane {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::captureStderr;
namespace SU = SpeakerUtilities;

constexpr float kInf = std::numeric_limits<float>::infinity();

// A unit vector of `n` values along axis `axis`.
std::vector<float> axis(std::size_t axis, std::size_t n = 4, float length = 1) {
  std::vector<float> v(n, 0.0f);
  v[axis] = length;
  return v;
}

std::vector<float> normalized(std::vector<float> v) {
  float s = 0;
  for (float x : v) s += x * x;
  for (float& x : v) x /= std::sqrt(s);
  return v;
}

RawEmbedding entry(std::size_t direction, SpeakerTime timestamp) {
  return RawEmbedding(platform::makeUuidString(), axis(direction % 4), timestamp);
}

void expectVectorNear(const std::vector<float>& got, const std::vector<float>& want, float tolerance = 1e-6f) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tolerance) << "element " << i;
}

TEST(Speaker, DefaultsToAUuidIdAndNameAndNormalisesWithoutValidating) {
  Speaker unnamed(std::nullopt, std::nullopt, {3, 4});
  EXPECT_TRUE(platform::isUuidString(unnamed.id()));
  EXPECT_EQ(unnamed.id(), canonicalUuidText(unnamed.id()));
  EXPECT_EQ(unnamed.name, unnamed.id());
  expectVectorNear(unnamed.currentEmbedding, {0.6f, 0.8f});
  EXPECT_EQ(unnamed.updateCount, 1);
  EXPECT_EQ(unnamed.createdAt, unnamed.updatedAt);

  EXPECT_THAT(Speaker("z", "z", {0, 0}).currentEmbedding, ElementsAre(0, 0));
  EXPECT_TRUE(Speaker("e", "e", {}).currentEmbedding.empty());
  // Records are identified by id alone.
  EXPECT_EQ(Speaker("7", "a", {1, 0}), Speaker("7", "b", {0, 1}));
}

TEST(Speaker, HistoryKeepsTheLatestFiftyUsableEntriesAndTheirMean) {
  Speaker s("1", "one", axis(0));
  const SpeakerTime before = s.updatedAt;
  s.addRawEmbedding(RawEmbedding("A", {0, 0, 0, 0}, 1));
  s.addRawEmbedding(RawEmbedding("B", {}, 1));
  EXPECT_TRUE(s.rawEmbeddings.empty());
  EXPECT_EQ(s.updatedAt, before);

  for (int i = 0; i < 51; ++i) s.addRawEmbedding(entry(i < 1 ? 0 : 1, i));
  ASSERT_EQ(s.rawEmbeddings.size(), 50u);
  EXPECT_EQ(s.rawEmbeddings.front().timestamp, 1);  // the first entry went
  EXPECT_EQ(s.rawEmbeddings.back().timestamp, 50);
  expectVectorNear(s.currentEmbedding, axis(1));

  // Entries of another length do not enter the mean.
  s.rawEmbeddings.push_back(RawEmbedding::stored("C", {1, 0}, 99));
  s.recalculateMainEmbedding();
  expectVectorNear(s.currentEmbedding, axis(1));
}

TEST(Speaker, UpdateBlendsTheRecomputedMeanWithTheNewEmbedding) {
  struct Case {
    float alpha;
    std::vector<float> want;
  };
  // History: axis 0; new segment: axis 1. The mean of both is (1, 1) / sqrt 2.
  const float h = std::sqrt(0.5f);
  const Case cases[] = {{1.0f, {h, h, 0, 0}}, {0.0f, axis(1)}, {0.5f, normalized({0.5f * h, 0.5f * h + 0.5f, 0, 0})}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alpha);
    Speaker s("1", "one", axis(0), 2.0f);
    s.addRawEmbedding(entry(0, 0));
    s.updateMainEmbedding(1.5f, {0, 3, 0, 0}, "seg", c.alpha);
    expectVectorNear(s.currentEmbedding, c.want);
    EXPECT_EQ(s.duration, 3.5f);
    EXPECT_EQ(s.updateCount, 2);
    EXPECT_EQ(s.rawEmbeddings.size(), 2u);
  }

  Speaker low("2", "two", axis(0), 2.0f);
  const SpeakerTime stamp = low.updatedAt;
  low.updateMainEmbedding(5, {0.05f, 0.05f, 0, 0}, "seg", 0.9f);
  EXPECT_EQ(low.duration, 2.0f);
  EXPECT_EQ(low.updateCount, 1);
  EXPECT_EQ(low.updatedAt, stamp);

  // Another length: recorded and counted, but neither in the mean nor blended.
  Speaker other("3", "three", axis(0));
  other.addRawEmbedding(entry(0, 0));
  other.updateMainEmbedding(1, {0, 1}, "seg", 0.5f);
  EXPECT_EQ(other.rawEmbeddings.size(), 2u);
  EXPECT_EQ(other.updateCount, 2);
  expectVectorNear(other.currentEmbedding, axis(0));
}

TEST(Speaker, MergeKeepsTheNewestFiftyNewestFirstOrBothListsInOrder) {
  Speaker a("1", "a", axis(0), 1.0f), b("2", "b", axis(1), 2.5f);
  a.updateCount = 3;
  b.updateCount = 4;
  for (int i = 0; i < 30; ++i) a.rawEmbeddings.push_back(entry(0, 2 * i));      // even stamps 0..58
  for (int i = 0; i < 25; ++i) b.rawEmbeddings.push_back(entry(1, 2 * i + 1));  // odd stamps 1..49
  a.mergeWith(b, std::nullopt);
  ASSERT_EQ(a.rawEmbeddings.size(), 50u);
  for (std::size_t i = 1; i < a.rawEmbeddings.size(); ++i)
    EXPECT_GT(a.rawEmbeddings[i - 1].timestamp, a.rawEmbeddings[i].timestamp);
  EXPECT_EQ(a.rawEmbeddings.back().timestamp, 5);  // stamps 0..4 were the oldest five
  EXPECT_EQ(a.duration, 3.5f);
  EXPECT_EQ(a.updateCount, 7);
  EXPECT_EQ(a.name, "a");
  EXPECT_EQ(b.rawEmbeddings.size(), 25u);

  // The next accepted entry evicts the first of them, the newest merged one.
  a.addRawEmbedding(entry(2, 1000));
  EXPECT_EQ(a.rawEmbeddings.front().timestamp, 56);
  EXPECT_EQ(a.rawEmbeddings.back().timestamp, 1000);

  Speaker c("3", "c", axis(0)), d("4", "d", axis(1));
  for (int i = 0; i < 20; ++i) c.rawEmbeddings.push_back(entry(0, 100 + i));
  for (int i = 0; i < 10; ++i) d.rawEmbeddings.push_back(entry(1, i));
  c.mergeWith(d, "merged");
  ASSERT_EQ(c.rawEmbeddings.size(), 30u);
  EXPECT_EQ(c.rawEmbeddings[19].timestamp, 119);
  EXPECT_EQ(c.rawEmbeddings[20].timestamp, 0);
  EXPECT_EQ(c.name, "merged");
}

TEST(Speaker, RemovingTheOnlyEntryKeepsTheMainEmbedding) {
  Speaker s("1", "one", axis(2));
  s.addRawEmbedding(RawEmbedding("3f2504e0-4f89-41d3-9a0c-0305e82c3301", axis(1), 5));
  expectVectorNear(s.currentEmbedding, axis(1));
  EXPECT_FALSE(s.removeRawEmbedding("00000000-0000-0000-0000-000000000000"));
  const auto removed = s.removeRawEmbedding("3F2504E0-4F89-41D3-9A0C-0305E82C3301");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->timestamp, 5);
  EXPECT_TRUE(s.rawEmbeddings.empty());
  expectVectorNear(s.currentEmbedding, axis(1));
}

TEST(SendableSpeaker, TakesNumericIdsAndHashesTheRestToNonNegativeNumbers) {
  struct Case {
    std::string id;
    std::optional<std::int64_t> numeric;
  };
  const Case cases[] = {{"12", 12},
                        {"+12", 12},
                        {"-5", -5},
                        {"007", 7},
                        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
                        {"12a", std::nullopt},
                        {"", std::nullopt},
                        {"1 2", std::nullopt},
                        {" 7", std::nullopt},
                        {"+", std::nullopt},
                        {"1e3", std::nullopt},
                        {"9223372036854775808", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(numericSpeakerId(c.id), c.numeric);
    const SendableSpeaker s = Speaker(c.id, "", axis(0)).toSendable();
    if (c.numeric) {
      EXPECT_EQ(s.id, *c.numeric);
    } else {
      EXPECT_GE(s.id, 0);
      EXPECT_EQ(s.id, Speaker(c.id, "x", axis(1)).toSendable().id);
    }
  }
  EXPECT_EQ(Speaker("4", "", axis(0)).toSendable().label(), "Speaker #4");
  EXPECT_EQ(Speaker("4", "Ann", axis(0)).toSendable().label(), "Ann");
  EXPECT_NE(Speaker("4", "Ann", axis(0)).toSendable(), Speaker("4", "Bob", axis(0)).toSendable());
}

TEST(SpeakerJson, RoundTripsInKeyOrderAndTakesDecodedValuesAsTheyStand) {
  Speaker s("7", "Ann", {3, 4}, 2.5f, 10.25, 20.5, true);
  s.updateCount = 9;
  s.rawEmbeddings.push_back(RawEmbedding("3f2504e0-4f89-41d3-9a0c-0305e82c3301", {0, 2}, 15.75));
  const auto json = s.encode();
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("id", "name", "currentEmbedding", "duration", "createdAt", "updatedAt",
                                "updateCount", "rawEmbeddings", "isPermanent"));
  EXPECT_EQ(json["rawEmbeddings"][0]["segmentId"], "3F2504E0-4F89-41D3-9A0C-0305E82C3301");
  EXPECT_EQ(json["createdAt"], 10.25);

  const auto back = decodeSpeakerList(encodeSpeakerList({std::make_shared<Speaker>(s)}));
  ASSERT_EQ(back.size(), 1u);
  const Speaker& d = *back[0];
  EXPECT_EQ(d.id(), "7");
  EXPECT_EQ(d.name, "Ann");
  EXPECT_EQ(d.currentEmbedding, s.currentEmbedding);
  EXPECT_EQ(d.duration, 2.5f);
  EXPECT_EQ(d.createdAt, 10.25);
  EXPECT_EQ(d.updatedAt, 20.5);
  EXPECT_EQ(d.updateCount, 9);
  EXPECT_TRUE(d.isPermanent);
  ASSERT_EQ(d.rawEmbeddings.size(), 1u);
  EXPECT_EQ(d.rawEmbeddings[0].segmentId, "3F2504E0-4F89-41D3-9A0C-0305E82C3301");
  EXPECT_EQ(d.rawEmbeddings[0].timestamp, 15.75);

  // Not normalised, not capped: 80 entries stay until the next accepted entry removes one.
  auto raw = nlohmann::json::parse(json.dump());
  raw["currentEmbedding"] = {3, 4};
  raw["rawEmbeddings"] = nlohmann::json::array();
  for (int i = 0; i < 80; ++i)
    raw["rawEmbeddings"].push_back({{"segmentId", platform::makeUuidString()}, {"embedding", {0, 5}}, {"timestamp", i}});
  const auto many = Speaker::decode(raw);
  EXPECT_THAT(many->currentEmbedding, ElementsAre(3, 4));
  EXPECT_EQ(many->rawEmbeddings.size(), 80u);
  many->addRawEmbedding(entry(0, 100));
  EXPECT_EQ(many->rawEmbeddings.size(), 80u);
}

TEST(SpeakerJson, RefusesMissingKeysWrongTypesAndBadUuids) {
  const std::string good = Speaker("7", "Ann", {1, 0}).encode().dump();
  struct Case {
    const char* what;
    std::function<void(nlohmann::json&)> spoil;
  };
  const Case cases[] = {
      {"no isPermanent", [](auto& j) { j.erase("isPermanent"); }},
      {"name not a string", [](auto& j) { j["name"] = 5; }},
      {"embedding with text", [](auto& j) { j["currentEmbedding"] = {1, "x"}; }},
      {"fractional count", [](auto& j) { j["updateCount"] = 1.5; }},
      {"count beyond 64 bits", [](auto& j) { j["updateCount"] = 18446744073709551615ull; }},
      {"date as text", [](auto& j) { j["createdAt"] = "2024-01-01"; }},
      {"history not an array", [](auto& j) { j["rawEmbeddings"] = nlohmann::json::object(); }},
      {"bad segment id",
       [](auto& j) { j["rawEmbeddings"] = {{{"segmentId", "nope"}, {"embedding", {1}}, {"timestamp", 0}}}; }},
      {"entry without timestamp",
       [](auto& j) { j["rawEmbeddings"] = {{{"segmentId", platform::makeUuidString()}, {"embedding", {1}}}}; }},
      {"Id in the wrong case", [](auto& j) { j["Id"] = j["id"]; j.erase("id"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto j = nlohmann::json::parse(good);
    c.spoil(j);
    EXPECT_THROW(Speaker::decode(j), SpeakerDecodingError);
  }
  EXPECT_THROW(decodeSpeakerList("{\"id\": 1}"), SpeakerDecodingError);
  EXPECT_THROW(decodeSpeakerList("[1, 2"), SpeakerDecodingError);
  // Extra keys are ignored; a number a float cannot hold is refused, as it could not be written back.
  auto j = nlohmann::json::parse(good);
  j["extra"] = true;
  EXPECT_EQ(Speaker::decode(j)->id(), "7");
  j["duration"] = 1e300;
  EXPECT_THROW(Speaker::decode(j), SpeakerDecodingError);
  EXPECT_THROW(decodeSpeakerList("[" + std::string(good).replace(good.find("\"duration\":0.0"), 14, "\"duration\":1e999") + "]"),
               SpeakerDecodingError);
}

TEST(SpeakerUtilities, CosineDistanceIdentitiesAndUnusableInput) {
  const auto v = normalized({1, 2, 3, 4});
  std::vector<float> negated = v;
  for (float& x : negated) x = -x;
  EXPECT_NEAR(SU::cosineDistance(v, v), 0, 1e-6);
  EXPECT_NEAR(SU::cosineDistance(v, negated), 2, 1e-6);
  EXPECT_NEAR(SU::cosineDistance(axis(0), axis(1)), 1, 1e-6);
  EXPECT_NEAR(SU::cosineDistance({2, 0}, {5, 0}), 0, 1e-6);
  EXPECT_NEAR(SU::cosineDistance({1, 0}, {1, 1}), 1 - std::sqrt(0.5f), 1e-6);

  float d = 0;
  std::string log = captureStderr([&] { d = SU::cosineDistance({1, 2, 3}, {1, 2, 3, 4}); });
  EXPECT_EQ(d, kInf);
  EXPECT_THAT(log, HasSubstr("Invalid embeddings: a.count=3, b.count=4"));
  log = captureStderr([&] { d = SU::cosineDistance({0, 0}, {1, 0}); });
  EXPECT_EQ(d, kInf);
  EXPECT_THAT(log, HasSubstr("Zero magnitude embedding detected"));
  captureStderr([&] { d = SU::cosineDistance({}, {}); });
  EXPECT_EQ(d, kInf);
}

TEST(SpeakerUtilities, ValidatesEmbeddingsAndAssignmentDecisions) {
  EXPECT_FALSE(SU::validateEmbedding({0.05f, 0.05f}, 0.1f));
  EXPECT_TRUE(SU::validateEmbedding({0.2f, 0}, 0.1f));
  std::string log = captureStderr([] { EXPECT_FALSE(SU::validateEmbedding({kInf, 1})); });
  EXPECT_THAT(log, HasSubstr("Embedding contains NaN or Inf"));
  log = captureStderr([] { EXPECT_FALSE(SU::validateEmbedding({std::nanf(""), 1})); });
  EXPECT_THAT(log, HasSubstr("Low magnitude embedding: nan"));
  log = captureStderr([] { EXPECT_FALSE(SU::validateEmbedding({})); });
  EXPECT_THAT(log, HasSubstr("Empty embedding"));

  struct Case {
    AssignmentConfig config;
    float distance, duration;
    bool assign, update;
    const char* reason;
  };
  const auto mac = AssignmentConfig::macOS;
  const Case cases[] = {
      {mac, 0.15f, 0.3f, true, false, "Very high confidence match"},
      {mac, 0.15f, 4.0f, true, true, "Very high confidence match"},
      {mac, 0.5f, 5.0f, true, false, "Sufficient confidence and duration"},
      {mac, 0.4f, 5.0f, true, true, "Sufficient confidence and duration"},
      {mac, 0.4f, 2.0f, true, false, "Sufficient confidence and duration"},
      {mac, 0.5f, 0.5f, false, false, "Duration too short"},
      {mac, 0.7f, 9.0f, false, false, "Distance too far"},
      {mac, 0.65f, 9.0f, false, false, "Distance too far"},
      {AssignmentConfig::iOS, 0.6f, 5.0f, false, false, "Distance too far"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.distance) + " " + std::to_string(c.duration));
    const auto d = SU::shouldAssignSpeaker(c.distance, c.duration, c.config);
    EXPECT_EQ(d.shouldAssign, c.assign);
    EXPECT_EQ(d.shouldUpdate, c.update);
    EXPECT_EQ(d.reason, c.reason);
    EXPECT_FLOAT_EQ(d.confidence, 1 - c.distance);
  }
  EXPECT_EQ(AssignmentConfig::current, AssignmentConfig::macOS);
}

TEST(SpeakerUtilities, CreationAndClosestSpeaker) {
  const auto failed = SU::validateSpeakerCreation("9", std::nullopt, 3.5f, axis(0), AssignmentConfig::macOS);
  ASSERT_TRUE(std::holds_alternative<SpeakerCreationFailure>(failed));
  EXPECT_EQ(std::get<SpeakerCreationFailure>(failed).reason, "Duration 3.5 < minimum 4.0");
  const auto made = SU::createSpeaker("9", std::nullopt, 4.0f, axis(0, 4, 3), AssignmentConfig::macOS);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->name, "Speaker 9");
  expectVectorNear(made->currentEmbedding, axis(0));
  const std::string log = captureStderr([] {
    EXPECT_FALSE(SU::createSpeaker("9", std::nullopt, 5.0f, {}, AssignmentConfig::macOS));
  });
  EXPECT_THAT(log, HasSubstr("Empty embedding"));
  EXPECT_THAT(log, HasSubstr("Failed to create speaker: Invalid embedding: failed quality checks"));

  const auto empty = SU::findClosestSpeaker(axis(0), {});
  EXPECT_FALSE(empty.speaker);
  EXPECT_EQ(empty.distance, kInf);
  const auto first = std::make_shared<Speaker>("a", "a", axis(1));
  const auto second = std::make_shared<Speaker>("b", "b", axis(2));
  EXPECT_EQ(SU::findClosestSpeaker(axis(0), {first, second}).speaker, first);
}

TEST(SpeakerUtilities, ValueFormsOfTheRecordUpdates) {
  const auto blended = SU::updateEmbedding({1, 0}, {0, 1}, 0.9f);
  ASSERT_TRUE(blended);
  expectVectorNear(*blended, normalized({0.9f, 0.1f}));
  captureStderr([] {
    EXPECT_FALSE(SU::updateEmbedding({}, {0, 1}, 0.9f));
    EXPECT_FALSE(SU::updateEmbedding({1, 0, 0}, {0, 1}, 0.9f));
  });

  auto one = SU::addRawEmbedding({}, "a", axis(0), 1, 50);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->updated.size(), 1u);
  EXPECT_FALSE(one->shouldRecalculate);
  auto three = SU::addRawEmbedding({entry(0, 0), entry(1, 1)}, "b", axis(2), 2, 50);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->updated.size(), 3u);
  EXPECT_TRUE(three->shouldRecalculate);
  std::vector<RawEmbedding> full;
  for (int i = 0; i < 50; ++i) full.push_back(entry(0, i));
  auto capped = SU::addRawEmbedding(full, "c", axis(1), 99, 50);
  ASSERT_EQ(capped->updated.size(), 50u);
  EXPECT_EQ(capped->updated.front().timestamp, 1);
  std::string log = captureStderr([] { EXPECT_FALSE(SU::addRawEmbedding({}, "ab-c", {0, 0}, 0, 50)); });
  EXPECT_THAT(log, HasSubstr("Invalid embedding for segment AB-C"));

  const auto removed = SU::removeRawEmbedding(one->updated, "A");
  EXPECT_TRUE(removed.updated.empty());
  EXPECT_TRUE(removed.removed);
  EXPECT_FALSE(removed.shouldRecalculate);

  EXPECT_FALSE(SU::updateSpeakerWithSegment(axis(0), {}, 1, 0.5f, axis(1), "s", 0.9f, 1.0f));
  const auto noMain = SU::updateSpeakerWithSegment({}, {}, 1, 2.0f, axis(1), "s", 0.9f, 1.0f);
  ASSERT_TRUE(noMain);
  EXPECT_FALSE(noMain->updatedMainEmbedding);
  EXPECT_EQ(noMain->updatedDuration, 3.0f);

  std::vector<RawEmbedding> a, b;
  for (int i = 0; i < 30; ++i) a.push_back(entry(0, 2 * i));
  for (int i = 0; i < 25; ++i) b.push_back(entry(1, 2 * i + 1));
  const auto merged = SU::mergeSpeakers(a, 1, b, 2, 50);
  ASSERT_EQ(merged.mergedRaw.size(), 50u);
  EXPECT_EQ(merged.mergedRaw.front().timestamp, 58);
  EXPECT_EQ(merged.mergedDuration, 3.0f);
  ASSERT_TRUE(merged.newMainEmbedding);

  const auto mean = SU::averageEmbeddings({{1, 0}, {0, 1}, {1, 0, 0}});
  ASSERT_TRUE(mean);
  expectVectorNear(*mean, normalized({1, 1}));
  EXPECT_FALSE(SU::averageEmbeddings({}));
  EXPECT_FALSE(SU::averageEmbeddings({{}, {1}}));
}

}  // namespace
}  // namespace corvane
