#pragma once
// Bounded channels between threads, and a wait on two of them at once.
//
// A channel holds at most `capacity` values. `send` waits while it is full and fails once
// the receiver is gone; `receive` waits while it is empty and reports the end once every
// sender is gone and the queue is drained.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stop_token>
#include <utility>
#include <variant>

namespace viduvorori {

namespace detail {

// Wakes a thread that waits on several channels.
struct Waker {
  std::mutex mutex;
  std::condition_variable cv;
  bool woken = false;
  void wake() {
    {
      std::lock_guard lock(mutex);
      woken = true;
    }
    cv.notify_all();
  }
};

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::mutex mutex;
  std::condition_variable_any not_full;  // _any: a send can also wait for a stop request
  std::condition_variable not_empty;
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;
  Waker* waker = nullptr;  // set while a select waits on this channel

  void notify_receiver() {
    not_empty.notify_all();
    if (waker) waker->wake();
  }
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity);

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Hands `value` over, waiting while the channel is full. False (and the value dropped)
  // when the receiver is gone.
  bool send(T value) {
    std::unique_lock lock(state_->mutex);
    state_->not_full.wait(lock, [&] {
      return !state_->receiver_alive || state_->queue.size() < state_->capacity;
    });
    if (!state_->receiver_alive) return false;
    state_->queue.push_back(std::move(value));
    state_->notify_receiver();
    return true;
  }

  // Like send, but also gives up (false, the value dropped) when `stop` is requested while
  // it waits, so that a thread blocked on a full channel can be stopped by its owner.
  bool send(T value, std::stop_token stop) {
    std::unique_lock lock(state_->mutex);
    const bool ready = state_->not_full.wait(lock, stop, [&] {
      return !state_->receiver_alive || state_->queue.size() < state_->capacity;
    });
    if (!ready || !state_->receiver_alive) return false;
    state_->queue.push_back(std::move(value));
    state_->notify_receiver();
    return true;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  void release() noexcept {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) state_->notify_receiver();
    }
    // Only after the unlock: the last owner's reset destroys the mutex.
    state_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next value, waiting for one; nullopt once every sender is gone and none is left.
  std::optional<T> receive() {
    std::unique_lock lock(state_->mutex);
    state_->not_empty.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return take(lock);
  }

  enum class Poll { Value, Empty, Closed };
  // Takes a value if one is there without waiting.
  Poll try_receive(std::optional<T>& out) {
    std::unique_lock lock(state_->mutex);
    if (!state_->queue.empty()) {
      out = take(lock);
      return Poll::Value;
    }
    return state_->senders == 0 ? Poll::Closed : Poll::Empty;
  }

  // Drops what is queued and makes every later send fail. Also done by the destructor.
  void close() noexcept {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->queue.clear();
    }
    state_->not_full.notify_all();
    state_.reset();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  template <class A, class B>
  friend auto select(Receiver<A>&, Receiver<B>&);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::optional<T> take(std::unique_lock<std::mutex>& lock) {
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> value(std::move(state_->queue.front()));
    state_->queue.pop_front();
    lock.unlock();
    state_->not_full.notify_one();
    return value;
  }
  void set_waker(detail::Waker* waker) {
    std::lock_guard lock(state_->mutex);
    state_->waker = waker;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

// What `select` took: from the first or the second receiver, a value or nullopt for a
// closed channel.
template <class A, class B>
using Selected = std::variant<std::optional<A>, std::optional<B>>;

// Waits until either receiver has a value or is closed, and takes from it. When both are
// ready, each is chosen with equal chance.
template <class A, class B>
auto select(Receiver<A>& first, Receiver<B>& second) {
  using Result = Selected<A, B>;
  thread_local std::mt19937 random{std::random_device{}()};
  detail::Waker waker;
  first.set_waker(&waker);
  second.set_waker(&waker);
  std::optional<Result> result;
  while (!result) {
    {
      std::lock_guard lock(waker.mutex);
      waker.woken = false;
    }
    const bool first_first = std::bernoulli_distribution(0.5)(random);
    for (int round = 0; round < 2 && !result; ++round) {
      if ((round == 0) == first_first) {
        std::optional<A> value;
        if (first.try_receive(value) != Receiver<A>::Poll::Empty) {
          result.emplace(std::in_place_index<0>, std::move(value));
        }
      } else {
        std::optional<B> value;
        if (second.try_receive(value) != Receiver<B>::Poll::Empty) {
          result.emplace(std::in_place_index<1>, std::move(value));
        }
      }
    }
    if (!result) {
      std::unique_lock lock(waker.mutex);
      waker.cv.wait(lock, [&] { return waker.woken; });
    }
  }
  first.set_waker(nullptr);
  second.set_waker(nullptr);
  return std::move(*result);
}

}  // namespace viduvorori
