// The offline diarizer runs segmentation and embedding on two threads of their own. When the
// second cannot be started, the call fails with that error and the first is stopped and joined on
// the way out: the process neither ends nor hangs.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <optional>
#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CorvaneAudio/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"
#include "Platform/ModelHub/PublishedSource.hpp"
#include "Tests/Support/LoopbackHub.hpp"
#include "Tests/Support/TestPaths.hpp"

namespace {

using StartRoutine = void* (*)(void*);
std::atomic<StartRoutine> threadEntry{nullptr};  // the routine std::thread starts its threads with
std::atomic<int> threadsToAllow{-1};              // -1: every start succeeds
std::atomic<bool> learnEntry{false};

}  // namespace

// Every thread start of this test program passes through here, so a test can make one fail.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, StartRoutine routine, void* arg) {
  using Real = int (*)(pthread_t*, const pthread_attr_t*, StartRoutine, void*);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pthread_create"));
  if (learnEntry.exchange(false)) threadEntry = routine;
  if (routine == threadEntry.load() && threadsToAllow.load() >= 0) {
    if (threadsToAllow.fetch_sub(1) <= 0) return EAGAIN;
  }
  return real(thread, attr, routine, arg);
}

namespace corvane {
namespace {

TEST(OfflineDiarizerStageStart, ASecondStageThatCannotStartFailsTheCall) {
  OfflineDiarizerManager manager;
  {
    // The fixture is a set of bundles of our own format, not the published repositories.
    const testsupport::ScopedEnv own(platform::modelhub::sourceOverrideVariable("pyannote-segmentation-3.0"), "bundles");
    manager.initialize(OfflineDiarizerModels::load(testsupport::fixturesDir() / "diarizer"));
  }
  learnEntry = true;
  std::thread([] {}).join();
  ASSERT_NE(threadEntry.load(), nullptr);

  // 60 s of low noise: many segmentation windows that nobody will take.
  std::vector<float> audio(60 * 16000);
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = 0.01f * static_cast<float>((i * 7919) % 13) / 13.0f;
  threadsToAllow = 1;  // segmentation starts, embedding does not
  std::optional<std::errc> code;
  try {
    (void)manager.process(audio);
  } catch (const std::system_error& e) {
    code = static_cast<std::errc>(e.code().value());
  }
  threadsToAllow = -1;
  EXPECT_EQ(code, std::errc::resource_unavailable_try_again);

  // Nothing is left behind: the next call runs normally.
  const auto result = manager.process(audio);
  EXPECT_TRUE(result.timings.has_value());
}

}  // namespace
}  // namespace corvane
