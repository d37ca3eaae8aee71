#include "core/media/RTSPSession.h"

#include "core/media/CameraAddress.h"
#include "core/media/FFmpegLimits.h"
#include "core/media/MediaLog.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <mutex>

namespace tolly {
namespace {

std::atomic<int> openContexts{0};

int interruptCallback(void* opaque) {
  return opaque && static_cast<const InterruptWatchdog*>(opaque)->shouldAbort() ? 1 : 0;
}

void initialiseFFmpegOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    avformat_network_init();
    mediaLog::installFFmpegLogHandler();
    ffmpegLimits::apply();
  });
}

RTSPError make(RTSPError::Kind kind) { return RTSPError{kind, 0, {}}; }

// What FFmpeg's RTSP handshake returns when its socket limit passes with
// nothing read: the time-out itself, or the end or bad data of an answer
// never read.
bool isSilenceCode(int code) {
  return code == AVERROR(ETIMEDOUT) || code == AVERROR_EOF || code == AVERROR_INVALIDDATA;
}

}  // namespace

std::string avErrorString(int code) {
  char buffer[128] = {};
  av_strerror(code, buffer, sizeof buffer);
  return buffer;
}

std::string RTSPStream::codecName() const {
  return codecpar ? avcodec_get_name(codecpar->codec_id) : "none";
}

void InterruptWatchdog::arm(double seconds) {
  const double deadline = clock_.now() + std::max(seconds, 0.0);
  std::lock_guard lock(mutex_);
  deadline_ = deadline;
  polls_ = 0;
  overran_ = false;
}

void InterruptWatchdog::disarm() {
  std::lock_guard lock(mutex_);
  deadline_ = std::numeric_limits<double>::infinity();
}

void InterruptWatchdog::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  deadline_ = 0;
}

bool InterruptWatchdog::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

bool InterruptWatchdog::shouldAbort() const {
  double deadline;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return true;
    deadline = deadline_;
    if (deadline == std::numeric_limits<double>::infinity()) return false;
    if (++polls_ > ffmpegLimits::kPollsPerCall) overran_ = true;
    if (overran_) return true;
  }
  return clock_.now() >= deadline;
}

bool InterruptWatchdog::overran() const {
  std::lock_guard lock(mutex_);
  return overran_;
}

RTSPSession::RTSPSession(const CameraEndpoint& endpoint, RTSPTimeouts timeouts,
                         const TollyClock& clock)
    : url_(Redactor::injectCredentials(cameraAddress::withLowerCaseScheme(endpoint.url),
                                       endpoint.username, endpoint.password)),
      redactor_(endpoint),
      timeouts_(timeouts),
      clock_(clock),
      watchdog_(clock) {
  initialiseFFmpegOnce();
}

RTSPSession::~RTSPSession() { close(); }

int RTSPSession::liveContexts() { return openContexts.load(); }

std::string RTSPSession::scrub(const std::string& text) const { return redactor_.scrub(text); }

AVDictionary* RTSPSession::openOptions(const std::string& url, const RTSPTimeouts& timeouts) {
  AVDictionary* options = nullptr;
  std::string lower(url.substr(0, 8));
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower.rfind("rtsp://", 0) == 0 || lower.rfind("rtsps://", 0) == 0) {
    // Interleaved over the RTSP connection: cameras behind NAT or firewalls
    // rarely get UDP through, and TCP keeps the time limits meaningful.
    av_dict_set(&options, "rtsp_transport", "tcp", 0);
    av_dict_set(&options, "timeout",
                std::to_string(static_cast<long long>(timeouts.socketIO * 1000000)).c_str(), 0);
  }
  av_dict_set(&options, "analyzeduration", "3000000", 0);
  // RTSP over TCP needs no other protocol and no other demuxer. Whatever the
  // address says, FFmpeg then never reads a local file ("file:", "concat:"),
  // the hub's own standard input ("pipe:0") or a web server ("http:").
  av_dict_set(&options, "protocol_whitelist", "tcp,tls", 0);
  av_dict_set(&options, "format_whitelist", "rtsp", 0);
  return options;
}

RTSPError RTSPSession::mapOpenError(int code, const std::string& message) {
  using Kind = RTSPError::Kind;
  if (code == AVERROR_HTTP_UNAUTHORIZED) return make(Kind::needsLogin);
  if (code == AVERROR_HTTP_FORBIDDEN) return make(Kind::forbidden);
  if (code == AVERROR_HTTP_NOT_FOUND || code == AVERROR_HTTP_BAD_REQUEST) return make(Kind::notFound);
  if (code == AVERROR(ECONNREFUSED)) return make(Kind::refused);
  if (code == AVERROR(EHOSTUNREACH) || code == AVERROR(EHOSTDOWN) || code == AVERROR(ENETUNREACH) ||
      code == AVERROR(EIO)) {
    return make(Kind::unreachable);
  }
  if (code == AVERROR(ETIMEDOUT) || code == AVERROR_EXIT) return make(Kind::timedOut);
  // No RTSP status line, or an answer FFmpeg would not take (a body over
  // ffmpegLimits::kLargestBlock arrives here as a missing body).
  if (code == AVERROR_INVALIDDATA) return make(Kind::invalidAnswer);
  return RTSPError{Kind::other, code, message};
}

