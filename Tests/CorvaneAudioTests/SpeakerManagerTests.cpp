// The speaker database: assignment, queries and maintenance.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "CorvaneAudio/Diarizer/Clustering/SpeakerManager.hpp"
#include "CorvaneAudio/Diarizer/Offline/Utils/VDSPOperations.hpp"
#include "Tests/Support/CaptureOutput.hpp"

namespace corvane {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testsupport::captureStderr;

constexpr std::size_t kDims = 256;
constexpr float kInf = std::numeric_limits<float>::infinity();

// A unit vector at cosine distance `distance` from axis `base`, turned towards axis `towards`.
std::vector<float> at(float distance, std::size_t base = 0, std::size_t towards = 1) {
  std::vector<float> v(kDims, 0.0f);
  const float c = 1 - distance;
  v[base] = c;
  v[towards] = std::sqrt(std::max(0.0f, 1 - c * c));
  return v;
}

std::vector<float> axis(std::size_t i) { return at(0, i, (i + 1) % kDims); }

// The database of the pipeline's default configuration.
SpeakerManager defaultManager() { return SpeakerManager(0.84f, 0.56f, 1.0f, 2.0f); }

std::shared_ptr<Speaker> known(const std::string& id, std::size_t direction, int history = 0, bool permanent = false) {
  auto s = std::make_shared<Speaker>(id, "name " + id, axis(direction), 1.0f, std::nullopt, std::nullopt, permanent);
  for (int i = 0; i < history; ++i) s->rawEmbeddings.push_back(RawEmbedding("seg-" + id, axis(direction), i));
  return s;
}

TEST(SpeakerManager, AssignmentCreatesRefinesOrOnlyCountsBySpeakerDistance) {
  SpeakerManager m = defaultManager();
  std::shared_ptr<Speaker> s;
  std::string log = captureStderr([&] { s = m.assignSpeaker(std::vector<float>(255, 0.1f), 5.0f); });
  EXPECT_FALSE(s);
  EXPECT_THAT(log, HasSubstr("Invalid embedding size: 255"));
  EXPECT_FALSE(m.assignSpeaker(axis(0), 0.5f));  // too short to create
  EXPECT_EQ(m.speakerCount(), 0u);

  const auto first = m.assignSpeaker(axis(0), 1.5f);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id(), "1");
  EXPECT_EQ(first->name, "Speaker 1");
  EXPECT_EQ(first->rawEmbeddings.size(), 1u);
  EXPECT_EQ(first->duration, 1.5f);

  // 0.3 < 0.56: refined; 0.7 < 0.84: duration only; 0.9: a new speaker.
  EXPECT_EQ(m.assignSpeaker(at(0.3f), 2.0f), first);
  EXPECT_EQ(first->updateCount, 2);
  EXPECT_EQ(first->rawEmbeddings.size(), 2u);
  EXPECT_EQ(first->duration, 3.5f);
  const auto embedding = first->currentEmbedding;
  EXPECT_EQ(m.assignSpeaker(at(0.7f, 0, 2), 1.0f), first);
  EXPECT_EQ(first->duration, 4.5f);
  EXPECT_EQ(first->updateCount, 2);
  EXPECT_EQ(first->currentEmbedding, embedding);
  EXPECT_EQ(m.assignSpeaker(at(0.95f, 0, 3), 1.0f)->id(), "2");

  // A threshold given for one call applies to that call only.
  SpeakerManager n = defaultManager();
  n.assignSpeaker(axis(0), 2.0f);
  EXPECT_EQ(n.assignSpeaker(at(0.6f), 2.0f, 1.0f, 0.5f)->id(), "2");
  EXPECT_EQ(n.speakerThreshold(), 0.84f);
}

TEST(SpeakerManager, AThresholdDistanceMatchesInQueriesButNotInAssignment) {
  SpeakerManager m = defaultManager();
  m.assignSpeaker(axis(0), 2.0f);
  const auto probe = at(0.4f);
  const auto& stored = m.getSpeaker("1")->currentEmbedding;
  // Queries take the embedding as passed, assignment normalises it first.
  const auto found = m.findSpeaker(probe, m.cosineDistance(probe, stored));
  ASSERT_TRUE(found.id);
  EXPECT_EQ(*found.id, "1");
  const float d = m.cosineDistance(VDSPOperations::l2Normalize(probe), stored);
  EXPECT_EQ(m.assignSpeaker(probe, 2.0f, 1.0f, d)->id(), "2");

  const auto none = m.findSpeaker(std::vector<float>(10, 1.0f));
  EXPECT_FALSE(none.id);
  EXPECT_EQ(none.distance, kInf);
}

