// A process-wide set of threads that grows on demand, and per context one
// uv_async handle that brings finished workers back to the context's loop.
#include "binding/work_queue.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <uv.h>

#include "binding/async_frame.h"
#include "kestrin/clock.h"

namespace LibKestrin {

namespace {

// Workers mostly sleep (between polls, for a live poll's delay, while a box
// restarts), so a thread per worker in flight costs a stack and nothing
// else. The bound only stops a runaway caller (thousands of queued polls)
// from making thousands of threads; 16 boxes each with a result fetch, a
// live poll and an update use 48. Work beyond it waits for a free thread.
constexpr std::size_t kMaxThreads = 128;
// A thread left without work this long ends; a busy application keeps its
// threads, an idle one gives them back.
constexpr auto kIdleLifetime = std::chrono::seconds(30);

struct ContextQueue;

struct Job {
  AddonWorker* worker;
  ContextQueue* queue;
};

// One per context (the main thread, each worker thread), owned by that
// context's thread; the fields under `lock` are shared with the addon's
// threads.
struct ContextQueue {
  uv_async_t async{};
  napi_env env = nullptr;
  std::size_t inFlight = 0;  // loop thread only
  // Set once the context has begun to end (loop thread only).
  bool ending = false;
  ScriptProbe probe;
  void (*closed)(void*) = nullptr;
  void* closedArg = nullptr;

  std::mutex lock;
  std::condition_variable executesDone;
  std::vector<AddonWorker*> finished;  // in the order they finished
  std::vector<LoopNotice*> notices;    // in the order they were posted
  std::size_t executing = 0;
};

thread_local ContextQueue* currentQueue = nullptr;
// The context whose worker this addon thread runs, while it runs it.
thread_local ContextQueue* executingFor = nullptr;

void Finish(Job job) {
  ContextQueue* queue = job.queue;
  std::lock_guard<std::mutex> guard(queue->lock);
  queue->finished.push_back(job.worker);
  --queue->executing;
  queue->executesDone.notify_all();
  // Sent under the lock: the handle is closed only after taking it, so it is
  // never closed under a send still on its way.
  uv_async_send(&queue->async);
}

class Threads {
 public:
  void submit(Job job) {
    std::lock_guard<std::mutex> guard(lock);
    jobs.push_back(job);
    // Every waiting thread may already be promised to a job in the queue.
    if (jobs.size() > waiting && threads < kMaxThreads) {
      try {
        std::thread(&Threads::run, this).detach();
        ++threads;
      } catch (const std::system_error&) {
        // No thread to be had: the job waits for one of the others.
      }
    }
    wake.notify_one();
  }

  // Takes the jobs of `queue` that no thread has started out of the line and
  // hands them back to it as finished, without having run. Their room in
  // `finished` was reserved when they were queued, so this needs no memory.
  void withdraw(ContextQueue* queue) {
    std::lock_guard<std::mutex> guard(lock);
    std::lock_guard<std::mutex> queueGuard(queue->lock);
    auto kept = jobs.begin();
    for (auto job = jobs.begin(); job != jobs.end(); ++job) {
      if (job->queue != queue) {
        *kept++ = *job;
        continue;
      }
      queue->finished.push_back(job->worker);
      --queue->executing;
    }
    if (kept == jobs.end()) return;
    jobs.erase(kept, jobs.end());
    queue->executesDone.notify_all();
    uv_async_send(&queue->async);
  }

 private:
  void run() {
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
      while (jobs.empty()) {
        ++waiting;
        const bool timedOut = wake.wait_for(guard, kIdleLifetime) == std::cv_status::timeout;
        --waiting;
        if (timedOut && jobs.empty()) {
          --threads;
          return;
        }
      }
      Job job = jobs.front();
      jobs.pop_front();
      guard.unlock();
      executingFor = job.queue;
      job.worker->Execute();
      executingFor = nullptr;
      Finish(job);
      guard.lock();
    }
  }

  std::mutex lock;
  std::condition_variable wake;
  std::deque<Job> jobs;
  std::size_t threads = 0;
  std::size_t waiting = 0;
};

// Never destroyed: a detached thread may still be leaving it while the
// process exits.
Threads& threads() {
  static Threads* instance = new Threads();
  return *instance;
}

}  // namespace

struct NoticeAccess {
  static void unlist(LoopNotice* notice) { notice->listed = false; }
};

