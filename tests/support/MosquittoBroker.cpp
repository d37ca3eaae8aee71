/*
 * Runs a private mosquitto broker for one test. The constructor picks a free loopback port and
 * writes a password file, an optional self-signed EC certificate and a config into folder_. start
 * then launches the broker and waits until the port takes connections. stop ends it, and start can
 * relaunch it from the same config on the same port. MqttWatcher runs mosquitto_sub on every topic
 * and keeps each line it reads in seen_.
 */
#include "support/MosquittoBroker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace tolly::test {
namespace {

// Binding with sin_port left at zero lets the kernel choose a port, which getsockname reads back.
// The socket is then closed so the broker can bind that number.
std::uint16_t freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free loopback port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

bool acceptsConnections(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) ::close(fd);
  return connected;
}

}  // namespace

std::optional<std::string> MosquittoBroker::unavailableReason() {
  // Reports the first of the three programs that is not executable.
  for (const char* program : {"/usr/sbin/mosquitto", "/usr/bin/mosquitto_passwd", "/usr/bin/mosquitto_sub"}) {
    if (::access(program, X_OK) != 0) {
      return std::string(program) + " is missing (scripts/setup installs mosquitto and mosquitto-clients)";
    }
  }
  return std::nullopt;
}

MosquittoBroker::MosquittoBroker(Transport transport, bool keepsRetained) : port_(freeLoopbackPort()) {
  const auto passwords = folder_.path() / "passwords";
  // -c creates the file anew and -b takes the password from the command line. The path is
  // single-quoted for the shell, and all output is discarded.
  const std::string command = "/usr/bin/mosquitto_passwd -b -c '" + passwords.string() + "' " + kUser +
                              " " + kPassword + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("mosquitto_passwd failed");
  if (transport == Transport::tls) {
    // A P-256 key: made in milliseconds, where RSA takes a while under load.
    const std::string make = "/usr/bin/openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                             "-nodes -days 2 -subj /CN=localhost "
                             "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
                             (folder_.path() / "key.pem").string() + "' -out '" + certificate().string() +
                             "' >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
  }
  std::ofstream config(folder_.path() / "mosquitto.conf");
  config << "listener " << port_ << " 127.0.0.1\n";
  if (transport == Transport::tls) {
    config << "certfile " << certificate().string() << "\n"
           << "keyfile " << (folder_.path() / "key.pem").string() << "\n";
  }
  // Anonymous clients are refused, so every client needs kUser and kPassword. With keepsRetained,
  // the database is written into folder_, so retained messages survive a stop and start.
  config
         << "allow_anonymous false\n"
         << "password_file " << passwords.string() << "\n"
         << (keepsRetained ? "persistence true\npersistence_location " + folder_.path().string() + "/\n"
                           : std::string("persistence false\n"))
         << "log_dest stderr\n"
         << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n";
  // Started as root it would switch to the "mosquitto" user, who cannot
  // read this test's folder.
  if (::geteuid() == 0) config << "user root\n";
  // Closing flushes the file before mosquitto reads it in start.
  config.close();
  start();
}

MosquittoBroker::~MosquittoBroker() { stop(); }

void MosquittoBroker::start() {
  broker_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      "/usr/sbin/mosquitto", "-c", (folder_.path() / "mosquitto.conf").string()});
  // Ready once it accepts connections (its log is block-buffered on a pipe).
  broker_->waitUntilReady([&] { return acceptsConnections(port_); }, "mosquitto");
}

void MosquittoBroker::stop() {
  // After reset broker_ is null, so a second stop, such as the destructor's after an explicit
  // stop, does nothing.
  if (broker_) broker_->terminate();
  broker_.reset();
}

MqttWatcher::MqttWatcher(std::uint16_t port) {
  // -F "%r %t %p" prints the retain flag, topic and payload for each message, and "#" subscribes
  // to every topic.
  sub_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      "/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port), "-u",
      MosquittoBroker::kUser, "-P", MosquittoBroker::kPassword, "-t", "#", "-F", "%r %t %p"});
}

std::optional<std::string> MqttWatcher::waitForEnding(const std::string& suffix) {
  for (;;) {
    // The 20-second bound applies to each read, not to the whole search. The first read that
    // brings no line ends the search with nullopt.
    const auto line = sub_->readLine(std::chrono::seconds(20));
    if (!line) return std::nullopt;
    seen_.push_back(*line);
    // The size check keeps compare from starting before the line. For example, "0 tollymac/health
    // ok" ends with "tollymac/health ok".
    if (line->size() >= suffix.size() && line->compare(line->size() - suffix.size(), suffix.size(), suffix) == 0) {
      return line;
    }
  }
}

std::optional<std::string> MqttWatcher::waitFor(const std::string& prefix) {
  for (;;) {
    const auto line = sub_->readLine(std::chrono::seconds(20));
    if (!line) return std::nullopt;
    seen_.push_back(*line);
    // rfind at position 0 works as a prefix test.
    if (line->rfind(prefix, 0) == 0) return line;
  }
}

}  // namespace tolly::test
