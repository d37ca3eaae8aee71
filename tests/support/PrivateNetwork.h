#pragma once

// A network namespace of the test's own, as a home network looks from the
// hub's computer: loopback up and one LAN-style address on one end of a
// virtual pair (both ends inside, so no packet can leave). It is made with
// `ip netns add` under a name unique to the test process and deleted by the
// destructor. run() does work on a thread that has entered it: the sockets
// that work opens and the processes it starts (ChildProcess forks from the
// calling thread) live in the namespace. Needs root.
//
//   if (auto why = PrivateNetwork::unavailableReason()) GTEST_SKIP() << *why;
//   PrivateNetwork lan;
//   lan.run([&] { ... lan.address() ... });

#include <functional>
#include <optional>
#include <string>

namespace tolly::test {

class PrivateNetwork {
public:
  // Why no namespace can be made here (not root, no iproute2, no rights),
  // or nullopt when one can. Tries once per process.
  static std::optional<std::string> unavailableReason();

  // Throws std::runtime_error, with what `ip` said, when the namespace
  // cannot be made.
  PrivateNetwork();
  ~PrivateNetwork();
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;

  // The LAN-style address (192.168.77.2, on a /24).
  const std::string& address() const { return address_; }

  // Runs `work` on a new thread inside the namespace and returns when it
  // does; an exception it throws is thrown again here. Children the work
  // starts must end before it returns: they die with that thread
  // (PR_SET_PDEATHSIG).
  void run(const std::function<void()>& work) const;

private:
  std::string name_;
  std::string address_ = "192.168.77.2";
};

}  // namespace tolly::test
