#pragma once

// A secret store whose answers the test scripts: per-camera answers, reads
// that hold until the test releases them (a keyring waiting on a prompt),
// writes that fail on demand. Waits are bounded and report a failure.

#include "server/storage/SecretStore.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace tolly::test {

class ScriptedSecretStore final : public SecretStore {
public:
  // What lookups of `id` answer from now on.
  void answer(const UUID& id, SecretLookup lookup) {
    std::lock_guard lock(mutex_);
    answers_[id] = std::move(lookup);
  }
  // While held, every lookup waits for release() before it answers.
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }
  // While held, every write waits for releaseWrites() (a keyring whose
  // unlock prompt nobody answers) before it stores.
  void holdWrites() {
    std::lock_guard lock(mutex_);
    writesHeld_ = true;
  }
  void releaseWrites() {
    {
      std::lock_guard lock(mutex_);
      writesHeld_ = false;
    }
    changed_.notify_all();
  }
  // Waits until `count` writes have started; false after `timeout`.
  bool waitForWrites(std::size_t count, std::chrono::seconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return writes_.size() >= count; });
  }
  void failWrites(bool fail) {
    std::lock_guard lock(mutex_);
    failWrites_ = fail;
  }

  // Lookups started so far (held ones included), in order.
  std::vector<UUID> reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  std::vector<std::optional<std::string>> writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  // Waits until `count` lookups have started; false after `timeout`.
  bool waitForReads(std::size_t count, std::chrono::seconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return reads_.size() >= count; });
  }
  // Waits until no lookup is running; false after `timeout`.
  bool waitIdle(std::chrono::seconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return running_ == 0; });
  }

  SecretLookup lookup(const UUID& id) override {
    std::unique_lock lock(mutex_);
    reads_.push_back(id);
    ++running_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    --running_;
    changed_.notify_all();
    auto it = answers_.find(id);
    return it == answers_.end() ? SecretLookup::notFound() : it->second;
  }

  bool setPassword(const std::optional<std::string>& password, const UUID& id) override {
    std::unique_lock lock(mutex_);
    writes_.push_back(password);
    changed_.notify_all();
    changed_.wait(lock, [&] { return !writesHeld_; });
    if (failWrites_) return false;
    answers_[id] = password ? SecretLookup::found(*password) : SecretLookup::notFound();
    return true;
  }

  std::optional<std::vector<UUID>> storedIDs() override {
    std::lock_guard lock(mutex_);
    std::vector<UUID> ids;
    for (const auto& [id, answer] : answers_) {
      if (answer.outcome == SecretLookup::Outcome::found) ids.push_back(id);
    }
    return ids;
  }

private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<UUID, SecretLookup> answers_;
  std::vector<UUID> reads_;
  std::vector<std::optional<std::string>> writes_;
  int running_ = 0;
  bool held_ = false;
  bool failWrites_ = false;
  bool writesHeld_ = false;
};

}  // namespace tolly::test
