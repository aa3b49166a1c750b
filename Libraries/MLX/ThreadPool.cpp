#include "MLX/ThreadPool.hpp"

#include <immintrin.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

extern "C" void openblas_set_num_threads(int);

namespace mlx {
namespace {

thread_local bool tInsidePool = false;


using Clock = std::chrono::steady_clock;

// Sleeping and waking go straight to the futex: one system call per side, and none at all while
// the other side is still spinning (a system call costs several microseconds in a virtual machine).
void futexWait(std::atomic<uint32_t>& word, uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}
void futexWake(std::atomic<uint32_t>& word, int count) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

// Calls done() between pauses until it returns true or `limit` has passed; false on timeout.
template <class F>
bool spinFor(std::chrono::microseconds limit, F&& done) {
  const auto end = Clock::now() + limit;
  for (;;) {
    for (int i = 0; i < 32; ++i) {
      if (done()) return true;
      _mm_pause();
    }
    if (Clock::now() >= end) return done();
  }
}

// Workers claim chunks of the current job through one atomic ticket (job generation, next
// chunk, chunk count), so the caller waits only for chunks to finish, never for a worker that is
// asleep or descheduled: on a busy machine, waiting for every worker to check in would cost a
// scheduler time slice per job. A claim succeeds only while its job is current, and a job stays
// current until all its chunks are done, so the job's data may live on the caller's stack.
//
// A decode step issues a few hundred jobs tens of microseconds apart. Workers spin briefly after
// each job and then sleep on a futex. Waking a sleeper is a system call that costs the waker tens
// of microseconds on a virtual machine, so the caller wakes at most one, and only when every
// worker sleeps; each worker that sees the job passes the wake on while the job has chunks left
// for more threads than are awake, so a small job wakes few threads.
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

  void run(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& fn) {
    std::lock_guard<std::mutex> serial(runMutex_);
    const uint32_t total = partition(n, grain);  // at most a few hundred
    fn_ = &fn;
    completed_.store(0, std::memory_order_relaxed);
    job_ = (job_ + 1) & kGenMask;
    ticket_.store((job_ << kGenShift) | total, std::memory_order_release);
    wake_.fetch_add(1, std::memory_order_seq_cst);
    const int wanted = static_cast<int>(std::min<uint32_t>(total - 1, static_cast<uint32_t>(workers_.size())));
    // Workers that are awake pass the wake on (see loop()); only when all sleep does the caller
    // pay for waking one.
    if (wanted > 0 && sleepers_.load(std::memory_order_seq_cst) == static_cast<int>(workers_.size())) futexWake(wake_, 1);
    tInsidePool = true;
    work(job_);
    tInsidePool = false;
    // The last chunks usually finish within the spin; past it, a worker holding one was most
    // likely descheduled, and yielding lets it have the core sooner.
    if (spinFor(kCallerSpin, [&] { return completed_.load(std::memory_order_acquire) >= total; })) return;
    while (completed_.load(std::memory_order_acquire) < total) sched_yield();
  }

 private:
  static constexpr int kGenShift = 40;
  static constexpr uint64_t kGenMask = (uint64_t{1} << 24) - 1;
  static constexpr uint64_t kField = (uint64_t{1} << 20) - 1;
  // Short spins: on a busy machine a thread that burns its share spinning is descheduled when
  // work arrives, while one that sleeps is scheduled promptly when woken (measured: long spins of
  // the workers or the caller made the median decode step half again as slow under load). A
  // worker still spins past the few serial operations between a decode step's products (tens of
  // microseconds each): with 50 us, half of 14 workers slept at the start of a job and the chain
  // of wakes cost a tenth of the step; 200 us was as fast or faster with eight busy programs
  // beside it.
  static constexpr std::chrono::microseconds kWorkerSpin{200};
  static constexpr std::chrono::microseconds kCallerSpin{50};

