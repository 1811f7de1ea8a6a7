// The newest-sample store between the in-port listeners and the viewer's cycle.
#include "LatestSamples.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

namespace
{
using viewer::LatestSamples;

TEST(LatestSamples, KeepsTheNewestUsableSampleOfEachInputAndCountsTheRest)
{
  LatestSamples store(9);
  viewer::Samples out;
  store.snapshot(out);
  // An age of -1 tells "never arrived" from an empty sample, which is a valid one for the markers.
  EXPECT_EQ(out.joints.age_s, -1.0) << "nothing arrived yet";
  EXPECT_TRUE(out.joints.values.empty());

  const std::vector<double> q(9, 0.5), record(20, 1.0), two(40, 2.0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> q_nan = q;
  // One bad number in a sample of the right length must refuse the whole sample.
  q_nan[3] = nan;
  // Stored from top to bottom, so each input must end with its last kept row: the two refused
  // joint samples may not replace q, and the empty marker list must replace the 40 values before
  // it.
  const struct
  {
    LatestSamples::Input input;
    std::vector<double> values;
    bool kept;
  } cases[] = {
      {LatestSamples::kJoints, q, true},
      {LatestSamples::kJoints, std::vector<double>(8, 0.1), false},
      {LatestSamples::kJoints, q_nan, false},
      {LatestSamples::kEndPose, record, true},
      {LatestSamples::kEndPose, two, false},
      {LatestSamples::kMarkers, two, true},
      {LatestSamples::kMarkers, std::vector<double>(21, 0.0), false},
      {LatestSamples::kMarkers, {}, true},  // no marker seen
      {LatestSamples::kReference, two, false},
      {LatestSamples::kReference, record, true},
      {LatestSamples::kReference, {}, false},
  };
  // Tallied from the table: joints 2, end pose 1, markers 1, reference 2.
  unsigned long rejected[LatestSamples::kInputs] = {};
  for (const auto& c : cases)
  {
    store.store(c.input, c.values.data(), c.values.size());
    if (!c.kept)
      ++rejected[c.input];
  }
  // Gives the age a known lower bound; the upper one is wide so that a busy machine still passes.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  store.snapshot(out);
  EXPECT_EQ(out.joints.values, q);
  EXPECT_EQ(out.end_pose.values, record);
  EXPECT_TRUE(out.markers.values.empty()) << "the empty list is the newest";
  EXPECT_EQ(out.joints.rejected, rejected[0]);
  EXPECT_EQ(out.end_pose.rejected, rejected[1]);
  EXPECT_EQ(out.markers.rejected, rejected[2]);
  EXPECT_EQ(out.reference.values, record);
  EXPECT_EQ(out.reference.rejected, rejected[3]);
  EXPECT_GE(out.joints.age_s, 0.02);
  EXPECT_LT(out.joints.age_s, 5.0);
}
}  // namespace
