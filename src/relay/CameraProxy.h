#pragma once

#include "relay/CameraStreamScanner.h"

#include <gio/gio.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

namespace tolly::relay {

// One camera connection of a relay path, passed through loopback so that
// rtspsrc, which reads answers of any size and lines without end, only ever
// sees what keeps within the bounds: rtspsrc connects to url() (127.0.0.1,
// a port of the proxy's own, the camera's login, path and query) and the
// proxy relays its requests to the camera as they are and the camera's bytes
// back through a CameraStreamScanner. A camera that breaks a bound, or stops
// for kStallSeconds in the middle of a message, is cut: both connections are
// closed and onCut is told why. An rtsps:// camera is reached over TLS by the
// proxy (its certificate is not checked, as cameras carry certificates of
// their own making), so its answers are bounded the same way.
//
// Takes the first connection made to its port and no other. Nothing of the
// camera's URL or login is logged or kept in a failure's text.
class CameraProxy {
public:
  static constexpr unsigned kConnectSeconds = 10;  // Connection and TLS handshake.
  // Silence inside a message: as long as the hub lets one socket operation
  // of its own camera sessions wait.
  static constexpr unsigned kStallSeconds = 5;

  struct Failure {
    std::string kind;  // As RelayUpstream::Failure.
    std::string text;
  };
  using OnCut = std::function<void(const Failure&)>;

  // Connects to the camera of `cameraURL` (rtsp:// or rtsps://, any case) and
  // listens on loopback for rtspsrc. Blocks up to about 2 × kConnectSeconds:
  // call it off the main context. A failure says why no connection was made
  // ("refused", "unreachable", "timedOut", "connect").
  static std::variant<std::unique_ptr<CameraProxy>, Failure> open(const std::string& cameraURL);

  ~CameraProxy();  // Closes both connections and waits for the proxy's threads.
  CameraProxy(const CameraProxy&) = delete;
  CameraProxy& operator=(const CameraProxy&) = delete;

  // Where rtspsrc connects. Carries the camera's login.
  const std::string& url() const { return url_; }

  // Main context, once: starts relaying. `onCut` runs once, on the proxy's
  // thread or the main context, when the camera is cut; an ending the camera
  // or rtspsrc chose is not a cut (rtspsrc reports it).
  void start(OnCut onCut);

  // Any thread: why the camera was cut, absent while it was not.
  std::optional<Failure> cut() const;

private:
  CameraProxy(GSocketConnection* camera, GIOStream* cameraStream, GSocket* listener, std::string url);

  void relayFromCamera();  // Proxy thread: accepts rtspsrc, then the camera's bytes to it.
  void relayToCamera();    // Proxy thread: rtspsrc's requests to the camera.
  void cutFor(const Failure& failure);
  void closeAll();         // Any thread: wakes both proxy threads.
  static gboolean watchStall(gpointer self);  // Main context, every second.

  // Constant after construction; the streams are used by one thread each
  // way, and closed only in the destructor once the threads have ended.
  GSocketConnection* camera_;   // Owned: the TCP connection.
  GIOStream* cameraStream_;     // Owned: camera_, or the TLS connection over it.
  GSocket* listener_;           // Owned.
  const std::string url_;
  GCancellable* cancel_;        // Owned.

  std::thread fromCamera_;
  std::thread toCamera_;
  guint stallWatch_ = 0;  // Main context only.
  OnCut onCut_;           // Set before the threads start.

  // Monotonic µs at which the proxy began waiting for the rest of a message
  // the camera had begun; 0 while not waiting inside a message.
  std::atomic<gint64> stalledSince_{0};

  mutable std::mutex mutex_;  // Guards the fields below.
  std::optional<Failure> cut_;
  GSocketConnection* relay_ = nullptr;  // rtspsrc's connection, once accepted; owned.
};

}  // namespace tolly::relay
