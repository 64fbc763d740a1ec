/*
 * Splits a batch into chunks that the workers and the calling thread claim under one mutex and
 * process with it released. Run queues a pointer to a Job on its own stack, and Loop takes chunks
 * from it through ClaimLocked. That pointer stays valid because Run returns only once the finished
 * items add up to the whole batch.
 */
#include "awgdevice/pool.h"

#include <algorithm>

namespace tessolink::awgdevice {

WorkerPool::WorkerPool(int workers) {
  for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { Loop(); });
}

WorkerPool::~WorkerPool() {
  {
    std::scoped_lock lock(mu_);
    stop_ = true;
  }
  work_cv_.notify_all();
  for (auto& t : threads_) t.join();
}

int WorkerPool::DefaultWorkers() {
  int n = static_cast<int>(std::thread::hardware_concurrency());
  // A processor count of 0 (unknown) still gives 1 worker; 8 processors give 2, and 16 give 3.
  return std::clamp(n / 4, 1, 3);
}

bool WorkerPool::ClaimLocked(Job** job, size_t* begin, size_t* end) {
  while (!jobs_.empty()) {
    Job* j = jobs_.front();
    if (j->next >= j->n) {
      jobs_.pop_front();
      continue;
    }
    *job = j;
    *begin = j->next;
    *end = std::min(j->n, j->next + j->chunk);
    j->next = *end;
    if (j->next >= j->n) jobs_.pop_front();
    return true;
  }
  return false;
}

void WorkerPool::Run(size_t n, size_t chunk, const std::function<void(size_t, size_t)>& fn) {
  if (n == 0) return;
  chunk = std::max<size_t>(chunk, 1);
  if (threads_.empty() || n <= chunk) {
    fn(0, n);
    return;
  }
  Job job{&fn, n, chunk};
  std::unique_lock lock(mu_);
  jobs_.push_back(&job);
  work_cv_.notify_all();
  // Helps with its own job (and, while it waits, with nobody else's: its batch comes first).
  while (job.next < job.n) {
    size_t b = job.next, e = std::min(job.n, job.next + job.chunk);
    job.next = e;
    // Whoever claims the last chunk unqueues the job, so jobs_ holds no pointer to it after Run
    // returns.
    if (job.next >= job.n) std::erase(jobs_, &job);
    lock.unlock();
    fn(b, e);
    lock.lock();
    job.done += e - b;
  }
  done_cv_.wait(lock, [&] { return job.done == job.n; });
}

void WorkerPool::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    Job* job = nullptr;
    size_t b = 0, e = 0;
    // The predicate itself claims the chunk. When stop_ is set it claims nothing, so job stays
    // null.
    work_cv_.wait(lock, [&] { return stop_ || ClaimLocked(&job, &b, &e); });
    if (!job) return;  // stopping
    lock.unlock();
    (*job->fn)(b, e);
    lock.lock();
    job->done += e - b;
    if (job->done == job->n) done_cv_.notify_all();
  }
}

}  // namespace tessolink::awgdevice
