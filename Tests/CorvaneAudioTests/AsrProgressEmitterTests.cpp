#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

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

// The reset after a stream ends runs on a task of its own: wait until a new stream is current.
// The deadline is generous because a loaded machine may start that task late.
ProgressStream nextSession(ProgressEmitter& emitter, const ProgressStream& ended) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    ProgressStream current = emitter.currentStream();
    if (!(current == ended)) return current;
    std::this_thread::sleep_for(1ms);
  }
  ADD_FAILURE() << "no new session was prepared";
  return emitter.currentStream();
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

  // The next session is prepared by itself, already holding 0.0; it can fail instead of finishing.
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
