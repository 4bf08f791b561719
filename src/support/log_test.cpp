/*
 * Tests the logging front end with a capturing sink: the level check runs before any argument is
 * formatted, logging is off until a sink is installed, and each record keeps its target.
 */
#include "support/log.hpp"

#include <gtest/gtest.h>

#include "support/debug_form.hpp"
#include "support/testing/log_capture.hpp"

namespace viduvorori {

namespace {
// Counts how often Counted was formatted, to show that records below the threshold never format
// their arguments.
int g_formatted = 0;
struct Counted {};
// Debug form of Counted; each call is one formatting.
void append_debug(std::string& out, const Counted&) {
  ++g_formatted;
  out += "Counted";
}

TEST(Logging, BelowTheThresholdNothingIsFormatted) {
  testing::LogCapture capture(LevelFilter::Info);
  g_formatted = 0;
  log_debug("{}", dbg(Counted{}));
  log_trace("{}", dbg(Counted{}));
  EXPECT_EQ(g_formatted, 0);
  log_info("{}", dbg(Counted{}));
  EXPECT_EQ(g_formatted, 1);
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"Counted"});
}

TEST(Logging, OffUntilASinkIsInstalled) {
  // Clears any sink left by another test, so nothing at all is enabled.
  install_logger(nullptr, LevelFilter::Off);
  EXPECT_FALSE(log_enabled(Level::Error));
  // Installing a sink at Debug enables Debug and every level above it, but still not Trace.
  testing::LogCapture capture(LevelFilter::Debug);
  EXPECT_TRUE(log_enabled(Level::Debug));
  EXPECT_FALSE(log_enabled(Level::Trace));
}

TEST(Logging, TargetsTravelWithTheRecord) {
  testing::LogCapture capture;
  log_warn("a {}", 1);
  log(Level::Info, kGdtTarget, "b");
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  // log_warn carries the default target "viduvorori"; log with kGdtTarget carries
  // "viduvorori::gdt".
  EXPECT_EQ(records[0], (testing::CapturedRecord{Level::Warn, "viduvorori", "a 1"}));
  EXPECT_EQ(records[1], (testing::CapturedRecord{Level::Info, "viduvorori::gdt", "b"}));
}

}  // namespace
}  // namespace viduvorori
