/*
 * Builds a confined mDNS setup for tests. The constructor writes a D-Bus config and an avahi
 * config into the scratch folder and starts a private system bus, whose printed address each child
 * gets through environment(). startDaemon launches avahi-daemon inside new network and mount
 * namespaces and waits for its bus name. browse, publish and setHostName run avahi's command-line
 * tools against that bus. shared keeps one instance for the whole process.
 */
#include "support/PrivateAvahi.h"

#include "support/Eventually.h"

#include <unistd.h>

#include <cctype>
#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tolly::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";
constexpr const char* kAvahiDaemon = "/usr/sbin/avahi-daemon";
constexpr const char* kAvahiBrowse = "/usr/bin/avahi-browse";
constexpr const char* kAvahiPublish = "/usr/bin/avahi-publish";
constexpr const char* kAvahiSetHostName = "/usr/bin/avahi-set-host-name";
constexpr const char* kGdbus = "/usr/bin/gdbus";
constexpr const char* kUnshare = "/usr/bin/unshare";
constexpr const char* kIp = "/usr/sbin/ip";

void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, ';')) out.push_back(field);
  return out;
}

// avahi-browse -p escapes names: "\032" is a space, as a decimal byte.
std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a backslash followed by three digits is decoded, so "My\032Hub" gives "My Hub". i += 3
    // together with the loop's ++i skips the digits, and any other backslash is kept.
    if (text[i] == '\\' && i + 3 < text.size() && std::isdigit(text[i + 1]) &&
        std::isdigit(text[i + 2]) && std::isdigit(text[i + 3])) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 3)));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> PrivateAvahi::unavailable() {
  // Root is checked first, then each tool in turn, and the first missing one is named.
  if (::geteuid() != 0) return "needs root for a private network namespace";
  for (const char* program : {kDbusDaemon, kAvahiDaemon, kAvahiBrowse, kAvahiPublish,
                              kAvahiSetHostName, kGdbus, kUnshare, kIp}) {
    if (::access(program, X_OK) != 0) return std::string(program) + " is not installed";
  }
  return std::nullopt;
}

PrivateAvahi& PrivateAvahi::shared() {
  // On the first call the statics are built once, in order: a fresh mkdtemp folder, the bus in it,
  // then the environment variable, set only after the bus has its address. Destroying avahi at
  // exit removes the folder.
  static const fs::path scratch = [] {
    std::string pattern = (fs::temp_directory_path() / "tolly-avahi-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return fs::path(pattern);
  }();
  static PrivateAvahi avahi(scratch, "tollytest");
  static const bool named = [] {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", avahi.busAddress().c_str(), 1);
    return true;
  }();
  (void)named;
  return avahi;
}

PrivateAvahi::PrivateAvahi(fs::path scratch, std::string hostName)
    : scratch_(std::move(scratch)), hostName_(std::move(hostName)) {
  const fs::path socket = scratch_ / "system_bus_socket";
  // A system-type bus listens on a socket inside scratch, with a policy that lets any user own and
  // message any name.
  writeFile(scratch_ / "bus.conf",
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>system</type><listen>unix:path=" + socket.string() +
            "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
            "<allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
            "<allow receive_sender=\"*\"/></policy></busconfig>\n");
  // Only the namespace's own interface, IPv4 only, nothing wide-area.
  writeFile(scratch_ / "avahi.conf",
            "[server]\nhost-name=" + hostName_ +
                "\ndomain-name=local\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=tolly0\n"
                "enable-dbus=yes\n[wide-area]\nenable-wide-area=no\n"
                "[publish]\npublish-hinfo=no\npublish-workstation=no\n"
                "[reflector]\nenable-reflector=no\n");
  bus_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      kDbusDaemon, "--config-file=" + (scratch_ / "bus.conf").string(), "--nofork",
      "--print-address"});
  // With --print-address, dbus-daemon prints its address as its first line.
  auto address = bus_->readLine();
  if (!address) throw std::runtime_error("the private system bus did not start: " + bus_->errorOutput());
  busAddress_ = *address;
}

PrivateAvahi::~PrivateAvahi() {
  // The daemon is stopped before the bus it talks on, and errors from removing the folder are
  // ignored.
  stopDaemon();
  if (bus_) bus_->terminate();
  std::error_code ec;
  fs::remove_all(scratch_, ec);
}

