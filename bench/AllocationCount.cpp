#include "AllocationCount.hpp"

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

// glibc's own entry points, which the functions below pass every call on to.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* pointer);
}

namespace {

constexpr std::size_t kLarge = std::size_t{1} << 20;
std::atomic<std::uint64_t> count{0};
std::atomic<std::uint64_t> largeBytes{0};

void counted(std::size_t size) {
  count.fetch_add(1, std::memory_order_relaxed);
  if (size >= kLarge) largeBytes.fetch_add(size, std::memory_order_relaxed);
}

}  // namespace

namespace bench {

Allocations allocationsSoFar() {
  return {count.load(std::memory_order_relaxed), largeBytes.load(std::memory_order_relaxed)};
}

}  // namespace bench

extern "C" {

void* malloc(std::size_t size) noexcept {
  counted(size);
  return __libc_malloc(size);
}

void* calloc(std::size_t n, std::size_t size) noexcept {
  counted(n * size);
  return __libc_calloc(n, size);
}

void* realloc(void* pointer, std::size_t size) noexcept {
  counted(size);
  return __libc_realloc(pointer, size);
}

void* memalign(std::size_t alignment, std::size_t size) noexcept {
  counted(size);
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  counted(size);
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  counted(size);
  void* pointer = __libc_memalign(alignment, size);
  if (!pointer && size) return ENOMEM;
  *out = pointer;
  return 0;
}

void* valloc(std::size_t size) noexcept {
  counted(size);
  return __libc_memalign(static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), size);
}

void free(void* pointer) noexcept { __libc_free(pointer); }

}  // extern "C"