TEST(SpeakerManager, QueriesSortIdsAsTextAndMatchesByDistance) {
  SpeakerManager m(0.1f, 0.05f, 1.0f, 2.0f);
  for (std::size_t i = 0; i < 10; ++i) m.assignSpeaker(axis(i), 2.0f);
  EXPECT_THAT(m.speakerIds(), ElementsAre("1", "10", "2", "3", "4", "5", "6", "7", "8", "9"));
  EXPECT_EQ(m.getCurrentSpeakerNames(), m.speakerIds());

  SpeakerManager q = defaultManager();
  q.upsertSpeaker("a", at(0.4f, 0, 1), 1, {}, 1, std::nullopt, std::nullopt, false);
  q.upsertSpeaker("b", at(0.1f, 0, 2), 1, {}, 1, std::nullopt, std::nullopt, false);
  q.upsertSpeaker("c", at(0.7f, 0, 3), 1, {}, 1, std::nullopt, std::nullopt, true);
  const auto matches = q.findMatchingSpeakers(axis(0), 0.5f);
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0].first, "b");
  EXPECT_EQ(matches[1].first, "a");
  EXPECT_THAT(q.findSpeakers([](const Speaker& s) { return s.id() != "b"; }), ElementsAre("a", "c"));
  EXPECT_THAT(q.permanentSpeakerIds(), ElementsAre("c"));
}

TEST(SpeakerManager, KnownSpeakersLoadPerModeAndNeverLowerTheCounters) {
  SpeakerManager m = defaultManager();
  const auto one = known("1", 0), two = known("2", 1);
  m.initializeKnownSpeakers({one, two}, SpeakerInitializationMode::skip);
  EXPECT_EQ(m.getSpeaker("1"), one);  // the object itself
  EXPECT_EQ(m.assignSpeaker(axis(5), 2.0f)->id(), "3");

  SpeakerManager names = defaultManager();
  names.initializeKnownSpeakers({known("alice", 0), known("bob", 1)});
  EXPECT_EQ(names.assignSpeaker(axis(5), 2.0f)->id(), "1");

  // Loading speakers that are already stored (skip mode) used to set the counter back to 1, and
  // the next speaker then replaced the stored "1".
  SpeakerManager again = defaultManager();
  const auto created = again.assignSpeaker(axis(0), 2.0f);
  again.assignSpeaker(axis(1), 2.0f);
  const std::string log = captureStderr([&] { again.initializeKnownSpeakers({known("2", 7)}); });
  EXPECT_THAT(log, HasSubstr("Speaker 2 is already initialized. Skipping new speaker."));
  EXPECT_EQ(again.assignSpeaker(axis(9), 2.0f)->id(), "3");
  EXPECT_EQ(again.getSpeaker("1"), created);
  EXPECT_EQ(again.speakerCount(), 3u);
  // Nor does a load bring the counter back below a removed speaker's number: it is not given out
  // again, as without the load.
  again.removeSpeaker("3");
  captureStderr([&] { again.initializeKnownSpeakers({known("2", 7)}); });
  EXPECT_EQ(again.assignSpeaker(axis(11), 2.0f)->id(), "4");

  SpeakerManager odd = defaultManager();
  const auto first5 = known("5", 0);
  std::string warnings = captureStderr([&] {
    odd.initializeKnownSpeakers({first5, known("5", 1), std::make_shared<Speaker>("6", "six", std::vector<float>(192, 1))});
  });
  EXPECT_EQ(odd.getSpeaker("5"), first5);
  EXPECT_FALSE(odd.hasSpeaker("6"));
  EXPECT_THAT(warnings, HasSubstr("Skipping speaker 6 - invalid embedding size: 192"));
  EXPECT_EQ(odd.assignSpeaker(axis(9), 2.0f)->id(), "6");
}

