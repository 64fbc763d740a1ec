// Worker threads that share the encryption (or decryption) of one batch of packets with
// the thread that owns the batch. The owner keeps the order: it numbers the packets
// before and sends (or delivers) them after, in batch order; only the independent work
// in between runs in parallel.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tessolink::awgdevice {

class WorkerPool {
 public:
  // workers: threads besides the callers of Run (0: Run does everything itself).
  explicit WorkerPool(int workers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Calls fn(begin, end) over [0, n) in chunks of `chunk` items, on the workers and the
  // calling thread, and returns when every chunk is done. Several threads may call it
  // at once.
  void Run(size_t n, size_t chunk, const std::function<void(size_t, size_t)>& fn);

  // A worker count for this machine: a share of the processors, at least 1, at most 3.
  static int DefaultWorkers();

 private:
  struct Job {
    const std::function<void(size_t, size_t)>* fn;
    size_t n, chunk;
    size_t next = 0;  // first item not yet claimed
    size_t done = 0;  // items finished
  };
  // Claims the next chunk of the front job; false when there is none. mu_ held.
  bool ClaimLocked(Job** job, size_t* begin, size_t* end);
  void Loop();

  std::mutex mu_;
  std::condition_variable work_cv_;  // a job was queued, or stopping
  std::condition_variable done_cv_;  // a job may be complete
  std::deque<Job*> jobs_;           // jobs with unclaimed chunks, oldest first
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tessolink::awgdevice
