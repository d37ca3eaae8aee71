#pragma once

// A camera that misbehaves on purpose: tools/hostile-camera/hostile_camera.py
// run as a child process, an RTSP server on 127.0.0.1 giving the one kind of
// answer the test chose. It reports every connection and request, so a test
// can count the hub's attempts and tell what it read.
//
//   HostileCamera camera(HostileCamera::Answer::unauthorized);
//   open(camera.url());  ...  EXPECT_EQ(camera.connections(), 1);
//
// Driven by one test thread. Waits are bounded and throw std::runtime_error
// (with the tool's stderr) when the camera does not answer. The destructor
// ends the process by its pid.

#include "support/ChildProcess.h"
#include "support/TempFolder.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tolly::test {

class HostileCamera {
public:
  enum class Answer {
    silent,        // reads requests, never answers
    garbage,       // answers with bytes that are not RTSP, then hangs up
    endless,       // starts a header line and never ends it
    hugeBody,      // DESCRIBE answered with a Content-Length of 1.5 GB, streamed
    unauthorized,  // 401 with a Basic challenge, to every request
    flood,         // starts an answer, then short header lines for ever
    stall,         // stops in the middle of an answer's head
    junk,          // answers, sends a few RTP packets, then bytes that are not RTSP
    redirect,      // 302 with a Location: the `location` given
  };

  struct Options {
    // A method such as "SETUP": until the first request of it, the camera
    // answers as a well-made one with one G.711 stream; the answer chosen
    // comes from there on.
    std::string at = {};
    std::string location = {};  // Where `redirect` sends the client.
    // rtsps:// with a self-signed certificate made for this camera.
    bool tls = false;
  };

  // Starts the camera and waits until it accepts connections.
  HostileCamera(Answer answer, Options options);
  explicit HostileCamera(Answer answer);
  ~HostileCamera();
  HostileCamera(const HostileCamera&) = delete;
  HostileCamera& operator=(const HostileCamera&) = delete;

  // rtsp://127.0.0.1:<port>/cam (rtsps:// with tls)
  const std::string& url() const { return url_; }

  // Reads the camera's report up to `prefix` (a line starting with it) and
  // returns that line.
  std::string waitFor(const std::string& prefix,
                      std::chrono::milliseconds bound = std::chrono::seconds(30));
  // Every line the camera printed before it answered a mark sent now: what it
  // had seen by the time of this call, in order.
  const std::vector<std::string>& linesSoFar();
  // Connections accepted, as of linesSoFar().
  int connections();
  // Connections that sent a login, as of linesSoFar(); with `agentPrefix`,
  // only those whose client's User-Agent starts with it (the hub's FFmpeg
  // says "Lavf..."; the relay's GStreamer client something else).
  int connectionsWithLogin(const std::string& agentPrefix = "");
  // Bytes sent on connection `n`, once it has ended (waits for that).
  std::int64_t bytesSent(int n);

private:
  std::string readLine(std::chrono::milliseconds bound, const std::string& waitingFor);

  std::unique_ptr<TempFolder> certificate_;  // With tls: the certificate and its key.
  std::unique_ptr<ChildProcess> process_;
  std::string url_;
  std::vector<std::string> seen_;  // Every line read so far.
};

}  // namespace tolly::test
