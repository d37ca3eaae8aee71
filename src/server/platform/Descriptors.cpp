/*
 * Sets FD_CLOEXEC on a descriptor, keeping its other flags; negative descriptors are ignored.
 */
#include "server/platform/Descriptors.h"

#include <fcntl.h>

namespace tolly {

void setCloseOnExec(int fd) {
  if (fd < 0) return;
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace tolly
