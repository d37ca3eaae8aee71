#include "relay/CameraProxy.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>

#include <memory>

namespace tolly::relay {
namespace {

// Bytes asked for by each read, in both directions; each thread keeps one chunk on its stack.
constexpr std::size_t kChunkBytes = 16 * 1024;
// As the hub reads a camera given without a port.
constexpr guint16 kRTSPPort = 554;
constexpr guint16 kRTSPSPort = 322;

// The words the hub uses for the same failure when it reads the camera itself.
CameraProxy::Failure connectFailure(const GError* error) {
  // A null error, or any code not listed here, falls through to the generic "connect" failure.
  if (error && error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_CONNECTION_REFUSED: return {"refused", "Camera refused the connection"};
      case G_IO_ERROR_HOST_UNREACHABLE:
      case G_IO_ERROR_NETWORK_UNREACHABLE:
      // A host or port that cannot be found is reported the same way as an unreachable one.
      case G_IO_ERROR_NOT_FOUND: return {"unreachable", "Cannot reach the camera"};
      case G_IO_ERROR_TIMED_OUT: return {"timedOut", "Camera did not answer"};
      default: break;
    }
  }
  if (error && error->domain == G_RESOLVER_ERROR) return {"unreachable", "Cannot reach the camera"};
  return {"connect", "Could not connect to the camera"};
}

// Turns a C free function into a deleter, so that Ref frees a GLib pointer when it leaves scope,
// even on early returns.
template <typename T, auto free>
struct Free {
  void operator()(T* object) const { free(object); }
};
template <typename T, auto free>
using Ref = std::unique_ptr<T, Free<T, free>>;
template <typename T>
using Object = Ref<T, g_object_unref>;

// Returning TRUE lets the handshake go on whatever certificate the camera presents.
gboolean acceptAnyCertificate(GTlsConnection*, GTlsCertificate*, GTlsCertificateFlags, gpointer) { return TRUE; }

}  // namespace

std::variant<std::unique_ptr<CameraProxy>, CameraProxy::Failure> CameraProxy::open(const std::string& cameraURL) {
  const Ref<GUri, g_uri_unref> uri(g_uri_parse(cameraURL.c_str(), G_URI_FLAGS_ENCODED, nullptr));
  // A URL that does not parse, or that has no host, is reported the same way as a failed
  // connection.
  if (!uri || !g_uri_get_host(uri.get())) return Failure{"connect", "Could not connect to the camera"};
  const bool tls = g_strcmp0(g_uri_get_scheme(uri.get()), "rtsps") == 0;
  const gint port = g_uri_get_port(uri.get());
  const guint16 cameraPort = port > 0 ? static_cast<guint16>(port) : tls ? kRTSPSPort : kRTSPPort;

  const Object<GSocketClient> client(g_socket_client_new());
  g_socket_client_set_timeout(client.get(), kConnectSeconds);
  // Straight to the camera, as the hub goes: no proxy from the environment.
  g_socket_client_set_enable_proxy(client.get(), FALSE);
  const Object<GSocketConnectable> address(g_network_address_new(g_uri_get_host(uri.get()), cameraPort));
  GError* error = nullptr;
  Object<GSocketConnection> camera(g_socket_client_connect(client.get(), address.get(), nullptr, &error));
  // For plain rtsp the stream is a second reference to the TCP connection itself, so camera_ and
  // cameraStream_ are then the same object; the destructor drops one reference each.
  Object<GIOStream> stream(camera ? G_IO_STREAM(g_object_ref(camera.get())) : nullptr);
  if (camera && tls) {
    // On failure the TLS connection is null and error is set, so the check below reports it.
    stream.reset(g_tls_client_connection_new(G_IO_STREAM(camera.get()), address.get(), &error));
    if (stream) {
      g_signal_connect(stream.get(), "accept-certificate", G_CALLBACK(acceptAnyCertificate), nullptr);
      GSocket* socket = g_socket_connection_get_socket(camera.get());
      // The socket timeout bounds the handshake to kConnectSeconds. Setting it back to 0 lets the
      // relay loops block as long as they need; they are ended by the stall watch or by a shutdown
      // instead.
      g_socket_set_timeout(socket, kConnectSeconds);
      if (!g_tls_connection_handshake(G_TLS_CONNECTION(stream.get()), nullptr, &error)) stream.reset();
      g_socket_set_timeout(socket, 0);
    }
  }
  // Any partly made TCP or TLS object is released here by its Object wrapper.
  if (!stream) {
    const Failure failure = connectFailure(error);
    g_clear_error(&error);
    return failure;
  }

  // rtspsrc's side: loopback only.
  Object<GSocket> listener(g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr));
  // Port 0 lets the system choose a free port, which is read back from the bound address.
  const Object<GInetAddress> loopback(g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4));
  const Object<GSocketAddress> any(g_inet_socket_address_new(loopback.get(), 0));
  const bool listening =
      listener && g_socket_bind(listener.get(), any.get(), FALSE, nullptr) && g_socket_listen(listener.get(), nullptr);
  const Object<GSocketAddress> bound(listening ? g_socket_get_local_address(listener.get(), nullptr) : nullptr);
  if (!bound) return Failure{"other", "Camera error"};
  const guint16 local = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound.get()));
  // The scheme is always rtsp, because any TLS is on the proxy's side. Login, path and query are
  // kept so that rtspsrc can authenticate and ask for the same stream.
  const Ref<gchar, g_free> relayURL(g_uri_join(G_URI_FLAGS_ENCODED, "rtsp", g_uri_get_userinfo(uri.get()), "127.0.0.1",
                                               local, g_uri_get_path(uri.get()), g_uri_get_query(uri.get()), nullptr));
  // Ownership of the connection, the stream and the listener passes to the proxy, which unrefs
  // each in its destructor.
  return std::unique_ptr<CameraProxy>(
      new CameraProxy(camera.release(), stream.release(), listener.release(), relayURL.get()));
}

