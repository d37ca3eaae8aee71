#pragma once

#include <atomic>
#include <memory>

namespace tolly {

// A 32-bit float in its own allocation, shared by every copy (see
// RawAtomicInt). Loads and stores are sequentially consistent.
class RawAtomicFloat {
public:
  explicit RawAtomicFloat(float initial = 0) : word_(std::make_shared<std::atomic<float>>(initial)) {}

  float load() const { return word_->load(); }
  void store(float value) const { word_->store(value); }

private:
  static_assert(std::atomic<float>::is_always_lock_free);
  std::shared_ptr<std::atomic<float>> word_;
};

}  // namespace tolly
