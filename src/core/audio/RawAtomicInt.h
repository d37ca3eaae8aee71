#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace tolly {

// A signed counter in its own allocation, shared by every copy: the control
// side and the real-time render callback each hold a copy and see one value.
// Loads and stores are sequentially consistent. Copying allocates nothing;
// only construction does.
class RawAtomicInt {
public:
  explicit RawAtomicInt(std::int64_t initial = 0)
      : word_(std::make_shared<std::atomic<std::int64_t>>(initial)) {}

  std::int64_t load() const { return word_->load(); }
  void store(std::int64_t value) const { word_->store(value); }
  void add(std::int64_t delta) const { word_->fetch_add(delta); }

private:
  static_assert(std::atomic<std::int64_t>::is_always_lock_free);
  std::shared_ptr<std::atomic<std::int64_t>> word_;
};

}  // namespace tolly
