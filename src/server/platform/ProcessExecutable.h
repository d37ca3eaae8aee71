#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

namespace tolly {

// The executable a running process was started from, as the kernel names it
// (/proc/PID/exe), " (deleted)" included when the file is gone; none when
// there is no such process or it may not be inspected. Any thread.
std::optional<std::string> processExecutable(pid_t pid);

}  // namespace tolly
