/*
 * Wraps a CameraSession. The constructor routes the session's audio callback through a shared gate
 * and spawns two coroutines on `events` that copy the session's state and audio-health streams
 * into the source's own broadcasts. stop() closes the gate, finishes both broadcasts, then posts
 * the session to `blocking`, where it stops and is released. After that, session_ is null and
 * every other method returns early.
 */
#include "server/sources/TollyCoreCameraSource.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include <algorithm>

namespace tolly {
namespace {

// Ends when the session is gone (its broadcasts finish with it). `owner`
// keeps `to` alive.
template <typename T>
asio::awaitable<void> forward(Subscription<T> from, std::shared_ptr<void> owner, Broadcast<T>* to) {
  while (auto value = co_await from.next()) to->publish(*value);
  // Released only once the loop ends, so the Relay outlives the source for as long as forwarding
  // still publishes into it.
  owner.reset();
}

}  // namespace

TollyCoreCameraSource::TollyCoreCameraSource(const CameraConfig& camera,
                                             const std::optional<std::string>& password,
                                             std::shared_ptr<TollyClock> clock,
                                             asio::any_io_executor events, asio::any_io_executor blocking)
    : blocking_(std::move(blocking)),
      session_(std::make_shared<CameraSession>(
          camera.id, CameraEndpoint{camera.url, camera.username, password}, std::move(clock))) {
  // Captures the gate, not `this`, so the callback stays usable if the session's audio thread
  // outlives the source. The callback is copied under the lock and run outside it, so setOnAudio()
  // does not wait on a running callback.
  session_->onAudio = [gate = gate_](const AudioChunk& chunk) {
    std::shared_ptr<const OnAudio> deliver;
    {
      std::lock_guard lock(gate->mutex);
      deliver = gate->deliver;
    }
    // After stop() or setOnAudio(nullptr), deliver is null and the chunk is dropped.
    if (deliver && *deliver) (*deliver)(chunk);
  };
  asio::co_spawn(events, forward(session_->state(), relay_, &relay_->state), asio::detached);
  asio::co_spawn(events, forward(session_->audioHealth(), relay_, &relay_->audio), asio::detached);
}

TollyCoreCameraSource::~TollyCoreCameraSource() { stop(); }

void TollyCoreCameraSource::start() {
  if (session_) session_->start();
}

void TollyCoreCameraSource::stop() {
  // A second call, or the destructor after stop(), finds session_ already moved out.
  if (!session_) return;
  // The gate is closed and the streams are ended first, so nothing the session emits while
  // stopping reaches a listener.
  setOnAudio(nullptr);
  relay_->state.finish();
  relay_->audio.finish();
  asio::post(blocking_, [session = std::move(session_)]() mutable {
    session->stop();
    session.reset();  // Here, not on the caller's thread: its destructor stops too.
  });
}

void TollyCoreCameraSource::networkBecameAvailable() {
  if (session_) session_->networkBecameAvailable();
}

void TollyCoreCameraSource::setOnAudio(OnAudio onAudio) {
  std::shared_ptr<const OnAudio> deliver;
  // An empty function is stored as a null pointer, so the gate needs only one null test.
  if (onAudio) deliver = std::make_shared<const OnAudio>(std::move(onAudio));
  {
    std::lock_guard lock(gate_->mutex);
    gate_->deliver.swap(deliver);
  }
  // The old callback (and what it holds) goes here, outside the lock.
}

std::optional<double> TollyCoreCameraSource::lastFrameAt() const {
  if (!session_) return std::nullopt;
  const CameraSnapshot snapshot = session_->snapshot();
  // With a frame at 10.0 and audio at 12.5 the result is 12.5. With only one present it is that
  // one, and with neither it is none.
  if (snapshot.lastFrameAt && snapshot.lastAudioAt) {
    return std::max(*snapshot.lastFrameAt, *snapshot.lastAudioAt);
  }
  return snapshot.lastFrameAt ? snapshot.lastFrameAt : snapshot.lastAudioAt;
}

}  // namespace tolly
