#include "app/HeadlessStatus.h"

#include "app/StatusLines.h"
#include "core/model/Cancelled.h"
#include "server/TollyMacServer.h"
#include "server/pairing/PairingManager.h"

#include <optional>

namespace tolly {

asio::awaitable<bool> runHeadlessStatus(TollyMacServer& server, bool bonjour,
                                        std::function<void(const std::string&)> print,
                                        std::function<void()> ready) {
  // Whoever opens a window (a phone asking to pair), the person at the
  // computer must see its code; a closing window prints nothing. Set before
  // the listener starts: a phone may ask the moment it can.
  server.pairing().setOnChange([&server, print] {
    if (auto current = server.pairing().current()) print("Pairing code: " + current->code);
  });
  std::uint16_t port = 0;
  std::optional<std::string> failure;
  try {
    port = co_await server.start();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // A stop asked for meanwhile (a signal) is not a failed start, and the
  // status lines would tell of a hub that is going away.
  if (server.isStopping()) co_return true;
  if (failure) {
    print("Tolly Mac could not start: " + *failure);
    co_await server.stop();  // A failed start stops what it started.
    co_return false;
  }
  print(statusLines::listening(port));
  print("Data: " + server.dataDirectory().string());
  print("Push: " + server.pushStatus());
  for (const auto& line : server.alertChannelStatus()) print(line);
  print("Secrets: " + server.secretsName());
  print("Camera engine: TollyCore");
  // Never pretend to listen: say so when there is nothing to listen with.
  if (auto problem = server.soundModelProblem()) print("Sound analysis unavailable: " + *problem);
  // The history is never needed to hear or alert: a line only when it is off.
  if (auto problem = server.historyProblem()) print(*problem);
  print(statusLines::relay(server.relayStatus()));

  TollyClock& clock = server.clock();
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (server.bonjourAdvertised() || !bonjour) break;
    co_await clock.sleep(0.1);
  }
  if (server.isStopping()) co_return true;
  if (bonjour) print(statusLines::bonjour(server.bonjourAdvertised()));
  if (ready) ready();

  for (;;) {
    co_await clock.sleep(60);
    auto health = co_await server.health();
    if (server.isStopping()) co_return true;
    print(statusLines::health(health));
  }
}

}  // namespace tolly
