#pragma once

#include <cstdio>
#include <string>

namespace tolly::relay {

// One event line on standard output, flushed at once: the hub reads the
// relay's output line by line while it runs. Any thread (stdio locks).
inline void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// A line about something the relay could not do, marked "ERR " so the hub
// tells it from the rest and shows it.
inline void sayError(const std::string& line) { say("ERR " + line); }

}  // namespace tolly::relay