void RTSPSession::open() {
  close();
  if (watchdog_.cancelled()) throw make(RTSPError::Kind::stopped);
  AVFormatContext* ctx = avformat_alloc_context();
  if (!ctx) throw RTSPError{RTSPError::Kind::other, -12, "out of memory"};
  ctx->interrupt_callback.callback = interruptCallback;
  ctx->interrupt_callback.opaque = &watchdog_;

  AVDictionary* options = openOptions(url_, timeouts_);
  const double started = clock_.now();
  watchdog_.arm(timeouts_.open);
  const int rc = avformat_open_input(&ctx, url_.c_str(), nullptr, &options);
  // FFmpeg reports an interrupted RTSP handshake, and an answer its socket
  // limit gave up on, as whatever the half-read answer looked like (often
  // "invalid data"): the deadline, or a silence as long as that limit, decides.
  const bool deadlinePassed = rc < 0 && watchdog_.shouldAbort();
  const bool socketGaveUp = rc < 0 && isSilenceCode(rc) && clock_.now() - started >= timeouts_.socketIO;
  watchdog_.disarm();
  std::string unused;
  for (const AVDictionaryEntry* e = nullptr;
       (e = av_dict_get(options, "", e, AV_DICT_IGNORE_SUFFIX)) != nullptr;) {
    unused += (unused.empty() ? "\"" : ", \"") + std::string(e->key) + "\"";
  }
  av_dict_free(&options);

  if (rc < 0 || !ctx) {
    if (ctx) avformat_close_input(&ctx);  // FFmpeg frees it on failure; be safe.
    if (watchdog_.cancelled()) throw make(RTSPError::Kind::stopped);
    const RTSPError error = watchdog_.overran()              ? make(RTSPError::Kind::endlessAnswer)
                            : deadlinePassed || socketGaveUp ? make(RTSPError::Kind::timedOut)
                                                             : mapOpenError(rc, scrub(avErrorString(rc)));
    mediaLog::log("rtsp open failed code=" + std::to_string(rc) + ": " + error.description());
    throw error;
  }
  ctx_ = ctx;
  ++openContexts;
  lastProgress_ = clock_.now();
  if (!unused.empty()) mediaLog::log("rtsp: unused FFmpeg options [" + unused + "]");

  watchdog_.arm(timeouts_.streamInfo);
  const int info = avformat_find_stream_info(ctx_, nullptr);
  watchdog_.disarm();
  if (info < 0) {
    close();
    if (watchdog_.cancelled()) throw make(RTSPError::Kind::stopped);
    if (watchdog_.overran()) throw make(RTSPError::Kind::endlessAnswer);
    throw RTSPError{RTSPError::Kind::streamInfo, 0, scrub(avErrorString(info))};
  }

  auto select = [&](AVMediaType type) -> std::optional<RTSPStream> {
    const int index = av_find_best_stream(ctx_, type, -1, -1, nullptr, 0);
    if (index < 0 || static_cast<unsigned>(index) >= ctx_->nb_streams) return std::nullopt;
    const AVStream* stream = ctx_->streams[index];
    if (!stream || !stream->codecpar) return std::nullopt;
    return RTSPStream{index, stream->codecpar->codec_type, stream->codecpar, stream->time_base};
  };
  audio_ = select(AVMEDIA_TYPE_AUDIO);
  video_ = select(AVMEDIA_TYPE_VIDEO);
  if (!audio_ && !video_) {
    close();
    throw make(RTSPError::Kind::noStreams);
  }
}

int RTSPSession::read(AVPacket* packet) {
  if (!ctx_) return AVERROR_EOF;
  // The read limit counts from the last packet: FFmpeg's shorter socket limit
  // may end a read early ("timed out") while the camera still has time left.
  const double deadline = lastProgress_ + timeouts_.read;
  watchdog_.arm(deadline - clock_.now());
  int rc;
  for (;;) {
    rc = av_read_frame(ctx_, packet);
    if (rc != AVERROR(ETIMEDOUT) || watchdog_.cancelled()) break;
    if (clock_.now() >= deadline) {
      rc = AVERROR_EXIT;  // What the watchdog gives when the read limit passes.
      break;
    }
  }
  watchdog_.disarm();
  if (rc >= 0) lastProgress_ = clock_.now();
  return rc;
}

void RTSPSession::interrupt() { watchdog_.cancel(); }

bool RTSPSession::isInterrupted() const { return watchdog_.cancelled(); }

void RTSPSession::close() {
  audio_.reset();
  video_.reset();
  if (ctx_) {
    avformat_close_input(&ctx_);
    --openContexts;
  }
}

}  // namespace tolly
