/*
 * Answers browser offers for a camera path. It checks the phone and the session limits, waits for
 * the path's camera connection, shares one WebRtcFeed per path among the path's sessions, and
 * opens a WhepSession that is kept in sessions_ under a random id. Every way a session ends (the
 * browser's delete, the session's own callback, a stopped feed, a removed phone or camera, the
 * connect timeout) goes through end(), which takes the session out under mutex_ and destroys it on
 * the main context. Offers still being answered are counted in opening_ and openingFor_, so the
 * limits hold while the lock is released for the slow waits.
 */
#include "relay/WhepEndpoint.h"

#include "relay/RelaySay.h"

#include <glib.h>

#include <algorithm>
#include <utility>

namespace tolly::relay {
namespace {

// How long an offer waits for a camera that is being connected.
constexpr int kCameraWaitSeconds = 10;

// Builds {"error":"..."} with no Location, escaping only quotes and backslashes: the message say
// "hi" becomes {"error":"say \"hi\""}.
WhepEndpoint::Reply refusal(int status, const std::string& message) {
  std::string body = "{\"error\":\"";
  for (const char c : message) {
    if (c == '"' || c == '\\') body += '\\';
    body += c;
  }
  return {status, body + "\"}", {}};
}

// Destroys `session` on the main context: a session may end on one of its
// own threads, which cannot stop its pipeline.
void destroyOnMainContext(std::unique_ptr<WhepSession> session) {
  if (!session) return;
  // With a null context this targets the default main context. GLib runs the callback at once when
  // that context is free to take on this thread, and queues it otherwise. The callback owns the
  // released session from then on.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        delete static_cast<WhepSession*>(data);
        return G_SOURCE_REMOVE;
      },
      session.release(), nullptr);
}

}  // namespace

WhepEndpoint::WhepEndpoint(const RelayMounts& mounts, WhepSession::Network network)
    : mounts_(mounts), network_(std::move(network)) {}

WhepEndpoint::~WhepEndpoint() { stop(); }

// feedMutex_ makes feed creation one at a time, so two offers racing for one path build a single
// feed. mutex_ is held only around the map, not around the slow WebRtcFeed::start.
std::shared_ptr<WebRtcFeed> WhepEndpoint::feedFor(const std::shared_ptr<RelayUpstream>& upstream, std::string& why) {
  std::lock_guard made(feedMutex_);
  const std::string& path = upstream->path().name;
  {
    std::lock_guard lock(mutex_);
    // A stopped feed, or one built for an upstream the path no longer has, is replaced rather than
    // reused. feeds_ holds only weak pointers.
    if (auto feed = feeds_[path].lock(); feed && feed->upstream() == upstream && !feed->stopped()) return feed;
  }
  auto feed = WebRtcFeed::start(upstream, [this, path](const std::string& stopped) { feedStopped(path, stopped); }, why);
  std::lock_guard lock(mutex_);
  if (feed) feeds_[path] = feed;
  return feed;
}

WhepEndpoint::Reply WhepEndpoint::post(const std::string& path, const std::string& device, bool video,
                                       const std::string& offerText) {
  const auto upstream = mounts_.upstream(path);
  if (!upstream) return refusal(404, "No such camera");
  const auto parsed = WhepOffer::parse(offerText);
  if (const auto* refused = std::get_if<WhepOffer::Refusal>(&parsed)) return refusal(refused->status, refused->message);
  const WhepOffer& offer = std::get<WhepOffer>(parsed);
  {
    std::lock_guard lock(mutex_);
    // The hub has checked the phone's token; a phone it paired moments ago
    // may not be in the relay's file yet: a refusal worth trying again.
    if (std::find(phones_.begin(), phones_.end(), device) == phones_.end()) {
      return refusal(503, "The relay does not know this phone yet");
    }
    // Offers still being answered count as well as open sessions: one opening offer and two open
    // sessions give mine = 3.
    std::size_t mine = openingFor_[device];
    for (const auto& [id, entry] : sessions_) mine += entry.device == device ? 1 : 0;
    if (mine >= kMostSessionsPerDevice) {
      return refusal(503, "Too many live sessions on this phone (at most " + std::to_string(kMostSessionsPerDevice) +
                              "): close one first");
    }
    if (sessions_.size() + opening_ >= kMostSessions) {
      return refusal(503, "Too many live sessions (at most " + std::to_string(kMostSessions) + ")");
    }
    // These reservations must be undone on every exit below, either by release() or by the block
    // under the second lock.
    ++opening_;
    ++openingFor_[device];
  }
  const auto release = [this, &device] {
    std::lock_guard lock(mutex_);
    --opening_;
    if (--openingFor_[device] == 0) openingFor_.erase(device);
  };
  if (!upstream->waitReady(kCameraWaitSeconds)) {
    release();
    return refusal(503, "Camera is not streaming");
  }
  std::string why;
  auto feed = feedFor(upstream, why);
  if (!feed) {
    release();
    // 409 is used only for a camera without sound, which a retry cannot change. Every other reason
    // is a 503 worth retrying.
    return refusal(why == "This camera sends no sound" ? 409 : 503, why);
  }
  gchar* uuid = g_uuid_string_random();
  const std::string id = uuid;
  g_free(uuid);
  auto opened = WhepSession::open(feed, offer, offerText, video, network_,
                                  [this, id] { end(id, "the browser went away"); });
  if (const auto* refused = std::get_if<WhepOffer::Refusal>(&opened)) {
    release();
    return refusal(refused->status, refused->message);
  }
  auto& [session, answer] = std::get<WhepSession::Opened>(opened);
  const bool sendsVideo = session->sendsVideo();
  {
    std::lock_guard lock(mutex_);
    // The reservation becomes a session under the same lock, so the counts never dip in between.
    --opening_;
    if (--openingFor_[device] == 0) openingFor_.erase(device);
    // The phone or the path may have been removed while the offer was answered.
    const bool stillPaired = std::find(phones_.begin(), phones_.end(), device) != phones_.end();
    // A path rebuilt with a new upstream counts as removed, because the pointers differ.
    if (!stillPaired || mounts_.upstream(path) != upstream) {
      destroyOnMainContext(std::move(session));
      return refusal(404, "No such camera");
    }
    // The sound may have stopped while the offer was answered: its sessions
    // were ended without this one.
    if (feed->stopped()) {
      destroyOnMainContext(std::move(session));
      return refusal(503, feed->stopReason());
    }
    sessions_[id] = Entry{path, device, upstream, feed.get(), std::move(session)};
  }
  // Drops post()'s own reference to the feed before the timer and the reply.
  feed.reset();
  say("[path " + path + "] browser session " + id.substr(0, 8) + " opened (" + (sendsVideo ? "sound and picture" : "sound") +
      ")");
  // A browser that never connects does not keep its place.
  struct Check {
    WhepEndpoint* endpoint;
    std::string id;
  };
  // If the session is already gone when the timer fires, connected stays true and nothing is
  // ended.
  g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, kConnectSeconds,
      [](gpointer data) -> gboolean {
        const auto* check = static_cast<Check*>(data);
        bool connected = true;
        {
          std::lock_guard lock(check->endpoint->mutex_);
          const auto at = check->endpoint->sessions_.find(check->id);
          if (at != check->endpoint->sessions_.end()) connected = at->second.session->connected();
        }
        if (!connected) check->endpoint->end(check->id, "the browser never connected");
        return G_SOURCE_REMOVE;
      },
      new Check{this, id}, [](gpointer data) { delete static_cast<Check*>(data); });
  // The Location carries the path and the id that remove() later receives back.
  return {201, std::move(answer), kPrefix + path + "/" + id};
}

