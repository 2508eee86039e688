#include "http/verifier.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/post.hpp>

#include "http/turns.h"

namespace kelvor::http {

namespace {

struct Job {
  std::uint64_t id = 0;
  std::shared_ptr<const BasicAuth> users;
  BasicAuth::Credentials credentials;
};

}  // namespace

// What the checking thread shares with the server. The thread holds it
// until its last check is done, which may be after the server is gone.
struct Verifier::Queue {
  std::mutex mutex;
  std::condition_variable changed;
  bool closed = false;
  boost::asio::io_context* io = nullptr;  // posted to only while !closed
  Verifier* owner = nullptr;
  bool running = false;  // the thread was started
  Turns<Job> pending;

  // The next check, the first of the address whose turn it is; false when
  // the queue closed.
  bool Next(Job& job) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return closed || !pending.Empty(); });
    if (closed) return false;
    job = pending.Pop();
    return true;
  }

  static void Run(std::shared_ptr<Queue> queue) {
    // Seen as such in top -H and /proc: the thread that burns CPU on bcrypt.
    pthread_setname_np(pthread_self(), "zkm-verify");
    Job job;
    while (queue->Next(job)) {
      const bool passed = job.users->Verify(job.credentials);
      job.users.reset();
      std::lock_guard<std::mutex> lock(queue->mutex);
      if (queue->closed) return;
      boost::asio::post(*queue->io, [owner = queue->owner, id = job.id,
                                     c = std::move(job.credentials), passed]() mutable {
        owner->Finish(id, std::move(c), passed);
      });
    }
  }
};

Verifier::Verifier(boost::asio::io_context& io) : io_(io), queue_(std::make_shared<Queue>()) {
  queue_->io = &io_;
  queue_->owner = this;
}

Verifier::~Verifier() {
  std::lock_guard<std::mutex> lock(queue_->mutex);
  queue_->closed = true;
  queue_->changed.notify_all();
}

void Verifier::Check(const boost::asio::ip::address& client,
                     std::shared_ptr<const BasicAuth> users, BasicAuth::Credentials credentials,
                     Done done) {
  const std::uint64_t id = next_id_++;
  waiting_.emplace(id, std::move(done));
  std::lock_guard<std::mutex> lock(queue_->mutex);
  queue_->pending.Push(client, Job{id, std::move(users), std::move(credentials)});
  queue_->changed.notify_one();
  if (!queue_->running) {
    // Started with the first check, and never joined: see the destructor.
    std::thread(Queue::Run, queue_).detach();
    queue_->running = true;
  }
}

void Verifier::Finish(std::uint64_t id, BasicAuth::Credentials credentials, bool passed) {
  const auto waiting = waiting_.find(id);
  if (waiting == waiting_.end()) return;
  Done done = std::move(waiting->second);
  waiting_.erase(waiting);
  done(std::move(credentials), passed);
}

}  // namespace kelvor::http
