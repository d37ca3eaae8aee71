#pragma once

namespace tolly {

// glibc malloc settings for a long-running hub; called once at start, before
// any thread exists. Elsewhere (another C library) they do nothing.
namespace mallocTuning {

// Fewer arenas and fixed thresholds; see the definition for why.
void applyAtStart();

// Hands the free pages of start-up (the model file, its parsing) back to
// the system once the server is built.
void releaseStartupMemory();

}  // namespace mallocTuning
}  // namespace tolly
