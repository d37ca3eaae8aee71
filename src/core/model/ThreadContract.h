#pragma once

// Checks the thread rules headers state ("Strand only", "On the strand",
// "Main context only"). In debug builds and sanitizer builds a call from the
// wrong thread stops the program at once, naming the rule and the place; in
// release builds the check compiles away and costs nothing.
//
//   void HTTPServer::Core::admit(int fd) {
//     TOLLY_ASSERT_THREAD(strand.running_in_this_thread());

#include <cstdio>
#include <cstdlib>

#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TOLLY_CHECKS_THREADS 1
#else
#define TOLLY_CHECKS_THREADS 0
#endif

namespace tolly {

inline constexpr bool kChecksThreads = TOLLY_CHECKS_THREADS;

[[noreturn]] inline void threadContractBroken(const char* rule, const char* function, const char* file, int line) {
  std::fprintf(stderr, "thread contract broken: %s is false in %s (%s:%d)\n", rule, function, file, line);
  std::abort();
}

}  // namespace tolly

#if TOLLY_CHECKS_THREADS
#define TOLLY_ASSERT_THREAD(rule) \
  ((rule) ? static_cast<void>(0) : ::tolly::threadContractBroken(#rule, __func__, __FILE__, __LINE__))
#else
#define TOLLY_ASSERT_THREAD(rule) static_cast<void>(0)
#endif
