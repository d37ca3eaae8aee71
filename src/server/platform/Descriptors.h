#pragma once

namespace tolly {

// Marks a descriptor close-on-exec, so child processes (the relay, the
// notifier) never inherit the hub's sockets, locks or files.
void setCloseOnExec(int fd);

}  // namespace tolly
