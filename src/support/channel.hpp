#pragma once
// Bounded channels between threads, and a wait on several of them at once.
//
// A channel holds at most `capacity` values. `send` waits while it is full and fails once
// the receiver is gone; `receive` waits while it is empty and reports the end once every
// sender is gone and the queue is drained.
//
// Every wait here ends through the channel's own lock, condition variable and flags, never
// through a stop callback: with the Windows toolchain's runtime (GCC 12, winpthreads), a wait
// ended by a std::stop_token now and then never returns.

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <tuple>
#include <type_traits>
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
  std::condition_variable not_full;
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
class SendStop;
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
    state_->not_full.wait(
        lock, [&] { return !state_->receiver_alive || state_->queue.size() < state_->capacity; });
    if (!state_->receiver_alive) return false;
    state_->queue.push_back(std::move(value));
    state_->notify_receiver();
    return true;
  }

  // Like send, but also gives up (false, the value dropped) when `stop` is requested while
  // it waits, so that a thread blocked on a full channel can be stopped by its owner. `stop`
  // is made from a sender of this channel.
  bool send(T value, const SendStop<T>& stop) {
    assert(stop.state_ == state_ && "a SendStop ends only the waits of its own channel");
    std::unique_lock lock(state_->mutex);
    state_->not_full.wait(lock, [&] {
      return !state_->receiver_alive || state_->queue.size() < state_->capacity || *stop.requested_;
    });
    if (!state_->receiver_alive || state_->queue.size() >= state_->capacity) return false;
    state_->queue.push_back(std::move(value));
    state_->notify_receiver();
    return true;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  friend class SendStop<T>;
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

// Ends, from any thread, the sends given it while they wait for room in a full channel: such
// a send gives up and fails (a send that finds room still hands its value over). Made from a
// sender of the channel, it neither keeps the channel open nor closes it for other senders.
// Copies share one request, which stays: after `request`, every later wait with it ends too.
// The request takes the channel's lock, sets the flag there and wakes the waiting senders.
template <class T>
class SendStop {
 public:
  explicit SendStop(const Sender<T>& sender)
      : state_(sender.state_), requested_(std::make_shared<bool>(false)) {}

  void request() const {
    {
      std::lock_guard lock(state_->mutex);
      *requested_ = true;
    }
    state_->not_full.notify_all();
  }

  bool requested() const {
    std::lock_guard lock(state_->mutex);
    return *requested_;
  }

 private:
  friend class Sender<T>;
  std::shared_ptr<detail::ChannelState<T>> state_;
  std::shared_ptr<bool> requested_;  // under state_->mutex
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

  // Whether a value waits or every sender is gone, so that a receive would not wait; takes
  // nothing.
  bool ready() const {
    std::lock_guard lock(state_->mutex);
    return !state_->queue.empty() || state_->senders == 0;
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
  template <class Clock, class Duration, class... Ts>
  friend std::optional<std::variant<std::optional<Ts>...>> select_until(
      std::optional<std::chrono::time_point<Clock, Duration>>, Receiver<Ts>&...);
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

namespace detail {

// Takes from the receiver at `index` of the tuple into `result`, unless it is empty.
template <std::size_t I = 0, class Result, class... Ts>
bool try_take_from(std::size_t index, std::tuple<Receiver<Ts>&...>& receivers,
                   std::optional<Result>& result) {
  if constexpr (I < sizeof...(Ts)) {
    if (index != I) return try_take_from<I + 1>(index, receivers, result);
    auto& receiver = std::get<I>(receivers);
    using T = std::tuple_element_t<I, std::tuple<Ts...>>;
    std::optional<T> value;
    if (receiver.try_receive(value) == Receiver<T>::Poll::Empty) return false;
    result.emplace(std::in_place_index<I>, std::move(value));
    return true;
  } else {
    return false;
  }
}

}  // namespace detail

// Waits until one of the receivers has a value or is closed, and takes from it; nullopt when
// `deadline` passes first. When several are ready, each is chosen with equal chance. The
// result's alternative I is the I-th receiver's value, or nullopt for its closed channel.
template <class Clock, class Duration, class... Ts>
std::optional<std::variant<std::optional<Ts>...>> select_until(
    std::optional<std::chrono::time_point<Clock, Duration>> deadline, Receiver<Ts>&... receivers) {
  using Result = std::variant<std::optional<Ts>...>;
  constexpr std::size_t kCount = sizeof...(Ts);
  thread_local std::mt19937 random{std::random_device{}()};
  detail::Waker waker;
  (receivers.set_waker(&waker), ...);
  std::tuple<Receiver<Ts>&...> all(receivers...);
  std::optional<Result> result;
  for (;;) {
    {
      std::lock_guard lock(waker.mutex);
      waker.woken = false;
    }
    const std::size_t first = std::uniform_int_distribution<std::size_t>(0, kCount - 1)(random);
    for (std::size_t round = 0; round < kCount && !result; ++round) {
      detail::try_take_from((first + round) % kCount, all, result);
    }
    if (result) break;
    std::unique_lock lock(waker.mutex);
    if (!deadline) {
      waker.cv.wait(lock, [&] { return waker.woken; });
    } else if (!waker.cv.wait_until(lock, *deadline, [&] { return waker.woken; })) {
      lock.unlock();
      // One last look: a value that came with the deadline is not left behind.
      for (std::size_t round = 0; round < kCount && !result; ++round) {
        detail::try_take_from(round, all, result);
      }
      break;
    }
  }
  (receivers.set_waker(nullptr), ...);
  return result;
}

// Waits until either receiver has a value or is closed, and takes from it. When both are
// ready, each is chosen with equal chance.
template <class A, class B>
Selected<A, B> select(Receiver<A>& first, Receiver<B>& second) {
  return *select_until(std::optional<std::chrono::steady_clock::time_point>(), first, second);
}

}  // namespace viduvorori
