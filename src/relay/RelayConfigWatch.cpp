/*
 * Turns edits of the configuration file and SIGHUP into single delayed calls of onChange_: both
 * the monitor callback and the signal handler only call poke(), which restarts a 200 ms timer, and
 * only that timer calls onChange_. The destructor removes the monitor and both sources, so none of
 * them fires on a destroyed object.
 */
#include "relay/RelayConfigWatch.h"

#include <glib-unix.h>

#include <csignal>

namespace tolly::relay {

RelayConfigWatch::RelayConfigWatch(const std::string& path, std::function<void()> onChange)
    : onChange_(std::move(onChange)) {
  GFile* file = g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  // GIO watches the file's folder through inotify and reports a rename onto
  // the file's name as an event on the file.
  monitor_ = g_file_monitor_file(file, G_FILE_MONITOR_WATCH_MOVES, nullptr, &error);
  g_object_unref(file);
  // A failed monitor is not fatal: its reason is kept for problem(), and the SIGHUP handler below
  // is installed either way.
  if (!monitor_) {
    problem_ = error->message;
    g_error_free(error);
  } else {
    g_signal_connect(monitor_, "changed",
                     G_CALLBACK(+[](GFileMonitor*, GFile*, GFile*, GFileMonitorEvent event, gpointer self) {
                       // Deletion and attribute changes alone start no reload; any other event
                       // pokes.
                       if (event != G_FILE_MONITOR_EVENT_DELETED && event != G_FILE_MONITOR_EVENT_ATTRIBUTE_CHANGED) {
                         static_cast<RelayConfigWatch*>(self)->poke();
                       }
                     }),
                     this);
  }
  hangup_ = g_unix_signal_add(SIGHUP,
                              [](gpointer self) -> gboolean {
                                static_cast<RelayConfigWatch*>(self)->poke();
                                return G_SOURCE_CONTINUE;
                              },
                              this);
}

RelayConfigWatch::~RelayConfigWatch() {
  if (monitor_) {
    g_file_monitor_cancel(monitor_);
    g_object_unref(monitor_);
  }
  if (hangup_) g_source_remove(hangup_);
  if (settle_) g_source_remove(settle_);
}

void RelayConfigWatch::poke() {
  if (settle_) g_source_remove(settle_);
  // Each poke restarts the timer: events at 0, 50 and 100 ms give one call, at 300 ms.
  settle_ = g_timeout_add(200,
                          [](gpointer data) -> gboolean {
                            auto* self = static_cast<RelayConfigWatch*>(data);
                            // Cleared before the call, so the destructor does not remove this
                            // finished source, and a poke made inside onChange_ starts a fresh
                            // timer.
                            self->settle_ = 0;
                            self->onChange_();
                            return G_SOURCE_REMOVE;
                          },
                          this);
}

}  // namespace tolly::relay
