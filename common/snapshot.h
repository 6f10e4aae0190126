#pragma once
// A settings record that one thread replaces while others read it: readers
// take an immutable snapshot, writers swap in a new one whole, so a reader
// never sees a record half written.
#include <memory>
#include <mutex>

namespace common {

template <typename T>
class TSnapshot {
 public:
  std::shared_ptr<const T> Get() const {
    std::lock_guard<std::mutex> g(lock_);
    return value_;
  }

  void Set(T value) {
    auto p = std::make_shared<const T>(std::move(value));
    std::lock_guard<std::mutex> g(lock_);
    value_ = std::move(p);
  }

 private:
  mutable std::mutex lock_;
  std::shared_ptr<const T> value_ = std::make_shared<const T>();
};

}  // namespace common