namespace {

// The notices posted so far, each before the completion of its worker: a
// worker in this batch posted all of its notices before it finished.
void DeliverNotices(ContextQueue* queue, std::size_t notices) {
  for (; notices > 0; --notices) {
    LoopNotice* notice = nullptr;
    {
      std::lock_guard<std::mutex> guard(queue->lock);
      notice = queue->notices.front();
      queue->notices.erase(queue->notices.begin());
      NoticeAccess::unlist(notice);
    }
    if (queue->ending) continue;
    Napi::HandleScope scope(queue->env);
    notice->Deliver();
  }
}

void RunCompletions(uv_async_t* async) {
  ContextQueue* queue = static_cast<ContextQueue*>(async->data);
  std::size_t batch = 0;
  std::size_t notices = 0;
  {
    std::lock_guard<std::mutex> guard(queue->lock);
    batch = queue->finished.size();
    notices = queue->notices.size();
  }
  if (batch + notices > 0 && !queue->ending && !queue->probe.runs(queue->env)) queue->ending = true;
  DeliverNotices(queue, notices);
  // The workers finished so far, one at a time in the order they finished
  // (later ones wait for the next turn of the loop). Taking one out needs no
  // memory and keeps the room reserved for the jobs still running.
  for (; batch > 0; --batch) {
    AddonWorker* worker = nullptr;
    {
      std::lock_guard<std::mutex> guard(queue->lock);
      worker = queue->finished.front();
      queue->finished.erase(queue->finished.begin());
    }
    // Once the context ends a worker is only destroyed, which calls no
    // JavaScript; so is one withdrawn before it ran. (A callback may end the
    // context: process.exit() in a worker.)
    if (!queue->ending) worker->WorkComplete();
    worker->Destroy();
    if (--queue->inFlight == 0) uv_unref(reinterpret_cast<uv_handle_t*>(&queue->async));
    kestrin_clock::current().release();
  }
}

void QueueClosed(uv_handle_t* handle) {
  ContextQueue* queue = static_cast<ContextQueue*>(handle->data);
  void (*closed)(void*) = queue->closed;
  void* closedArg = queue->closedArg;
  delete queue;
  closed(closedArg);
}

ContextQueue* CurrentQueue(napi_env env) {
  if (currentQueue == nullptr) {
    uv_loop_t* loop = nullptr;
    if (napi_get_uv_event_loop(env, &loop) != napi_ok) throw std::bad_alloc();
    auto* queue = new ContextQueue();
    queue->env = env;
    uv_async_init(loop, &queue->async, RunCompletions);
    queue->async.data = queue;
    uv_unref(reinterpret_cast<uv_handle_t*>(&queue->async));
    currentQueue = queue;
  }
  return currentQueue;
}

}  // namespace

void QueueOnAddonThread(Napi::Env env, AddonWorker* worker) {
  ContextQueue* queue = CurrentQueue(env);
  queue->probe.make(env);
  {
    std::lock_guard<std::mutex> guard(queue->lock);
    // Room for this job's completion now, so that Finish, on an addon
    // thread, never needs memory; if it cannot be had, nothing is counted.
    // The same for its notice (one listed at a time).
    queue->finished.reserve(queue->finished.size() + queue->executing + 1);
    queue->notices.reserve(queue->notices.size() + queue->executing + 1);
    ++queue->executing;
  }
  // Under the virtual box's virtual time, JavaScript's timers wait for this
  // worker's callback before they move time alone.
  kestrin_clock::current().hold();
  try {
    threads().submit(Job{worker, queue});
  } catch (...) {
    kestrin_clock::current().release();
    // Not queued (no memory for the job): uncounted again, so the loop is not
    // kept alive and the context's teardown does not wait for it.
    std::lock_guard<std::mutex> guard(queue->lock);
    --queue->executing;
    queue->executesDone.notify_all();
    throw;
  }
  // Counted once queued; its completion runs on this thread, after this.
  if (queue->inFlight++ == 0) uv_ref(reinterpret_cast<uv_handle_t*>(&queue->async));
}

void QueueWorkerOf(Napi::Object receiver, AddonWorker* worker) {
  worker->HoldReceiver(receiver);
  QueueOnAddonThread(receiver.Env(), worker);
}

void PostNotice(LoopNotice* notice) {
  ContextQueue* queue = executingFor;
  if (queue == nullptr) return;
  std::lock_guard<std::mutex> guard(queue->lock);
  if (notice->listed) return;
  notice->listed = true;
  queue->notices.push_back(notice);
  uv_async_send(&queue->async);
}

void EndContextWork() {
  ContextQueue* queue = currentQueue;
  if (queue == nullptr) return;
  queue->ending = true;
  threads().withdraw(queue);
}

bool ContextWorkPending() { return currentQueue != nullptr && currentQueue->inFlight != 0; }

void WaitForContextExecutes() {
  ContextQueue* queue = currentQueue;
  if (queue == nullptr) return;
  std::unique_lock<std::mutex> guard(queue->lock);
  queue->executesDone.wait(guard, [queue] { return queue->executing == 0; });
}

void CloseContextWork(void (*done)(void*), void* arg) {
  ContextQueue* queue = currentQueue;
  currentQueue = nullptr;
  if (queue == nullptr) {
    done(arg);
    return;
  }
  queue->probe.reset();
  queue->closed = done;
  queue->closedArg = arg;
  // The last send (made under the lock) is over once the lock is had.
  { std::lock_guard<std::mutex> guard(queue->lock); }
  uv_close(reinterpret_cast<uv_handle_t*>(&queue->async), QueueClosed);
}

}  // namespace LibKestrin