  void start(int n) {
    quit_.store(false);
    // The generation is read here, not by the new thread: a stop() that comes before the thread
    // first runs must still count as news to it.
    const uint32_t now = wake_.load(std::memory_order_acquire);
    for (int i = 1; i < n; ++i) workers_.emplace_back([this, now] { loop(now); });
  }
  void stop() {
    quit_.store(true);
    wake_.fetch_add(1, std::memory_order_seq_cst);
    futexWake(wake_, INT32_MAX);
    for (auto& t : workers_) t.join();
    workers_.clear();
  }

  // Splits [0, n) into chunks of at least `grain` items, each 1 / (2 * threads) of what is left
  // before it, so that they shrink as the work runs out. A job waits for its last chunk, and on a
  // busy machine the thread holding it may be descheduled: even chunks of an eighth of a thread's
  // share left up to that much work with it, a tenth of a prefill's time at 4 threads beside
  // other programs, while finer even chunks would cost many more claims on the shared ticket.
  // Returns the number of chunks; bounds_ holds where each starts, then n.
  uint32_t partition(int64_t n, int64_t grain) {
    bounds_.clear();
    const int64_t share = 2 * static_cast<int64_t>(size());
    for (int64_t at = 0; at < n;) {
      bounds_.push_back(at);
      at += std::min(n - at, std::max(grain, (n - at + share - 1) / share));
    }
    bounds_.push_back(n);
    return static_cast<uint32_t>(bounds_.size() - 1);
  }

  void work(uint64_t job) {
    for (;;) {
      uint64_t t = ticket_.load(std::memory_order_acquire);
      if ((t >> kGenShift) != job) return;
      const uint64_t next = (t >> 20) & kField, total = t & kField;
      if (next >= total) return;
      if (!ticket_.compare_exchange_weak(t, t + (uint64_t{1} << 20), std::memory_order_acq_rel)) continue;
      (*fn_)(bounds_[next], bounds_[next + 1]);
      completed_.fetch_add(1, std::memory_order_release);
    }
  }

  void loop(uint32_t seen) {
    tInsidePool = true;
    for (;;) {
      uint32_t g = seen;
      if (!spinFor(kWorkerSpin, [&] { return (g = wake_.load(std::memory_order_acquire)) != seen; })) {
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        while ((g = wake_.load(std::memory_order_seq_cst)) == seen) futexWait(wake_, seen);
        sleepers_.fetch_sub(1, std::memory_order_relaxed);
      }
      seen = g;
      if (quit_.load()) return;
      const uint64_t t = ticket_.load(std::memory_order_acquire);
      // Pass the wake on while the job has chunks for more threads than are awake.
      const uint64_t left = (t & kField) - std::min((t >> 20) & kField, t & kField);
      const int asleep = sleepers_.load(std::memory_order_seq_cst);
      if (asleep > 0 && left > static_cast<uint64_t>(static_cast<int>(workers_.size()) - asleep)) futexWake(wake_, 1);
      work(t >> kGenShift);
    }
  }

  std::vector<std::thread> workers_;
  std::mutex runMutex_;
  std::atomic<uint32_t> wake_{0};       // job generation the workers sleep on
  std::atomic<int> sleepers_{0};
  std::atomic<uint64_t> ticket_{0};
  std::atomic<uint32_t> completed_{0};  // chunks done
  uint64_t job_ = 0;
  const std::function<void(int64_t, int64_t)>* fn_ = nullptr;
  std::vector<int64_t> bounds_;  // the current job's chunks, written only while no job is current
  std::atomic<bool> quit_{false};
};

// The cores this process may run on (taskset, cgroup cpusets), not every core of the machine.
int defaultThreads() {
  if (const char* env = std::getenv("MLX_NUM_THREADS")) {
    int n = std::atoi(env);
    if (n > 0) return n;
  }
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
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
  p.run(n, grain, fn);
}

}  // namespace mlx
