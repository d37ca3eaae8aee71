#pragma once

#include "relay/RelayFile.h"
#include "relay/RelayOutlet.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gio/gio.h>
#include <gst/gst.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tolly::relay {

class CameraProxy;

// One path's single connection to its camera, shared by all its readers.
// The camera's RTP packets leave rtspsrc into one appsink per stream and are
// handed to the appsrcs of the path's media (an Outlet, which gives each its
// own shallow copy; video a frame at a time, in one buffer list), so
// readers come and go without touching the camera connection, and the camera
// connection can fail and come back without the media being rebuilt under it.
//
// Before each connection the camera's answer is looked at with bounds
// (CameraPreflight); then rtspsrc reaches the camera through a CameraProxy,
// which keeps the whole connection within the same bounds: a camera that
// breaks one is cut, reported as its failure and retried as any other.
//
// A continuous path connects at start() and stays connected; an on-demand
// path connects when its first reader asks and closes closeAfterSeconds after
// its last reader leaves. A connection that fails, ends, or brings no packet
// for the silence limit (a camera that hangs with its connection open) is
// retried after 1 s, doubling to 30 s, and reset to 1 s once the camera
// streams again.
//
// start()/stop() and the timers run on the main context (the main loop's
// thread). waitReady(), caps(), attach() and the Outlet's release run on the
// RTSP client threads; the appsinks run on the pipeline's streaming threads.
class RelayUpstream : public std::enable_shared_from_this<RelayUpstream> {
public:
  // Called on the main context when the camera connection failed or ended,
  // so the path's readers can be dropped.
  using OnLost = std::function<void(const std::string& path)>;

  // A reader's inputs, one appsrc per camera stream.
  using Outlet = RelayOutlet;

  RelayUpstream(RelayFile::Path path, int silenceLimitSeconds, OnLost onLost);
  ~RelayUpstream();
  RelayUpstream(const RelayUpstream&) = delete;
  RelayUpstream& operator=(const RelayUpstream&) = delete;

  const RelayFile::Path& path() const { return path_; }

  // Main context. A continuous path connects now; an on-demand one waits for
  // a reader.
  void start();
  // Main context. Closes the camera connection for good.
  void stop();

  // Why the camera connection last failed, until the camera streams again.
  // `kind` is "login" (the camera refused the login), "notFound",
  // "timedOut", "refused", "unreachable", "connect" (no connection, cause
  // unknown), "invalidAnswer", "endlessAnswer", "redirect" (refused by the
  // CameraPreflight or the CameraProxy) or "other"; `text` says it without
  // the camera's URL.
  struct Failure {
    std::string kind;
    std::string text;
  };

  // Any thread: the camera streams and every stream's format is known.
  bool ready() const;
  // Any thread: the last failure, absent while streaming or before any.
  std::optional<Failure> failure() const;
  // Client thread: for an on-demand path, asks for the connection; then, while
  // the connection is being made, waits up to `seconds` for ready(). False at
  // once while a failed connection waits for its retry.
  bool waitReady(int seconds);
  // Client thread: the caps of each stream, empty when not ready.
  std::vector<GstCaps*> caps() const;  // Caller unrefs each.

  // Client thread: `outlet` receives the camera's packets from now on until
  // the returned handle is destroyed (any thread).
  std::shared_ptr<void> attach(std::unique_ptr<Outlet> outlet);

private:
  struct Stream {
    GstCaps* caps = nullptr;  // From the first packet; owned.
    bool video = false;
    // Video: the packets of the frame being received, handed on together when
    // its last packet (the RTP marker) comes, so each hop of a reader's media
    // carries a frame instead of a packet. Owned.
    GstBufferList* frame = nullptr;
    guint32 frameTimestamp = 0;
  };

  enum class State { idle, connecting, ready, retrying };

  void connect();                 // Main context: looks at the camera first.
  // Main context: the look at the camera and the connection made for rtspsrc.
  void preflighted(int attempt, const std::optional<std::string>& refusal,
                   std::variant<std::unique_ptr<CameraProxy>, Failure> proxy);
  void startPipeline();           // Main context.
  void reviewDemand();            // Main context: arms or cancels the on-demand close.
  void disconnect();              // Main context.
  void scheduleRetry();           // Main context.
  void detach(const Outlet* outlet);  // Any thread.
  void onPad(GstPad* pad);        // Streaming thread.
  void onNoMorePads();            // Streaming thread.
  void onSample(std::size_t stream, GstSample* sample);  // Streaming thread.
  bool onBus(GstMessage* message);  // Main context.
  void lose(const std::string& why, std::optional<Failure> failure = std::nullopt);  // Main context.
  void classifyConnectFailure();  // Main context.
  void markReadyLocked();
  void forwardFrameLocked(Stream& stream, std::size_t index);
  void clearStreamsLocked();

  static GstFlowReturn newSample(GstAppSink* sink, gpointer data);
  static gboolean busWatch(GstBus*, GstMessage* message, gpointer data);

  const RelayFile::Path path_;  // Constant after construction.
  const int silenceLimitSeconds_;
  const OnLost onLost_;
  std::atomic<gint64> lastPacket_{0};  // Monotonic µs; written on the streaming threads.

  // Main context only.
  GstElement* pipeline_ = nullptr;
  std::unique_ptr<CameraProxy> proxy_;  // Between rtspsrc and the camera while pipeline_ runs.
  guint busWatch_ = 0;
  guint retryTimer_ = 0;
  guint closeTimer_ = 0;
  guint silenceTimer_ = 0;
  bool stopped_ = false;
  int attempt_ = 0;            // Bumped by every connect and disconnect.
  bool preflighting_ = false;  // A look at the camera is under way.

  mutable std::mutex mutex_;  // Guards the fields below.
  std::condition_variable readyChanged_;
  std::vector<Stream> streams_;
  std::vector<std::unique_ptr<Outlet>> outlets_;
  bool noMorePads_ = false;
  State state_ = State::idle;
  bool wanted_ = false;  // On demand: a reader asked since the last close.
  int waiters_ = 0;      // Readers in waitReady().
  int retryDelay_ = 1;   // Seconds before the next retry.
  std::optional<Failure> failure_;
};

}  // namespace tolly::relay
