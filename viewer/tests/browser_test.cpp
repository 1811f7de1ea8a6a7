// The page in a real headless Chromium against the running closed-loop
// system, every process started by the launcher from the default deployment:
// the page loads with no console error and nothing from outside, the stream
// delivers samples, the arm drawn after key 1's move differs from the arm
// before it, and "no data" shows within 1 s of the robot stand-in stopping.
// The screenshots stay in <build>/viewer/browser_test/ for a person to look at.
#include "PageSession.h"

#include "LaunchedSystem.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <iostream>

namespace
{
using namespace ostra::test;
using viewer_test::PageSession;

TEST(ViewerInChromium, ShowsTheRunningArmAndWhenItsDataStops)
{
  const std::string shots = std::filesystem::current_path().string() + "/browser_test";
  std::filesystem::remove_all(shots);
  LaunchedSystem sys;
  ASSERT_TRUE(sys.waitForPrompt(1, 120.0)) << sys.launcher().describe();
  EXPECT_NE(sys.launcher().output().find("3D view of the arm: " + sys.viewerUrl()), std::string::npos);

  PageSession page(sys.viewerUrl(), shots);
  const nlohmann::json opened = page.ask("open");
  EXPECT_GT(opened["stats"]["frames"].get<int>(), 10) << "the stream delivers samples";
  EXPECT_TRUE(opened["foreign"].empty()) << "the page loads only from the viewer: " << opened["foreign"];
  page.ask("shot", "before");

  ASSERT_TRUE(sys.key("1"));
  ASSERT_TRUE(pollUntil([&] { return atInitialPose(sys.measured(), 1e-3); }, 60.0)) << "key 1's move";
  page.ask("shot", "after");
  const nlohmann::json diff = page.ask("diff", "before after");
  EXPECT_GT(diff["changed"].get<double>(), 0.02) << "the arm drawn did not change in " << diff["region"];

  // Stopped, not ended: nothing tells the viewer, only the samples cease.
  const pid_t robot = sys.pid("robot");
  ASSERT_GT(robot, 0);
  ASSERT_EQ(kill(robot, SIGSTOP), 0);
  nlohmann::json nodata;
  try
  {
    nodata = page.ask("nodata");
  }
  catch (const std::exception& e)
  {
    ADD_FAILURE() << e.what();
  }
  page.ask("shot", "no-data");
  kill(robot, SIGCONT);
  ASSERT_TRUE(nodata.is_object());
  EXPECT_LT(nodata["ms"].get<int>(), 1000) << "\"no data\" after the robot stopped";
  EXPECT_EQ(nodata["text"].get<std::string>().rfind("no data", 0), 0u) << nodata["text"];
  page.ask("live");

  const nlohmann::json errors = page.ask("errors");
  EXPECT_TRUE(errors.empty()) << errors;
  std::cout << "screenshots: " << shots << "/{before,after,no-data}.png" << std::endl;
}
}  // namespace