CameraProxy::CameraProxy(GSocketConnection* camera, GIOStream* cameraStream, GSocket* listener, std::string url)
    : camera_(camera), cameraStream_(cameraStream), listener_(listener), url_(std::move(url)),
      cancel_(g_cancellable_new()) {}

CameraProxy::~CameraProxy() {
  // The source is removed first, so watchStall cannot run on a proxy that is being destroyed.
  if (stallWatch_) g_source_remove(stallWatch_);
  closeAll();
  // toCamera_ is only started after an accept, so it may not be joinable.
  if (fromCamera_.joinable()) fromCamera_.join();
  if (toCamera_.joinable()) toCamera_.join();
  if (relay_) g_object_unref(relay_);
  g_object_unref(cameraStream_);
  g_object_unref(camera_);
  g_object_unref(listener_);
  g_object_unref(cancel_);
}

void CameraProxy::start(OnCut onCut) {
  // onCut_ is set before the thread and the timer exist, so neither can see it empty.
  onCut_ = std::move(onCut);
  fromCamera_ = std::thread([this] { relayFromCamera(); });
  stallWatch_ = g_timeout_add_seconds(1, watchStall, this);
}

std::optional<CameraProxy::Failure> CameraProxy::cut() const {
  std::lock_guard lock(mutex_);
  return cut_;
}

void CameraProxy::closeAll() {
  // Cancelling first makes a blocked accept or cancellable read return. Every step here can be
  // repeated, so the threads, cutFor and the destructor may each call it.
  g_cancellable_cancel(cancel_);
  // A shutdown ends blocking reads and writes at once, and rtspsrc sees the
  // camera go.
  g_socket_shutdown(g_socket_connection_get_socket(camera_), TRUE, TRUE, nullptr);
  // relay_ is set by the accepting thread, so it is read under the mutex.
  std::lock_guard lock(mutex_);
  if (relay_) g_socket_shutdown(g_socket_connection_get_socket(relay_), TRUE, TRUE, nullptr);
}

