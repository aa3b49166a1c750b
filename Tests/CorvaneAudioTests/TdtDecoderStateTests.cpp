// A decoder state whose arrays cannot be allocated: the failure reaches the caller as an error,
// never as a state without memory behind it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "CorvaneAudio/ASR/AsrTypes.hpp"
#include "CorvaneAudio/ASR/TDT/TdtDecoderState.hpp"

namespace {
std::atomic<bool> failAlignedAllocations{false};
}  // namespace

// This test program's aligned allocations pass through here, so a test can make them fail.
extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  if (failAlignedAllocations.load()) return nullptr;
  void* memory = nullptr;
  const std::size_t align = alignment < sizeof(void*) ? sizeof(void*) : alignment;
  return posix_memalign(&memory, align, size) == 0 ? memory : nullptr;
}

namespace corvane {
namespace {

TEST(TdtDecoderState, AFailedAllocationThrows) {
  const TdtDecoderState fine = TdtDecoderState::makeZeroed();
  EXPECT_EQ(fine.hiddenState.count(), 2 * 640);

  failAlignedAllocations = true;
  std::string description;
  try {
    (void)TdtDecoderState::makeZeroed();
  } catch (const ASRError& e) {
    description = e.errorDescription();
  }
  failAlignedAllocations = false;
  EXPECT_TRUE(description.starts_with("ASR processing failed: Failed to allocate decoder state: ")) << description;
}

}  // namespace
}  // namespace corvane
