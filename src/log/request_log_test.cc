/*
 * Checks the exact level and text of an outcome line, then that log_request brings the error text
 * into the log unchanged.
 */
#include "log/request_log.h"

#include <gtest/gtest.h>

#include <chrono>

#include "log/log_capture.h"

namespace zelto {
namespace {

using namespace std::chrono_literals;

TEST(DescribeRequest, an_outcome_line_with_the_error_text_and_the_time_taken) {
  EXPECT_EQ(describe_request("down", std::nullopt, 12ms), (LogLine{LogLevel::info, "request down: ok, 12 ms"}));
  EXPECT_EQ(describe_request("up", "wireguard-go не смог создать интерфейс", 3100ms),
            (LogLine{LogLevel::warn, "request up failed after 3.100 s: wireguard-go не смог создать интерфейс"}));
}

TEST(LogRequest, the_error_text_is_logged_as_given) {
  LogCapture capture;
  log_info("prime");
  capture.take();
  log_request("up", "wg setconf: Line unrecognized: `[hidden]'", 5ms);
  // The pattern runs from the level to the line feed, so an error text cut short or followed by
  // more would fail; what stands before the level is not compared.
  const std::string lines = capture.take();
  EXPECT_NE(lines.find(" warn request up failed after 5 ms: wg setconf: Line unrecognized: `[hidden]'\n"),
            std::string::npos)
      << lines;
}

}  // namespace
}  // namespace zelto
