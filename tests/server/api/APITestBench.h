#pragma once

// The phone API's parts on a test's loop and manual clock: a real store in a
// temporary folder, a scripted secret store behind the real guard, pairing,
// camera editing and the router, with the live state (snapshots, relay, LAN
// address, health) set by the test. call() sends one request through the
// preflight and, if it lets it pass, the handler, as the HTTP server would.

#include "server/api/APIRouter.h"
#include "server/api/CameraEditor.h"
#include "server/pairing/PairingEndpoints.h"
#include "server/pairing/PairingManager.h"
#include "server/storage/GuardedSecretStore.h"
#include "server/storage/Store.h"
#include "support/AsyncTestContext.h"
#include "support/RunUntil.h"
#include "support/ScriptedSecretStore.h"
#include "support/TempFolder.h"

#include <asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>

namespace tolly::test {

struct Reply {
  int status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  nlohmann::json json() const { return body.empty() ? nlohmann::json() : nlohmann::json::parse(body); }
  std::string error() const { return json().value("error", ""); }
};

class APITestBench {
public:
  WallClock wallClock() {
    return [this] { return wall; };
  }

  Reply call(const std::string& method, const std::string& target, const std::string& body = "",
             const std::optional<std::string>& token = std::nullopt,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    HTTPRequest request;
    request.head.method = method;
    const auto question = target.find('?');
    request.head.path = target.substr(0, question);
    if (question != std::string::npos) {
      const std::string query = target.substr(question + 1);
      const auto equals = query.find('=');
      request.head.query[query.substr(0, equals)] = equals == std::string::npos ? "" : query.substr(equals + 1);
    }
    if (token) headers.emplace_back("authorization", "Bearer " + *token);
    request.head.headers = std::move(headers);
    request.head.contentLength = static_cast<std::int64_t>(body.size());
    request.body = body;
    request.peer = peer;
    if (auto early = router.preflight(request.head, peer)) return {early->status, early->body, early->headers};
    auto answer = asio::co_spawn(t.context, router.handle(std::move(request)), asio::use_future);
    EXPECT_TRUE(runUntil(t.context, [&] {
      return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    })) << method << " " << target << " did not finish";
    const HTTPResponse response = answer.get();
    return {response.status, response.body, response.headers};
  }

  // Pairs a phone and returns its token.
  std::string pair(const std::string& name = "Ann's phone") {
    EXPECT_EQ(call("POST", "/v1/pair/start").status, 200);
    const auto code = pairing.current();
    EXPECT_TRUE(code);
    const Reply reply = call("POST", "/v1/pair/confirm",
                             nlohmann::json{{"code", code ? code->code : ""}, {"deviceName", name}}.dump());
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json().value("token", "");
  }

  // Writes through the guard, as the server would.
  bool setPassword(std::optional<std::string> password, UUID id) {
    auto done = asio::co_spawn(t.context, secrets->setPassword(std::move(password), id), asio::use_future);
    EXPECT_TRUE(runUntil(t.context, [&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    return done.get().saved;
  }

  // Makes the next write of `file` in the data folder fail.
  void breakFile(const std::string& file) {
    std::filesystem::remove(tmp.path() / file);
    std::filesystem::create_directory(tmp.path() / file);
  }

  TempFolder tmp;
  AsyncTestContext t;
  WallTime wall = std::chrono::sys_days(std::chrono::December / 12 / 2026) + std::chrono::hours(18);
  std::shared_ptr<ScriptedSecretStore> base = std::make_shared<ScriptedSecretStore>();
  std::unique_ptr<GuardedSecretStore> secrets = std::make_unique<GuardedSecretStore>(base, t.clock, 3.0);
  std::unique_ptr<Store> store = std::make_unique<Store>(tmp.path(), wallClock());
  std::string peer = "192.168.1.20";
  int codes = 0;
  PairingManager pairing{t.clock, 120, 5, 10, [this] { return "00004" + std::to_string(2 + codes++ % 8); }};
  PairingEndpoints endpoints{{pairing, *store, t.clock, wallClock(), t.context.get_executor(), "Tolly Mac on den"}};
  CameraEditor editor{*store, *secrets, t.context.get_executor()};

  std::vector<WatcherSnapshot> snapshots;
  RelayStatus relay;
  std::optional<std::string> lanIP;
  std::vector<UUID> seen;
  HealthDTO health = [] {
    HealthDTO h;
    h.status = "noCameras";
    return h;
  }();

  APIRouter router{APIRouter::Setup{
      *store, *secrets, endpoints, editor, t.clock, wallClock(), t.context.get_executor(),
      [this]() -> asio::awaitable<std::vector<WatcherSnapshot>> { co_return snapshots; },
      [this]() -> asio::awaitable<HealthDTO> { co_return health; },
      [this](DeviceRecord device) -> asio::awaitable<void> {
        seen.push_back(device.id);
        co_return;
      },
      [this] { return relay; }, [this] { return lanIP; }, 8096}};
};

}  // namespace tolly::test
