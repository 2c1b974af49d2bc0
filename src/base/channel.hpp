// Channel<T>: a queue that threads talk through. Any number of threads send,
// any number receive; values come out in the order they went in. Closing is
// final: sending then fails, receivers still get every queued value and after
// that nullopt. Every blocking receive has a form with a deadline or a stop
// token, so no wait has to be unbounded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace kiv {

template <class T>
class Channel {
 public:
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues `value` and wakes one receiver. Returns false, dropping the value,
  // when the channel is closed.
  bool send(T value) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      queue_.push_back(std::move(value));
    }
    cv_.notify_one();
    return true;
  }

  // Closes the channel and wakes every receiver.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // The number of values waiting.
  size_t size() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

  // The next value without waiting, or nullopt when none is queued.
  std::optional<T> try_recv() {
    std::lock_guard lock(mu_);
    return pop_locked();
  }

  // Waits for the next value; nullopt once the channel is closed and drained.
  std::optional<T> recv() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ready_locked(); });
    return pop_locked();
  }

  // As recv(), also ending with nullopt when `stop` is requested.
  std::optional<T> recv(std::stop_token stop) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, stop, [&] { return ready_locked(); });
    return pop_locked();
  }

  // As recv(), also ending with nullopt when `deadline` passes. After a
  // nullopt, closed() tells a closed channel from a timeout.
  template <class Clock, class Duration>
  std::optional<T> recv_until(std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return ready_locked(); });
    return pop_locked();
  }

  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    return recv_until(std::chrono::steady_clock::now() + timeout);
  }

 private:
  bool ready_locked() const { return closed_ || !queue_.empty(); }

  std::optional<T> pop_locked() {
    if (queue_.empty()) return std::nullopt;
    std::optional<T> v(std::move(queue_.front()));
    queue_.pop_front();
    return v;
  }

  mutable std::mutex mu_;
  std::condition_variable_any cv_;  // signalled on send and close
  // Guarded by mu_:
  std::deque<T> queue_;
  bool closed_ = false;
};

}  // namespace kiv
