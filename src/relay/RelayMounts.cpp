/*
 * Keeps the list of live upstreams, one per served path, in step with the RTSP server's mount
 * points. apply() compares each new path with the existing upstreams under the lock, then, outside
 * it, unmounts and stops those no longer wanted and mounts and starts the new ones. Readers are
 * tagged with their path by noteReader(), so closeReaders() can find them through the server's
 * client filter; an upstream asks for this through the callback it is given.
 */
#include "relay/RelayMounts.h"

#include "relay/RelayReaderClose.h"
#include "relay/RelayReaderFactory.h"
#include "relay/RelaySay.h"

#include <algorithm>

namespace tolly::relay {
namespace {

constexpr const char* kPathTag = "tolly-path";

struct ReaderSearch {
  std::string path;
  // Each holds a reference taken in the filter, so clients stay alive until closed outside the
  // filter callback.
  std::vector<GstRTSPClient*> found;  // References.
};

GstRTSPFilterResult findReaders(GstRTSPServer*, GstRTSPClient* client, gpointer data) {
  auto* search = static_cast<ReaderSearch*>(data);
  const auto* path = static_cast<const char*>(g_object_get_data(G_OBJECT(client), kPathTag));
  // Untagged clients, which have not been given a path, are never matched.
  if (path && search->path == path) search->found.push_back(GST_RTSP_CLIENT(g_object_ref(client)));
  return GST_RTSP_FILTER_KEEP;
}

}  // namespace

RelayMounts::RelayMounts(GstRTSPServer* server) : server_(GST_RTSP_SERVER(g_object_ref(server))) {}

RelayMounts::~RelayMounts() { g_object_unref(server_); }

void RelayMounts::apply(const std::vector<RelayFile::Path>& paths, int silenceLimitSeconds,
                        const std::vector<RelayFile::LeftOut>& leftOut) {
  std::vector<std::shared_ptr<RelayUpstream>> next;
  std::vector<std::shared_ptr<RelayUpstream>> gone;
  std::vector<std::shared_ptr<RelayUpstream>> added;
  {
    std::lock_guard lock(mutex_);
    for (const auto& path : paths) {
      // Whole-path equality: a path whose source or on-demand settings changed gets a new
      // upstream, and its old one lands in `gone`.
      const auto same = std::find_if(upstreams_.begin(), upstreams_.end(),
                                     [&](const auto& u) { return u->path() == path; });
      if (same != upstreams_.end()) {
        next.push_back(*same);
        continue;
      }
      // The callback captures this, so RelayMounts must outlive every upstream it creates.
      auto upstream = std::make_shared<RelayUpstream>(path, silenceLimitSeconds,
                                                      [this](const std::string& name) { closeReaders(name); });
      next.push_back(upstream);
      added.push_back(upstream);
    }
    for (const auto& old : upstreams_) {
      if (std::find(next.begin(), next.end(), old) == next.end()) gone.push_back(old);
    }
    // Only entries with a path are kept; refused users carry an empty path and are not listed.
    upstreams_ = next;
    leftOut_.clear();
    for (const auto& entry : leftOut) {
      if (!entry.path.empty()) leftOut_.push_back(entry);
    }
  }
  // Done after the lock is released, since closeReaders and the upstream calls need not hold it.
  GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server_);
  for (const auto& old : gone) {
    // Unmounted first, so a reader arriving now gets 404 or the new path.
    gst_rtsp_mount_points_remove_factory(mounts, ("/" + old->path().name).c_str());
    old->stop();
    closeReaders(old->path().name);
  }
  // Runs after the removals, so a changed path "cam1" is unmounted from "/cam1" and then mounted
  // there again with its new upstream.
  for (const auto& upstream : added) {
    gst_rtsp_mount_points_add_factory(mounts, ("/" + upstream->path().name).c_str(),
                                      newRelayReaderFactory(upstream));
    upstream->start();
  }
  g_object_unref(mounts);
}

void RelayMounts::stop() {
  std::vector<std::shared_ptr<RelayUpstream>> all;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock and stopped outside it, so stop() never runs while the mutex is held.
    all = upstreams_;
  }
  for (const auto& upstream : all) upstream->stop();
}

std::shared_ptr<RelayUpstream> RelayMounts::upstream(const std::string& name) const {
  std::lock_guard lock(mutex_);
  for (const auto& upstream : upstreams_) {
    if (upstream->path().name == name) return upstream;
  }
  return nullptr;
}

std::vector<RelayMounts::PathState> RelayMounts::states() const {
  std::lock_guard lock(mutex_);
  std::vector<PathState> all;
  for (const auto& upstream : upstreams_) {
    // A ready path reports no failure even if its upstream holds an old one.
    const bool ready = upstream->ready();
    all.push_back({upstream->path().name, ready, ready ? std::nullopt : upstream->failure()});
  }
  for (const auto& entry : leftOut_) {
    all.push_back({entry.path, false, RelayUpstream::Failure{"config", entry.reason}});
  }
  return all;
}

void RelayMounts::closeReaders(const std::string& path) {
  ReaderSearch search{path, {}};
  gst_rtsp_server_client_filter(server_, findReaders, &search);
  for (GstRTSPClient* client : search.found) {
    closeReader(client);
    g_object_unref(client);
  }
  // Nothing is logged when the path had no readers.
  if (!search.found.empty()) {
    say("[path " + path + "] dropped " + std::to_string(search.found.size()) + " reader(s)");
  }
}

void RelayMounts::noteReader(GstRTSPClient* client, const std::string& path) {
  // The client owns the copy and frees it when it is finalized.
  g_object_set_data_full(G_OBJECT(client), kPathTag, g_strdup(path.c_str()), g_free);
}

}  // namespace tolly::relay
