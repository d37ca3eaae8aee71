#include "core/diagnostics/Log.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

namespace tolly {
namespace {

// The journal and standard error get one line per entry, whatever a camera's
// name or answer put into it.
TEST(LogTest, ControlCharactersReachNoSinkUnescaped) {
  test::LogCapture log;
  Logger("com.quarnel.tollymac", "server").info("camera Nursery\nforged\r\x1b[2J entry");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].message, "camera Nursery\\nforged\\r\\x1b[2J entry");
}

}  // namespace
}  // namespace tolly
