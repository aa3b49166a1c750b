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

// Workers claim chunks of the current job through one atomic ticket (job generation, next
// chunk, chunk count), so the caller waits only for chunks to finish, never for a worker that is
// asleep or descheduled: on a busy machine, waiting for every worker to check in would cost a
// scheduler time slice per job. A claim succeeds only while its job is current, and a job stays
// current until all its chunks are done, so the job's data may live on the caller's stack.
class Pool {
 public:
  explicit Pool(int n) { start(n); }
  ~Pool() { stop(); }

  int size() const { return static_cast<int>(workers_.size()) + 1; }

  void resize(int n) {
    std::lock_guard<std::mutex> serial(runMutex_);
    stop();
    start(n);
  }

  void run(int64_t n, int64_t chunk, const std::function<void(int64_t, int64_t)>& fn) {
    std::lock_guard<std::mutex> serial(runMutex_);
    const uint64_t total = static_cast<uint64_t>((n + chunk - 1) / chunk);  // at most a few hundred
    fn_ = &fn;
    n_ = n;
    chunk_ = chunk;
    completed_.store(0, std::memory_order_relaxed);
    job_ = (job_ + 1) & kGenMask;
    ticket_.store((job_ << kGenShift) | total, std::memory_order_release);
    {
      std::lock_guard<std::mutex> lock(m_);
      wake_.fetch_add(1, std::memory_order_release);
    }
    cv_.notify_all();
    tInsidePool = true;
    work(job_);
    tInsidePool = false;
    for (int spins = 0; completed_.load(std::memory_order_acquire) < static_cast<int64_t>(total); ++spins) {
      if (spins < 2000) _mm_pause();
      else std::this_thread::yield();
    }
  }

 private:
  static constexpr int kGenShift = 40;
  static constexpr uint64_t kGenMask = (uint64_t{1} << 24) - 1;
  static constexpr uint64_t kField = (uint64_t{1} << 20) - 1;

  void start(int n) {
    quit_ = false;
    const uint64_t now = wake_.load(std::memory_order_acquire);
    for (int i = 1; i < n; ++i) workers_.emplace_back([this, now] { loop(now); });
  }
  void stop() {
    {
      std::lock_guard<std::mutex> lock(m_);
      quit_ = true;
      wake_.fetch_add(1, std::memory_order_release);
    }
    cv_.notify_all();
    for (auto& t : workers_) t.join();
    workers_.clear();
  }

  void work(uint64_t job) {
    for (;;) {
      uint64_t t = ticket_.load(std::memory_order_acquire);
      if ((t >> kGenShift) != job) return;
      const uint64_t next = (t >> 20) & kField, total = t & kField;
      if (next >= total) return;
      if (!ticket_.compare_exchange_weak(t, t + (uint64_t{1} << 20), std::memory_order_acq_rel)) continue;
      const int64_t begin = static_cast<int64_t>(next) * chunk_;
      (*fn_)(begin, std::min(n_, begin + chunk_));
      completed_.fetch_add(1, std::memory_order_acq_rel);
    }
  }

  void loop(uint64_t seen) {
    tInsidePool = true;
    for (;;) {
      // Spin a little: decode steps issue jobs back to back and a sleeping worker wakes slowly.
      uint64_t g = seen;
      for (int i = 0; i < 2000 && (g = wake_.load(std::memory_order_acquire)) == seen; ++i) _mm_pause();
      if (g == seen) {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return wake_.load(std::memory_order_acquire) != seen; });
        g = wake_.load(std::memory_order_acquire);
        if (quit_) return;
      }
      seen = g;
      if (quit_) return;
      work(ticket_.load(std::memory_order_acquire) >> kGenShift);
    }
  }

  std::vector<std::thread> workers_;
  std::mutex runMutex_;
  std::mutex m_;
  std::condition_variable cv_;
  std::atomic<uint64_t> wake_{0};
  std::atomic<uint64_t> ticket_{0};
  std::atomic<int64_t> completed_{0};
  uint64_t job_ = 0;
  const std::function<void(int64_t, int64_t)>* fn_ = nullptr;
  int64_t n_ = 0;
  int64_t chunk_ = 1;
  std::atomic<bool> quit_{false};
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
