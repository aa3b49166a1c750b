#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "CorvaneAudio/ASR/ProgressEmitter.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// Reads a whole session; the bound only keeps a broken stream from hanging the suite.
std::vector<double> drain(ProgressStream stream) {
  std::vector<double> values;
  while (auto v = stream.next(30s)) values.push_back(*v);
  EXPECT_FALSE(stream.timedOut());
  return values;
}

// The stream current right after `ended` ended: a new one, at once.
ProgressStream nextSession(ProgressEmitter& emitter, const ProgressStream& ended) {
  ProgressStream current = emitter.currentStream();
  EXPECT_FALSE(current == ended) << "the ended stream is still current";
  return current;
}

TEST(AsrProgressEmitter, SessionCarriesClampedReportsThenEnds) {
  auto emitter = ProgressEmitter::create();
  emitter->report(0.7);  // before any session: dropped
  ProgressStream first = emitter->ensureSession();
  emitter->report(-0.5);
  emitter->report(0.3);
  emitter->report(1.7);
  emitter->finishSession();
  EXPECT_EQ(drain(first), (std::vector<double>{0.0, 0.0, 0.3, 1.0, 1.0}));

  // The next session is ready at once, already holding 0.0; it can fail instead of finishing.
  ProgressStream second = nextSession(*emitter, first);
  emitter->report(0.5);
  emitter->failSession(std::make_exception_ptr(std::runtime_error("boom")));
  EXPECT_EQ(second.next(30s), 0.0);
  EXPECT_EQ(second.next(30s), 0.5);
  EXPECT_THROW(second.next(30s), std::runtime_error);

  // A consumer that stops reading ends the session; later reports go to the next stream.
  ProgressStream third = nextSession(*emitter, second);
  third.cancel();
  ProgressStream fourth = nextSession(*emitter, third);
  emitter->report(0.25);
  emitter->finishSession();
  EXPECT_EQ(drain(fourth), (std::vector<double>{0.0, 0.25, 1.0}));
}

// Long transcriptions one after another: every session's consumer gets its own values, with no
// wait between the end of one session and the start of the next.
TEST(AsrProgressEmitter, BackToBackSessionsEachDeliverTheirProgress) {
  auto emitter = ProgressEmitter::create();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    emitter->ensureSession();
    ProgressStream stream = emitter->currentStream();
    emitter->report(0.5);
    if (round % 2 == 0) {
      emitter->finishSession();
      EXPECT_EQ(drain(stream), (std::vector<double>{0.0, 0.5, 1.0}));
    } else {
      emitter->failSession(std::make_exception_ptr(std::runtime_error("failed")));
      EXPECT_EQ(stream.next(30s), 0.0);
      EXPECT_EQ(stream.next(30s), 0.5);
      EXPECT_THROW(stream.next(30s), std::runtime_error);
    }
  }
}

TEST(AsrProgressEmitter, FinishOnAnEmptyEmitterOnlyPreparesAStream) {
  auto emitter = ProgressEmitter::create();
  emitter->failSession(std::make_exception_ptr(std::runtime_error("ignored")));
  emitter->finishSession();
  ProgressStream stream = emitter->currentStream();
  EXPECT_EQ(stream.next(30s), 0.0);
  emitter->report(0.5);
  EXPECT_EQ(stream.next(30s), 0.5);
}

}  // namespace
}  // namespace corvane