TEST(SpeakerManager, TheWholeDatabaseIsReadAndReplacedAsStoredRecords) {
  SpeakerManager m = defaultManager();
  const auto created = m.assignSpeaker(axis(0), 2.0f);
  EXPECT_THAT(m.speakerDatabase(), ElementsAre(::testing::Pair("1", created)));  // the object itself

  // Every record goes; the given ones are stored under their own ids, whatever their keys.
  const auto two = known("2", 3), one = known("1", 4);
  const std::string log = captureStderr([&] { m.setSpeakerDatabase({{"2", two}, {"x", one}, {"y", nullptr}}); });
  EXPECT_THAT(log, HasSubstr("Speaker database key x holds speaker 1"));
  EXPECT_EQ(m.speakerIds(), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(m.getSpeaker("1"), one);
  EXPECT_EQ(m.assignSpeaker(axis(3), 2.0f), two);
  EXPECT_EQ(m.assignSpeaker(axis(9), 2.0f)->id(), "3");  // "2" is in use
  EXPECT_EQ(m.speakerDatabase(), m.getAllSpeakers());
}

TEST(SpeakerManager, MergeAndOverwriteModesRespectPermanentSpeakers) {
  SpeakerManager m = defaultManager();
  const auto stored = known("2", 0, 40);
  m.initializeKnownSpeakers({stored});
  auto loaded = known("2", 1, 30);
  loaded->duration = 2.5f;
  captureStderr([&] { m.initializeKnownSpeakers({loaded}, SpeakerInitializationMode::merge); });
  EXPECT_EQ(m.getSpeaker("2"), stored);
  EXPECT_EQ(stored->rawEmbeddings.size(), 50u);
  EXPECT_EQ(stored->duration, 3.5f);
  EXPECT_EQ(stored->name, "name 2");

  const auto permanent = known("3", 0, 0, true);
  m.initializeKnownSpeakers({permanent});
  const auto replacement = known("3", 1);
  const std::string log = captureStderr(
      [&] { m.initializeKnownSpeakers({replacement}, SpeakerInitializationMode::overwrite, true); });
  EXPECT_THAT(log, HasSubstr("Failed to overwrite Speaker 3 because it is permanent. Skipping"));
  EXPECT_EQ(m.getSpeaker("3"), permanent);
  captureStderr([&] { m.initializeKnownSpeakers({replacement}, SpeakerInitializationMode::overwrite, false); });
  EXPECT_EQ(m.getSpeaker("3"), replacement);

  // Reset mode keeps permanent speakers when asked and loads the rest anew.
  m.makeSpeakerPermanent("2");
  m.initializeKnownSpeakers({known("9", 4)}, SpeakerInitializationMode::reset, true);
  EXPECT_THAT(m.speakerIds(), ElementsAre("2", "9"));
}

TEST(SpeakerManager, MergesAndFindsMergeablePairs) {
  SpeakerManager m = defaultManager();
  m.initializeKnownSpeakers({known("1", 0, 30), known("3", 1, 30, true)});
  m.mergeSpeaker("3", "1");  // the permanent source stops the merge
  EXPECT_EQ(m.speakerCount(), 2u);
  m.mergeSpeaker("3", "1", std::nullopt, false);
  EXPECT_THAT(m.speakerIds(), ElementsAre("1"));
  EXPECT_EQ(m.getSpeaker("1")->rawEmbeddings.size(), 50u);
  EXPECT_EQ(m.getSpeaker("1")->duration, 2.0f);
  EXPECT_EQ(m.getSpeaker("1")->name, "name 1");

  SpeakerManager p = defaultManager();
  p.upsertSpeaker("1", axis(0), 1, {}, 1, std::nullopt, std::nullopt, false);
  p.upsertSpeaker("2", at(0.3f), 1, {}, 1, std::nullopt, std::nullopt, false);
  p.upsertSpeaker("3", axis(5), 1, {}, 1, std::nullopt, std::nullopt, false);
  EXPECT_THAT(p.findMergeablePairs(0.5f), ElementsAre(SpeakerManager::MergeablePair{"2", "1"}));
  p.makeSpeakerPermanent("2");
  EXPECT_THAT(p.findMergeablePairs(0.5f), ElementsAre(SpeakerManager::MergeablePair{"1", "2"}));
  p.makeSpeakerPermanent("1");
  EXPECT_THAT(p.findMergeablePairs(0.5f, true), IsEmpty());
  EXPECT_EQ(p.findMergeablePairs(0.5f, false).size(), 1u);
}

TEST(SpeakerManager, RemovesUpsertsResetsAndReassigns) {
  SpeakerManager m = defaultManager();
  m.upsertSpeaker("old", axis(0), 1, {}, 1, 0.0, 0.0, false);
  m.upsertSpeaker("kept", axis(1), 1, {}, 1, 0.0, 0.0, true);
  m.upsertSpeaker("new", axis(2), 1, {}, 1, std::nullopt, std::nullopt, false);
  m.removeSpeakersInactiveFor(60);
  EXPECT_THAT(m.speakerIds(), ElementsAre("kept", "new"));
  m.removeSpeakersInactiveFor(-60);  // a cutoff in the future
  EXPECT_THAT(m.speakerIds(), ElementsAre("kept"));
  const std::string log = captureStderr([&] { m.removeSpeaker("kept"); });
  EXPECT_THAT(log, HasSubstr("Failed to remove speaker: kept (Speaker is permanent)"));

  // Upsert of a number raises the counters; a second upsert never clears permanence.
  SpeakerManager u = defaultManager();
  u.assignSpeaker(axis(0), 2.0f);
  u.assignSpeaker(axis(1), 2.0f);
  u.upsertSpeaker("7", {3, 4}, 1, {}, 5, std::nullopt, std::nullopt, true);
  EXPECT_EQ(u.getSpeaker("7")->name, "7");
  u.upsertSpeaker("7", {0, 2}, 2, {}, 6, std::nullopt, std::nullopt, false);
  EXPECT_TRUE(u.getSpeaker("7")->isPermanent);
  EXPECT_THAT(u.getSpeaker("7")->currentEmbedding, ElementsAre(0, 2));  // as given
  u.upsertSpeaker("guest", axis(2), 1, {}, 1, std::nullopt, std::nullopt, false);
  EXPECT_EQ(u.assignSpeaker(axis(3), 2.0f)->id(), "8");

  u.upsertSpeaker("4", axis(4), 1, {}, 1, std::nullopt, std::nullopt, true);
  u.makeSpeakerPermanent("guest");
  u.reset(true);
  EXPECT_THAT(u.speakerIds(), ElementsAre("4", "7", "guest"));
  EXPECT_EQ(u.assignSpeaker(axis(9), 2.0f)->id(), "8");
  u.reset(false);
  EXPECT_EQ(u.assignSpeaker(axis(9), 2.0f)->id(), "1");

  SpeakerManager r = defaultManager();
  const auto from = r.assignSpeaker(axis(0), 2.0f);
  const auto to = r.assignSpeaker(axis(1), 2.0f);
  const std::string segment = from->rawEmbeddings.front().segmentId;
  const auto mainBefore = to->currentEmbedding;
  EXPECT_TRUE(r.reassignSegment(segment, "1", "2"));
  EXPECT_TRUE(from->rawEmbeddings.empty());
  EXPECT_EQ(to->rawEmbeddings.back().segmentId, segment);
  EXPECT_EQ(to->currentEmbedding, mainBefore);
  const std::string missing = captureStderr([&] { EXPECT_FALSE(r.reassignSegment(segment, "1", "2")); });
  EXPECT_THAT(missing, HasSubstr("Segment " + segment + " not found in speaker 1"));
}

TEST(SpeakerManager, GlobalStatsAndTheLastSpeakerNumber) {
  SpeakerManager m = defaultManager();
  EXPECT_EQ(m.getGlobalSpeakerStats(), SpeakerManager::GlobalStats{});
  m.upsertSpeaker("a", axis(0), 3.0f, {}, 12, std::nullopt, std::nullopt, false);
  m.upsertSpeaker("b", axis(1), 4.5f, {RawEmbedding("x", axis(1), 0)}, 20, std::nullopt, std::nullopt, false);
  EXPECT_EQ(m.getGlobalSpeakerStats(), (SpeakerManager::GlobalStats{2, 7.5f, 1.0f, 1}));

  // No number is left after the largest one: nothing is created, nothing replaced.
  SpeakerManager last = defaultManager();
  last.upsertSpeaker("9223372036854775807", axis(0), 1, {}, 1, std::nullopt, std::nullopt, false);
  captureStderr([&] { EXPECT_FALSE(last.assignSpeaker(axis(5), 2.0f)); });
  EXPECT_EQ(last.speakerCount(), 1u);
}

}  // namespace
}  // namespace corvane
