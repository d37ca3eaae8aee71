#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <string>

namespace tolly {

class TollyMacServer;

// The headless face's status task: starts the server, prints the status
// lines in their fixed order, waits up to 5 s for the DNS-SD advertisement,
// then prints a health line every 60 s until cancelled. `ready` runs once,
// right after the last status line.
//
// Returns false (after printing why and stopping the server) when the server
// could not start; true, silently, once the server is stopping (the stop's
// owner says so); otherwise runs until its task is cancelled.
asio::awaitable<bool> runHeadlessStatus(TollyMacServer& server, bool bonjour,
                                        std::function<void(const std::string&)> print,
                                        std::function<void()> ready = {});

}  // namespace tolly