std::vector<std::string> PrivateAvahi::environment() const {
  return {"DBUS_SYSTEM_BUS_ADDRESS=" + busAddress_};
}

void PrivateAvahi::startDaemon() {
  if (daemon_) return;
  // set -e stops the script at the first failing step. The tmpfs hides the system /run inside the
  // new mount namespace, and the veth pair exists only inside the new network namespace. exec
  // makes avahi-daemon run in place of the shell.
  const std::string script =
      "set -e\n"
      "mount -t tmpfs tmpfs /run\n"
      "mkdir -p /run/avahi-daemon\n"
      "ip link set lo up\n"
      "ip link add tolly0 type veth peer name tolly1\n"
      "ip link set tolly1 up\n"
      "ip link set tolly0 up\n"
      "ip addr add 192.0.2.1/24 dev tolly0\n"
      "exec " + std::string(kAvahiDaemon) + " -f " + (scratch_ / "avahi.conf").string() +
      " --no-drop-root --no-chroot --no-rlimits\n";
  daemon_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{kUnshare, "--net", "--mount", "--", "/bin/sh", "-c", script},
      environment());
  // gdbus waits up to 20 seconds for org.freedesktop.Avahi on the private bus. The 25-second bound
  // covers gdbus itself not exiting.
  ChildProcess wait({kGdbus, "wait", "--address", busAddress_, "--timeout", "20",
                     "org.freedesktop.Avahi"});
  if (wait.wait(std::chrono::seconds(25)) != 0) {
    throw std::runtime_error("avahi-daemon did not come up: " + daemon_->errorOutput());
  }
}

void PrivateAvahi::stopDaemon() {
  if (!daemon_) return;
  daemon_->terminate();
  daemon_.reset();
}

std::vector<PrivateAvahi::Found> PrivateAvahi::browse(const std::string& type) const {
  // --terminate makes avahi-browse exit after listing what it found, and --parsable prints lines
  // separated by ';'.
  ChildProcess browser({kAvahiBrowse, "--resolve", "--terminate", "--parsable", "--no-db-lookup",
                        type},
                       environment());
  std::vector<Found> found;
  for (const auto& line : browser.readRest(std::chrono::seconds(20))) {
    const auto f = fields(line);
    // Only resolved entries start with "=". Fields 3, 6, 8 and 9 hold the name, host, port and
    // TXT.
    if (f.size() < 10 || f[0] != "=") continue;
    found.push_back({unescape(f[3]), f[6], std::stoi(f[8]), f[9]});
  }
  return found;
}

std::vector<PrivateAvahi::Found> PrivateAvahi::browseUntil(
    const std::string& type, const std::function<bool(const std::vector<Found>&)>& pred,
    int seconds) const {
  // Browses again right away after each miss. The deadline is checked after pred, so at least one
  // browse is made and the error lists what the last one saw.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    auto found = browse(type);
    if (pred(found)) return found;
    if (std::chrono::steady_clock::now() > deadline) {
      std::string seen;
      for (const auto& f : found) seen += " [" + f.name + " " + f.host + " " + std::to_string(f.port) + "]";
      throw std::runtime_error("avahi-browse never saw what was expected; saw:" + seen);
    }
  }
}

std::unique_ptr<ChildProcess> PrivateAvahi::publish(const std::string& name,
                                                    const std::string& type, int port) const {
  // Polls the publisher's stderr every 20 ms, for up to 20 seconds, for "Established".
  auto publisher = std::make_unique<ChildProcess>(
      std::vector<std::string>{kAvahiPublish, "-s", name, type, std::to_string(port)},
      environment());
  // avahi-publish reports on stderr; wait until the service stands.
  if (!pollUntil([&] { return publisher->errorOutput().find("Established") != std::string::npos; },
                 std::chrono::seconds(20), std::chrono::milliseconds(20))) {
    throw std::runtime_error("avahi-publish did not register: " + publisher->errorOutput());
  }
  return publisher;
}

void PrivateAvahi::setHostName(const std::string& name) const {
  ChildProcess rename({kAvahiSetHostName, name}, environment());
  // Any result but 0 from wait throws with the tool's stderr.
  if (rename.wait(std::chrono::seconds(20)) != 0) {
    throw std::runtime_error("avahi-set-host-name failed: " + rename.errorOutput());
  }
}

}  // namespace tolly::test
