// Published values: a value that views and models observe. Every
// assignment is published, equal or not, and a new subscriber hears the
// current value at once. Main thread only; a subscriber may assign other
// published values but must not drop its own subscription while called.
#ifndef PARVEL_APP_SHELL_PUBLISHED_H_
#define PARVEL_APP_SHELL_PUBLISHED_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

namespace parvel::app::shell {

// Ends a subscription when it is destroyed or reset.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& o) noexcept : cancel_(std::exchange(o.cancel_, nullptr)) {}
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      Reset();
      cancel_ = std::exchange(o.cancel_, nullptr);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { Reset(); }

  void Reset() {
    if (auto cancel = std::exchange(cancel_, nullptr)) cancel();
  }

 private:
  std::function<void()> cancel_;
};

template <typename T>
class Published {
 public:
  using Observer = std::function<void(const T&)>;

  explicit Published(T initial = T()) : value_(std::move(initial)) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  const T& Get() const { return value_; }

  void Set(T value) {
    value_ = std::move(value);
    // A copy, so an observer may subscribe others while it is called.
    auto observers = *observers_;
    for (auto& [id, observer] : observers) {
      if (observers_->contains(id)) observer(value_);
    }
  }

  // Calls observer with the current value now and with every later one,
  // until the subscription ends. The subscription may outlive this value.
  [[nodiscard]] Subscription Subscribe(Observer observer) {
    const uint64_t id = next_id_++;
    (*observers_)[id] = observer;
    observer(value_);
    return Subscription([weak = std::weak_ptr<Observers>(observers_), id] {
      if (auto observers = weak.lock()) observers->erase(id);
    });
  }

 private:
  using Observers = std::map<uint64_t, Observer>;
  T value_;
  std::shared_ptr<Observers> observers_ = std::make_shared<Observers>();
  uint64_t next_id_ = 0;
};

// Calls observer with both current values at once and again whenever
// either is assigned, as long as the returned subscriptions live.
template <typename A, typename B>
std::pair<Subscription, Subscription> CombineLatest(
    Published<A>& a, Published<B>& b, std::function<void(const A&, const B&)> observer) {
  // The first value of a is heard through b's first call.
  auto ready = std::make_shared<bool>(false);
  Subscription first = a.Subscribe([&b, ready, observer](const A& value) {
    if (*ready) observer(value, b.Get());
  });
  Subscription second = b.Subscribe([&a, observer](const B& value) { observer(a.Get(), value); });
  *ready = true;
  return {std::move(first), std::move(second)};
}

}  // namespace parvel::app::shell

#endif  // PARVEL_APP_SHELL_PUBLISHED_H_