void CameraProxy::cutFor(const Failure& failure) {
  {
    std::lock_guard lock(mutex_);
    // Only the first failure is kept and reported; later calls return without calling onCut again.
    if (cut_) return;
    cut_ = failure;
  }
  // The mutex is released before this, because closeAll locks it again and std::mutex is not
  // recursive.
  closeAll();
  onCut_(failure);
}

gboolean CameraProxy::watchStall(gpointer data) {
  auto* self = static_cast<CameraProxy*>(data);
  const gint64 since = self->stalledSince_;
  // A nonzero value means a read inside a message is pending. Because the check runs once a
  // second, a camera that falls silent mid-message is cut on the first tick after 5 seconds, so
  // within about 6.
  if (since != 0 && g_get_monotonic_time() - since > gint64{kStallSeconds} * G_USEC_PER_SEC) {
    // Cleared before returning, so the destructor does not remove a source that is already gone.
    self->stallWatch_ = 0;  // Removed by returning false.
    self->cutFor({CameraStreamScanner::endless().kind, CameraStreamScanner::endless().text});
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

void CameraProxy::relayFromCamera() {
  pthread_setname_np(pthread_self(), "relay-camproxy");
  // Blocks until rtspsrc connects, or until closeAll cancels.
  GSocket* accepted = g_socket_accept(listener_, cancel_, nullptr);
  // Closed whether or not the accept succeeded, so no second client can connect.
  g_socket_close(listener_, nullptr);  // The first connection only.
  // Without an accepted connection there is no relay_ and no second thread, and the destructor
  // handles both.
  if (!accepted) return;
  // Packets and answers go on at once, as they would from the camera.
  g_socket_set_option(accepted, IPPROTO_TCP, TCP_NODELAY, 1, nullptr);
  g_socket_set_option(g_socket_connection_get_socket(camera_), IPPROTO_TCP, TCP_NODELAY, 1, nullptr);
  GSocketConnection* relay = g_socket_connection_factory_create_connection(accepted);
  // The connection holds its own reference to the socket.
  g_object_unref(accepted);
  {
    std::lock_guard lock(mutex_);
    relay_ = relay;
    // Closed meanwhile: close this one too.
    if (g_cancellable_is_cancelled(cancel_)) g_socket_shutdown(g_socket_connection_get_socket(relay_), TRUE, TRUE, nullptr);
  }
  toCamera_ = std::thread([this] { relayToCamera(); });

  GInputStream* in = g_io_stream_get_input_stream(cameraStream_);
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(relay));
  CameraStreamScanner scanner;
  char chunk[kChunkBytes];
  for (;;) {
    // The stall clock starts only when the wait falls inside a message; it is reset once the read
    // returns.
    if (scanner.midMessage()) stalledSince_ = g_get_monotonic_time();
    const gssize n = g_input_stream_read(in, chunk, sizeof chunk, cancel_, nullptr);
    stalledSince_ = 0;
    if (n <= 0) break;  // The camera ended, or the proxy is closing.
    // The chunk that broke a bound is not forwarded to rtspsrc.
    if (const auto refusal = scanner.feed(std::string_view(chunk, static_cast<std::size_t>(n)))) {
      cutFor({refusal->kind, refusal->text});
      return;
    }
    // A failed write to rtspsrc ends the relay without a cut.
    if (!g_output_stream_write_all(out, chunk, static_cast<gsize>(n), nullptr, cancel_, nullptr)) break;
  }
  closeAll();
}

void CameraProxy::relayToCamera() {
  pthread_setname_np(pthread_self(), "relay-camproxy");
  GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(relay_));
  GOutputStream* out = g_io_stream_get_output_stream(cameraStream_);
  char chunk[kChunkBytes];
  for (;;) {
    const gssize n = g_input_stream_read(in, chunk, sizeof chunk, cancel_, nullptr);
    // Requests are passed on without scanning. Any end on this side closes both connections and is
    // not a cut.
    if (n <= 0 || !g_output_stream_write_all(out, chunk, static_cast<gsize>(n), nullptr, cancel_, nullptr)) break;
  }
  closeAll();
}

}  // namespace tolly::relay