// Path and device must both match, so a phone can end only its own sessions. end() looks the id up
// again, so a session ended in the meantime just returns.
WhepEndpoint::Reply WhepEndpoint::remove(const std::string& path, const std::string& id, const std::string& device) {
  {
    std::lock_guard lock(mutex_);
    const auto at = sessions_.find(id);
    if (at == sessions_.end() || at->second.path != path || at->second.device != device) {
      return refusal(404, "No such session");
    }
  }
  end(id, "ended by the browser");
  return {204, {}, {}};
}

// Ending an id twice is harmless: the second call finds nothing. The session is destroyed outside
// the lock.
void WhepEndpoint::end(const std::string& id, const std::string& why) {
  std::unique_ptr<WhepSession> session;
  std::string path;
  {
    std::lock_guard lock(mutex_);
    const auto at = sessions_.find(id);
    if (at == sessions_.end()) return;
    session = std::move(at->second.session);
    path = at->second.path;
    sessions_.erase(at);
  }
  say("[path " + path + "] browser session " + id.substr(0, 8) + " closed: " + why);
  destroyOnMainContext(std::move(session));
}

// Sessions are picked by their feed's stopped flag, not by path alone, so sessions already on a
// newer feed for the same path keep running.
void WhepEndpoint::feedStopped(const std::string& path, const std::string& why) {
  std::vector<std::string> gone;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, entry] : sessions_) {
      if (entry.path == path && entry.feed->stopped()) gone.push_back(id);
    }
  }
  for (const auto& id : gone) end(id, why);
}

// Rebuilds the phone list, leaving out loopback-only users, then ends every session whose phone is
// gone or whose path now has another upstream. The ending happens after the lock is released.
void WhepEndpoint::keepOnly(const std::vector<RelayFile::User>& users) {
  std::vector<std::pair<std::string, std::string>> gone;
  {
    std::lock_guard lock(mutex_);
    phones_.clear();
    for (const auto& user : users) {
      if (!user.loopbackOnly) phones_.push_back(user.name);
    }
    for (const auto& [id, entry] : sessions_) {
      if (std::find(phones_.begin(), phones_.end(), entry.device) == phones_.end()) {
        gone.emplace_back(id, "its phone was removed");
      } else if (mounts_.upstream(entry.path) != entry.upstream) {
        gone.emplace_back(id, "its camera was removed or changed");
      }
    }
  }
  for (const auto& [id, why] : gone) end(id, why);
}

// Unlike end(), this destroys the sessions right here on the calling thread, after swapping them
// out under the lock.
void WhepEndpoint::stop() {
  std::map<std::string, Entry> all;
  {
    std::lock_guard lock(mutex_);
    all.swap(sessions_);
  }
  all.clear();
}

std::map<std::string, int> WhepEndpoint::sessionsPerPath() const {
  std::lock_guard lock(mutex_);
  std::map<std::string, int> count;
  for (const auto& [id, entry] : sessions_) ++count[entry.path];
  return count;
}

}  // namespace tolly::relay
