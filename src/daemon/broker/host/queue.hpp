// A bounded queue between the broker's producers and one consuming thread.
//
// The session host never waits on a party: it offers an item and learns at
// once whether it was taken, whether the queue is full, or whether the
// consumer is gone. Each end closes the queue when it goes away: once every
// sender is dropped the receiver still gets what was queued and then the
// end; once the receiver is dropped every offer answers `Offer::Closed`.
// Senders may be copied (each copy keeps the queue open); the receiver is
// unique and belongs to one thread.
//
// Every member is safe from any thread; the queue's lock is held only to
// push or pop one item.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kiv::broker::host {

enum class Offer { Taken, Full, Closed };

namespace detail {

template <class T>
struct QueueCore {
  explicit QueueCore(std::size_t cap) : capacity(cap) {}
  const std::size_t capacity;
  std::mutex mu;
  std::condition_variable cv;  // signalled on push and on either end closing
  // Guarded by mu:
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}
  QueueSender(const QueueSender& other) : core_(other.core_) {
    if (core_) {
      std::lock_guard lk(core_->mu);
      ++core_->senders;
    }
  }
  QueueSender(QueueSender&& other) noexcept = default;
  QueueSender& operator=(QueueSender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~QueueSender() { release(); }

  // Queues `value` without waiting. `value` is moved from only when taken.
  Offer offer(T& value) {
    if (!core_) return Offer::Closed;
    {
      std::lock_guard lk(core_->mu);
      if (!core_->receiver_alive) return Offer::Closed;
      if (core_->items.size() >= core_->capacity) return Offer::Full;
      core_->items.push_back(std::move(value));
    }
    core_->cv.notify_one();
    return Offer::Taken;
  }
  Offer offer(T&& value) { return offer(value); }

 private:
  void release() {
    if (!core_) return;
    bool last = false;
    {
      std::lock_guard lk(core_->mu);
      last = --core_->senders == 0;
    }
    if (last) core_->cv.notify_all();
    core_.reset();
  }

  std::shared_ptr<detail::QueueCore<T>> core_;
};

template <class T>
class QueueReceiver {
 public:
  QueueReceiver() = default;
  explicit QueueReceiver(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~QueueReceiver() { close(); }

  // The next item; none once every sender is gone and the queue is empty.
  // The wait ends because the owner of the senders drops them: a session's
  // slots and the session itself always do.
  std::optional<T> recv() {
    if (!core_) return std::nullopt;
    std::unique_lock lk(core_->mu);
    core_->cv.wait(lk, [&] { return !core_->items.empty() || core_->senders == 0; });
    return pop_locked();
  }

  // As recv(), giving none also when `deadline` passes first.
  std::optional<T> recv_until(std::chrono::steady_clock::time_point deadline) {
    if (!core_) return std::nullopt;
    std::unique_lock lk(core_->mu);
    core_->cv.wait_until(lk, deadline, [&] { return !core_->items.empty() || core_->senders == 0; });
    return pop_locked();
  }

  // Refuses every later offer; what is queued is dropped with the receiver.
  void close() {
    if (!core_) return;
    {
      std::lock_guard lk(core_->mu);
      core_->receiver_alive = false;
      core_->items.clear();
    }
    core_.reset();
  }

 private:
  std::optional<T> pop_locked() {
    if (core_->items.empty()) return std::nullopt;
    std::optional<T> v(std::move(core_->items.front()));
    core_->items.pop_front();
    return v;
  }

  std::shared_ptr<detail::QueueCore<T>> core_;
};

// A new queue holding at most `capacity` items.
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> bounded_queue(std::size_t capacity) {
  auto core = std::make_shared<detail::QueueCore<T>>(capacity);
  return {QueueSender<T>(core), QueueReceiver<T>(core)};
}

}  // namespace kiv::broker::host
