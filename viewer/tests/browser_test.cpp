// The page in a real headless Chromium against the running closed-loop
// system, every process started by the launcher from the default deployment:
// the page loads with no console error and nothing from outside, the default
// view shows the whole arm and its camera frustum, the joint values no "-0.0", the stream
// delivers samples, the arm drawn after key 1's move differs from the arm
// before it, a still arm is not drawn again until the view turns, the reference frame is hidden in a joint move and drawn where the
// arm controller's servo aims after key 3, and "no data" shows within 1 s of
// the robot stand-in stopping. The screenshots stay in
// <build>/viewer/browser_test/ for a person to look at.
#include "PageSession.h"

#include "LaunchedSystem.h"

#include <hrpUtil/Eigen3d.h>

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <iostream>

namespace
{
using namespace ostra::test;
using viewer_test::PageSession;

// Largest difference [m, and rotation entries] between the reference frame the
// page draws and the arm controller's own reference, its last "log_xyzrpy.dat"
// line (x, y, z [m], roll, pitch, yaw [rad]); infinite when either is missing.
void referenceOffset(LaunchedSystem& sys, PageSession& page, double& position_m, double& rotation)
{
  position_m = rotation = INFINITY;
  const std::vector<double> logged = lastLogLine(sys.logPath("arm", "log_xyzrpy.dat"), 12);
  const nlohmann::json drawn = page.ask("reference");
  if (logged.empty() || !drawn["visible"].get<bool>())
    return;
  const hrp::Matrix33 R = hrp::rotFromRpy(logged[3], logged[4], logged[5]);
  position_m = rotation = 0.0;
  for (int r = 0; r < 3; ++r)
  {
    position_m = std::max(position_m, std::abs(drawn["pose"][4 * r + 3].get<double>() - logged[r]));
    for (int c = 0; c < 3; ++c)
      rotation = std::max(rotation, std::abs(drawn["pose"][4 * r + c].get<double>() - R(r, c)));
  }
}

// The default view shows the whole arm and the camera's frustum, and the
// joint panel shows no "-0.0".
void expectWellShown(PageSession& page, const char* when)
{
  const nlohmann::json shown = page.ask("shown");
  EXPECT_TRUE(shown["outside"].empty()) << when << ": drawn past the view's edge: " << shown["outside"];
  for (const auto& text : shown["joints"])
    EXPECT_NE(text.get<std::string>().rfind("-0.0", 0), 0u) << when << ": joint value " << text;
}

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
  expectWellShown(page, "before key 1");
  const struct
  {
    const char* value;
    const char* unit;
    const char* text;
  } values[] = {{"-1e-9", "rad", "0.0°"},       {"-0.0008", "rad", "0.0°"}, {"-0.0009", "rad", "-0.1°"},
                {"0.0349066", "rad", "2.0°"}, {"-4e-5", "m", "0.0 mm"},    {"0.1234", "m", "123.4 mm"}};
  for (const auto& v : values)
    EXPECT_EQ(page.ask("jointText", std::string(v.value) + " " + v.unit).get<std::string>(), v.text) << v.value;

  ASSERT_EQ(moveByKey(sys, "1", kInitialPose, 60.0), "") << "key 1's move";
  page.ask("shot", "after");
  expectWellShown(page, "after key 1");
  const nlohmann::json diff = page.ask("diff", "before after");
  EXPECT_GT(diff["changed"].get<double>(), 0.02) << "the arm drawn did not change in " << diff["region"];
  EXPECT_FALSE(page.ask("reference")["visible"].get<bool>()) << "a joint move has no reference";

  // The arm at rest is not drawn again each animation frame, though its
  // samples keep coming; turning the view with the mouse draws it again.
  nlohmann::json still;
  pollUntil(
      [&] {
        still = page.ask("fps", "1");
        return still["rendered"].get<double>() == 0.0;
      },
      10.0);
  EXPECT_EQ(still["rendered"].get<double>(), 0.0) << "frames drawn a second with nothing changed";
  EXPECT_GT(still["streamed"].get<double>(), 10.0) << "stream frames a second meanwhile";
  EXPECT_GT(page.ask("fps", "1 orbit")["rendered"].get<double>(), 10.0)
      << "frames drawn a second while the view turns";

  // Key 3 servos the marker to 103.5 mm: the page draws the reference the arm
  // controller aims at (the servo's own, as it logs it), within the log's digits.
  ASSERT_TRUE(sys.key("3"));
  RobotModel model;
  ASSERT_TRUE(pollUntil(
      [&] {
        double dp, da;
        markerError(model, sys.measured(), kReferenceZ[1], dp, da);
        return dp < 0.002 && da < 0.02;
      },
      60.0))
      << "key 3's servo";
  double position_m = INFINITY, rotation = INFINITY;
  pollUntil(
      [&] {
        referenceOffset(sys, page, position_m, rotation);
        return position_m < 2e-4 && rotation < 1e-3;
      },
      10.0);
  EXPECT_LT(position_m, 2e-4) << "reference drawn against the arm's [m]";
  EXPECT_LT(rotation, 1e-3) << "reference drawn against the arm's (rotation)";
  std::cout << "reference drawn within " << position_m * 1000 << " mm and " << rotation
            << " (rotation entries) of the arm controller's" << std::endl;
  page.ask("shot", "reference");
  expectWellShown(page, "after key 3");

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
  std::cout << "screenshots: " << shots << "/{before,after,reference,no-data}.png" << std::endl;
}
}  // namespace
