#include "core/audio/AudioOutput.h"

#include "support/PulseAudioServer.h"
#include "support/ScopedEnvironment.h"

#include <gtest/gtest.h>

namespace tolly {
namespace {

// The process-wide output plays through the user's sound server (here a
// private one, found through PULSE_SERVER as every client finds it) and runs
// its health checks on a thread of its own.
TEST(AudioOutputSharedTest, OneOutputOnTheSessionsSoundServer) {
  if (auto reason = test::PulseAudioServer::unavailableReason()) GTEST_SKIP() << *reason;
  test::PulseAudioServer server;
  test::ScopedEnvironment environment;
  environment.set("PULSE_SERVER", server.serverString());

  AudioOutput& output = AudioOutput::shared();
  EXPECT_EQ(&output, &AudioOutput::shared());
  output.start();
  EXPECT_EQ(output.currentHealth(), OutputHealth::running());
  EXPECT_TRUE(output.currentEngine().isRunning());
  output.stop();
  EXPECT_EQ(output.currentHealth(), OutputHealth::stopped());
}

}  // namespace
}  // namespace tolly
