#include "MLX/ThreadPool.hpp"

#include <immintrin.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

extern "C" void openblas_set_num_threads(int);

namespace mlx {
namespace {

thread_local bool tInsidePool = false;

// Every worker takes part in every job (claiming chunks from a shared counter) and reports when it
// has no more to take, so a job's data may live on the caller's stack.
class Pool {
 public:
  explicit Pool(int n) { start(n); }
  ~Pool() { stop(); }

  int size() const { return static_cast<int>(workers_.size()) + 1; }

  void resize(int n) {
    stop();
    start(n);
  }

  void run(int64_t n, int64_t chunk, const std::function<void(int64_t, int64_t)>& fn) {
    std::lock_guard<std::mutex> serial(runMutex_);
    fn_ = &fn;
    n_ = n;
    chunk_ = chunk;
    next_.store(0, std::memory_order_relaxed);
    done_.store(0, std::memory_order_relaxed);
    {
      std::lock_guard<std::mutex> lock(m_);
      generation_.fetch_add(1, std::memory_order_release);
    }
    cv_.notify_all();
    tInsidePool = true;
    work();
    tInsidePool = false;
    const int others = static_cast<int>(workers_.size());
    // On a busy machine a worker may be descheduled: stop burning the core it needs after a while.
    for (int spins = 0; done_.load(std::memory_order_acquire) < others; ++spins) {
      if (spins < 2000) _mm_pause();
      else std::this_thread::yield();
    }
  }

 private:
  void start(int n) {
    quit_ = false;
    // Workers start from the generation current now, so a job published before a worker thread
    // gets to run is still seen by it.
    const uint64_t now = generation_.load(std::memory_order_acquire);
    for (int i = 1; i < n; ++i) workers_.emplace_back([this, now] { loop(now); });
  }
  void stop() {
    {
      std::lock_guard<std::mutex> lock(m_);
      quit_ = true;
      generation_.fetch_add(1, std::memory_order_release);
    }
    cv_.notify_all();
    for (auto& t : workers_) t.join();
    workers_.clear();
  }

  void work() {
    for (;;) {
      int64_t begin = next_.fetch_add(chunk_, std::memory_order_relaxed);
      if (begin >= n_) break;
      (*fn_)(begin, std::min(n_, begin + chunk_));
    }
  }

  void loop(uint64_t seen) {
    tInsidePool = true;
    for (;;) {
      // Spin a little: decode steps issue jobs back to back and a sleeping worker wakes slowly.
      uint64_t g = seen;
      for (int i = 0; i < 2000 && (g = generation_.load(std::memory_order_acquire)) == seen; ++i) _mm_pause();
      if (g == seen) {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return generation_.load(std::memory_order_acquire) != seen; });
        g = generation_.load(std::memory_order_acquire);
      }
      seen = g;
      if (quit_) return;
      work();
      done_.fetch_add(1, std::memory_order_acq_rel);
    }
  }

  std::vector<std::thread> workers_;
  std::mutex runMutex_;
  std::mutex m_;
  std::condition_variable cv_;
  std::atomic<uint64_t> generation_{0};
  std::atomic<int64_t> next_{0};
  std::atomic<int> done_{0};
  const std::function<void(int64_t, int64_t)>* fn_ = nullptr;
  int64_t n_ = 0;
  int64_t chunk_ = 1;
  bool quit_ = false;
};

int defaultThreads() {
  if (const char* env = std::getenv("MLX_NUM_THREADS")) {
    int n = std::atoi(env);
    if (n > 0) return n;
  }
  unsigned hc = std::thread::hardware_concurrency();
  return hc == 0 ? 1 : static_cast<int>(hc);
}

Pool& pool() {
  static Pool* p = [] {
    int n = defaultThreads();
    openblas_set_num_threads(n);
    return new Pool(n);  // never destroyed: workers may outlive static destruction order
  }();
  return *p;
}

}  // namespace

int threadCount() { return pool().size(); }

void setThreadCount(int n) {
  if (n < 1) n = 1;
  pool().resize(n);
  openblas_set_num_threads(n);
}

void parallelFor(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& fn) {
  if (n <= 0) return;
  if (grain < 1) grain = 1;
  Pool& p = pool();
  if (tInsidePool || n <= grain || p.size() == 1) {
    fn(0, n);
    return;
  }
  // Several chunks per thread, so that a thread the system deschedules holds up little work.
  int64_t chunks = std::min<int64_t>((n + grain - 1) / grain, int64_t{p.size()} * 8);
  int64_t chunk = (n + chunks - 1) / chunks;
  p.run(n, chunk, fn);
}

}  // namespace mlx
