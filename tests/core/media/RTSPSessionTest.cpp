/*
 * Tests RTSPSession, which opens a camera stream through FFmpeg. It covers the open options built
 * for a URL, the sentences FFmpeg open error codes map to, and real opens against local sockets
 * and helper servers. Open failures surface as RTSPError from open, and the count of live FFmpeg
 * contexts must return to its earlier value. Addresses that are not RTSP must never touch a file,
 * standard input or a web server. An interrupted session fails with "Stopped".
 */
#include "core/media/RTSPSession.h"
#include "core/model/SystemClock.h"
#include "support/HangingPort.h"
#include "support/HostileCamera.h"
#include "support/TempFolder.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <map>

namespace tolly {
namespace {

std::map<std::string, std::string> options(const std::string& url) {
  // openOptions returns an AVDictionary the caller frees; copying it into a map lets whole option
  // sets compare with ==.
  AVDictionary* d = RTSPSession::openOptions(url, RTSPTimeouts{});
  std::map<std::string, std::string> out;
  // An empty key with AV_DICT_IGNORE_SUFFIX matches every entry, and passing the previous entry
  // steps to the next.
  for (const AVDictionaryEntry* e = nullptr; (e = av_dict_get(d, "", e, AV_DICT_IGNORE_SUFFIX));) {
    out[e->key] = e->value;
  }
  av_dict_free(&d);
  return out;
}

TEST(RTSPSessionTest, RtspAlwaysGoesOverTcpWithTimeLimitsAndNothingElseIsOpened) {
  const std::map<std::string, std::string> rtsp{
      {"analyzeduration", "3000000"}, {"format_whitelist", "rtsp"},
      {"protocol_whitelist", "tcp,tls"}, {"rtsp_transport", "tcp"}, {"timeout", "5000000"}};
  // The scheme is matched without regard to case, and rtsps counts too.
  EXPECT_EQ(options("rtsp://cam/stream"), rtsp);
  EXPECT_EQ(options("RTSP://cam/stream"), rtsp);
  EXPECT_EQ(options("rtsps://cam/stream"), rtsp);
  // The whitelists and analyzeduration stay for any URL, so an http address can still only reach
  // the rtsp demuxer over tcp or tls; only rtsp_transport and timeout depend on the scheme.
  EXPECT_EQ(options("http://cam/stream"),
            (std::map<std::string, std::string>{{"analyzeduration", "3000000"},
                                                {"format_whitelist", "rtsp"},
                                                {"protocol_whitelist", "tcp,tls"}}));
}

TEST(RTSPSessionTest, OpenFailuresBecomeSentences) {
  const struct {
    int code;
    std::string want;
  } cases[] = {
      {AVERROR_HTTP_UNAUTHORIZED, "Wrong username or password"},
      {AVERROR_HTTP_FORBIDDEN, "This account cannot view the stream"},
      {AVERROR_HTTP_NOT_FOUND, "No stream at that path"},
      {AVERROR_HTTP_BAD_REQUEST, "No stream at that path"},
      {AVERROR(ECONNREFUSED), "Camera refused the connection"},
      {AVERROR(EHOSTUNREACH), "Cannot reach the camera"},
      {AVERROR(EHOSTDOWN), "Cannot reach the camera"},
      {AVERROR(ENETUNREACH), "Cannot reach the camera"},
      {AVERROR(EIO), "Cannot reach the camera"},
      {AVERROR(ETIMEDOUT), "Camera did not answer"},
      {AVERROR_EXIT, "Camera did not answer"},
      {AVERROR_INVALIDDATA, "Camera's answer is not valid RTSP"},
      {AVERROR_UNKNOWN, "Could not connect (bad data, " + std::to_string(AVERROR_UNKNOWN) + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // The second argument appears in the fallback sentence, followed by the code.
    EXPECT_EQ(RTSPSession::mapOpenError(c.code, "bad data").description(), c.want);
  }
}

class RTSPSessionNetworkTest : public ::testing::Test {
protected:
  asio::io_context io;
  SystemClock clock{io.get_executor()};
};

std::string openError(RTSPSession& session) {
  try {
    session.open();
  } catch (const RTSPError& e) {
    return e.description();
  }
  // An empty string means open did not throw.
  return "";
}

TEST_F(RTSPSessionNetworkTest, ClosedPortIsRefusedAndLeaksNoContext) {
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = probe.local_endpoint().port();
  // Binding port 0 picks a free port, and closing the acceptor leaves it refusing connections.
  probe.close();
  const int before = RTSPSession::liveContexts();
  RTSPSession session({"rtsp://127.0.0.1:" + std::to_string(port) + "/cam", "ann", "pw"},
                      RTSPTimeouts{}, clock);
  EXPECT_EQ(openError(session), "Camera refused the connection");
  // The failed open freed its context.
  EXPECT_EQ(RTSPSession::liveContexts(), before);
  AVPacket* p = av_packet_alloc();
  // Reading from a session whose open failed gives end of file.
  EXPECT_EQ(session.read(p), AVERROR_EOF);
  av_packet_free(&p);
}

TEST_F(RTSPSessionNetworkTest, CameraThatNeverAnswersTimesOut) {
  test::HangingPort hanging;
  RTSPTimeouts quick;
  quick.open = 0.5;
  RTSPSession session({hanging.url(), {}, {}}, quick, clock);
  // open is limited to 0.5 s here, and the silent port must end in the timeout sentence.
  EXPECT_EQ(openError(session), "Camera did not answer");
}

TEST_F(RTSPSessionNetworkTest, ACameraSilentPastTheSocketLimitDidNotAnswer) {
  // The default order, scaled down: FFmpeg's socket limit passes first and
  // reports the unanswered handshake as bad data.
  test::HangingPort hanging;
  RTSPTimeouts quick;
  // The socket limit (0.3 s) is shorter than the open limit (1 s), so it passes first.
  quick.socketIO = 0.3;
  quick.open = 1;
  RTSPSession session({hanging.url(), "ann", "secret"}, quick, clock);
  EXPECT_EQ(openError(session), "Camera did not answer");
}

// Half a second of 8 kHz mono silence: a file FFmpeg would gladly play.
std::string wavBytes() {
  // 4000 16-bit mono samples make 8000 data bytes, half a second at 8 kHz.
  const std::uint32_t samples = 4000, data = samples * 2;
  std::string out = "RIFF";
  auto put = [&](std::uint32_t v, int bytes) {
    // put writes the low `bytes` bytes of v, least significant first, as WAV headers require.
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  };
  // The RIFF size counts everything after it: 36 bytes of header plus the data.
  put(36 + data, 4);
  out += "WAVEfmt ";
  // The fmt chunk: size 16, PCM, one channel, 8000 Hz, byte rate 16000 (8000 × 2), block align 2,
  // 16 bits per sample.
  put(16, 4), put(1, 2), put(1, 2), put(8000, 4), put(16000, 4), put(2, 2), put(16, 2);
  out += "data";
  put(data, 4);
  out.append(data, '\0');
  return out;
}

// Puts a pipe holding `bytes` in place of standard input while it lives.
class PipedStdin {
public:
  explicit PipedStdin(const std::string& bytes) {
    int ends[2];
    if (::pipe(ends) != 0) throw std::runtime_error("pipe failed");
    // All bytes are written up front and the write end closed, so a reader would get them and then
    // end of file.
    if (::write(ends[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      throw std::runtime_error("pipe too small");
    }
    ::close(ends[1]);
    // The real standard input is kept aside for the destructor to put back.
    saved_ = ::dup(0);
    ::dup2(ends[0], 0);
    ::close(ends[0]);
  }
  ~PipedStdin() {
    ::dup2(saved_, 0);
    ::close(saved_);
  }
  int unread() const {
    int n = 0;
    ::ioctl(0, FIONREAD, &n);
    return n;
  }

private:
  int saved_ = -1;
};

// A hand-edited camera list can name anything FFmpeg knows; the session
// still opens nothing but RTSP: not a file, not the hub's standard input,
// not a web server.
TEST_F(RTSPSessionNetworkTest, NonRtspAddressesAreNeverRead) {
  test::TempFolder tmp;
  const auto clip = (tmp.path() / "clip.wav").string();
  const std::string wav = wavBytes();
  std::ofstream(clip, std::ios::binary) << wav;
  PipedStdin input(wav);
  asio::ip::tcp::acceptor web(io, {asio::ip::make_address("127.0.0.1"), 0});
  // Non-blocking, so the accept at the end returns would_block at once when nobody connected.
  web.non_blocking(true);
  const std::string http = "http://127.0.0.1:" + std::to_string(web.local_endpoint().port()) + "/a.wav";

  const int before = RTSPSession::liveContexts();
  for (const std::string& url : std::vector<std::string>{"file://" + clip, clip, "concat:" + clip + "|" + clip,
                                std::string("pipe:0"), http}) {
    SCOPED_TRACE(url);
    RTSPSession session({url, {}, {}}, RTSPTimeouts{}, clock);
    // Any failure sentence will do; an empty one means the address was opened.
    EXPECT_NE(openError(session), "") << "opened";
    EXPECT_EQ(RTSPSession::liveContexts(), before);
  }
  EXPECT_EQ(input.unread(), static_cast<int>(wav.size())) << "standard input was read";
  asio::ip::tcp::socket visitor(io);
  std::error_code ec;
  web.accept(visitor, ec);
  // would_block means no connection ever reached the listener.
  EXPECT_EQ(ec, asio::error::would_block) << "the web server was asked";
}

TEST_F(RTSPSessionNetworkTest, SchemeInCapitalsStillSpeaksRtsp) {
  test::HostileCamera camera(test::HostileCamera::Answer::unauthorized);
  // Keeps everything after the four-letter scheme and writes the scheme in capitals.
  const std::string upper = "RTSP" + camera.url().substr(4);
  RTSPSession session({upper, "ann", "pw"}, RTSPTimeouts{}, clock);
  EXPECT_EQ(openError(session), "Wrong username or password");
}

TEST_F(RTSPSessionNetworkTest, InterruptedSessionNeverOpensAgain) {
  RTSPSession session({"rtsp://127.0.0.1:9/cam", {}, {}}, RTSPTimeouts{}, clock);
  session.interrupt();
  EXPECT_TRUE(session.isInterrupted());
  // Interrupted before open, the session refuses to connect and reports "Stopped".
  EXPECT_EQ(openError(session), "Stopped");
}

}  // namespace
}  // namespace tolly
