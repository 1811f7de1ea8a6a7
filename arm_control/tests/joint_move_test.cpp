// JointMove in a simulated closed loop: a robot that applies each command
// some cycles after it was sent (the chain's pipeline), and loses commands or
// stops moving on demand. The trajectory is commanded exactly when nothing is
// lost, whatever the delay; lost steps are made up after the samples run out
// within the velocity bounds; a robot that does not follow is given up once.
#include "JointMove.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace
{
using Vector = JointMove::Vector;
using Cycle = JointMove::Cycle;

// The simulated robot integrates commands over the same period the move samples with, so the
// applied steps add up to the planned distance when none is lost.
const double kDt = JointMove::kSamplePeriod;

Vector vec(const std::vector<double>& v)
{
  Vector out(v.size());
  std::copy(v.begin(), v.end(), out.begin());
  return out;
}

// 0.9 of the model's arm joint velocity limits [rad/s].
const Vector kUpper = vec({1.35, 1.08, 1.35, 1.8, 1.8, 2.7});
// Built from kUpper, which must stay defined above it: namespace-scope objects of one source file
// are initialised in order of definition.
const Vector kLower = -kUpper;
const Vector kStart = vec({0.0, 0.2, 2.0, 0.0, -0.6, 0.0});
// The distances from kStart are 0.5, -0.5, -1.0, 0.4, 0.8 and -1.0 rad, so both signs, and with
// them both velocity bounds, come into play.
const Vector kGoal = vec({0.5, -0.3, 1.0, 0.4, 0.2, -1.0});

// The robot's angles after each command it applied; the controller at cycle k
// sees the angles `delay` commands old.
struct SimulatedRobot
{
  int delay = 0;
  std::function<bool(long)> loses = [](long) { return false; };  // command k never moves the robot
  // Entry 0 is the start and entry k + 1 holds the angles after command k, so a run begins at
  // kStart.
  std::vector<Vector> applied{kStart};

  Vector measured(long cycle) const
  {
    // With delay 3, cycle 5 sees entry 2, the angles after commands 0 and 1. Cycles earlier than
    // the delay see the start, and the upper clamp keeps the index on the newest entry.
    const long at = std::max(0L, std::min<long>(cycle - delay, static_cast<long>(applied.size()) - 1));
    return applied[static_cast<std::size_t>(at)];
  }
  // A lost command repeats the last angles instead of adding nothing, which keeps the index in
  // step with the cycle number that measured() relies on.
  void take(long k, const Vector& dq) { applied.push_back(loses(k) ? applied.back() : applied.back() + kDt * dq); }
};

struct LoopRun
{
  std::vector<Cycle> cycles;
  std::vector<Vector> commands;
  long count(Cycle c) const { return std::count(cycles.begin(), cycles.end(), c); }
};

LoopRun drive(JointMove& move, SimulatedRobot& robot, long cycles)
{
  LoopRun run;
  for (long k = 0; k < cycles; ++k)
  {
    // Zeroed in each cycle, so a command from an earlier cycle cannot carry over. The step reads
    // the angles before its own command is applied, so command k shows in the measurement at cycle
    // k + 1 at the earliest.
    Vector dq = boost::numeric::ublas::zero_vector<double>(6);
    run.cycles.push_back(move.step(robot.measured(k), dq));
    run.commands.push_back(dq);
    robot.take(k, dq);
  }
  return run;
}

double largestError(const Vector& q, const Vector& goal)
{
  double worst = 0.0;
  for (std::size_t i = 0; i < q.size(); ++i)
    worst = std::max(worst, std::abs(goal(i) - q(i)));
  return worst;
}

JointMove plannedMove(const Vector& start, const Vector& goal, double move_time_s)
{
  JointMove move;
  move.setVelocityBounds(kLower, kUpper);
  move.plan(start, goal, move_time_s);
  return move;
}

TEST(JointMove, WithoutLossTheCommandsAreTheQuinticSamplesWhateverTheDelay)
{
  for (int delay : {0, 1, 2, 3, 5, 8})
  {
    SCOPED_TRACE("delay " + std::to_string(delay));
    JointMove move = plannedMove(kStart, kGoal, 2.0);
    Interpolation reference;
    const Vector zero = boost::numeric::ublas::zero_vector<double>(6);
    // The expected samples come from Interpolation directly, with zero velocity and acceleration
    // at both ends. A 2 s move at 1 ms gives 2000 samples, after which getValue returns false.
    reference.calc(kStart, zero, zero, kGoal, zero, zero, kDt, 2.0);
    SimulatedRobot robot;
    robot.delay = delay;
    const LoopRun run = drive(move, robot, 3000);

    long samples = 0;
    Vector q, dq;
    while (reference.getValue(static_cast<int>(samples), q, dq))
    {
      ASSERT_EQ(run.cycles[samples], Cycle::kSample) << "cycle " << samples;
      for (int j = 0; j < 6; ++j)
        ASSERT_NEAR(run.commands[samples](j), dq(j), 1e-9) << "cycle " << samples << " joint " << j;
      ++samples;
    }
    EXPECT_EQ(samples, 2000);
    EXPECT_EQ(run.count(Cycle::kSettling), 0) << "a correction was commanded in a run that lost nothing";
    // With delay 8 this cycle still sees the angles from entry 1992 of 2000, yet the move must
    // report its end at once and not begin to settle.
    EXPECT_EQ(run.cycles[samples], Cycle::kReached);
    for (long k = samples + 1; k < 3000; ++k)
    {
      ASSERT_EQ(run.cycles[k], Cycle::kIdle) << "cycle " << k;
      ASSERT_EQ(largestError(run.commands[k], zero), 0.0) << "cycle " << k;
    }
    EXPECT_LT(largestError(robot.applied.back(), kGoal), 1e-9);
  }
}

TEST(JointMove, LostStepsAreMadeUpWithinTheVelocityBoundsAfterTheSamples)
{
  struct Case
  {
    const char* what;
    int delay;
    std::function<bool(long)> loses;
  };
  // The seven lost commands start at sample 500 of 1000, where a rest-to-rest quintic is fastest;
  // the stop loses 200 commands in a row.
  const Case cases[] = {
      {"every tenth command lost, delay 1", 1, [](long k) { return k % 10 == 9; }},
      {"every tenth command lost, delay 4", 4, [](long k) { return k % 10 == 9; }},
      {"seven commands lost at full speed", 2, [](long k) { return k >= 500 && k < 507; }},
      {"the robot stopped for 0.2 s mid-move", 3, [](long k) { return k >= 300 && k < 500; }},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.what);
    JointMove move = plannedMove(kStart, kGoal, 1.0);
    SimulatedRobot robot;
    robot.delay = c.delay;
    robot.loses = c.loses;
    // The run covers the samples, the whole grace period and 1000 cycles more, so both a late
    // give-up and a second report of the end would be seen.
    const LoopRun run = drive(move, robot, 1000 + JointMove::kGraceCycles + 1000);

    EXPECT_GT(run.count(Cycle::kSettling), 0);
    EXPECT_EQ(run.count(Cycle::kReached), 1);
    EXPECT_EQ(run.count(Cycle::kGaveUp), 0);
    for (std::size_t k = 0; k < run.cycles.size(); ++k)
    {
      // The bounds are checked on settling cycles alone. A quintic peaks at 1.875 times its mean
      // velocity, so joint 2, going 1 rad in 1 s, is sampled at up to 1.875 rad/s, above its bound
      // of 1.35.
      if (run.cycles[k] != Cycle::kSettling)
        continue;
      for (int j = 0; j < 6; ++j)
      {
        ASSERT_LE(run.commands[k](j), kUpper(j)) << "cycle " << k;
        ASSERT_GE(run.commands[k](j), kLower(j)) << "cycle " << k;
      }
    }
    EXPECT_LT(largestError(robot.applied.back(), kGoal), JointMove::kTolerance + 1e-7);
  }
}

TEST(JointMove, SettlingWithDelayConvergesWithoutOvershoot)
{
  // A one-sample move (its sample at rest) settles from the start straight on.
  const Vector goal = kStart + vec({0.01, -0.01, 0.01, 0.005, -0.005, 0.002});
  for (int delay : {0, 2, 5, 10})
  {
    SCOPED_TRACE("delay " + std::to_string(delay));
    JointMove move = plannedMove(kStart, goal, 0.001);
    SimulatedRobot robot;
    robot.delay = delay;
    // The run is just one grace period long, so the goal has to be reached before the move could
    // be given up.
    const LoopRun run = drive(move, robot, JointMove::kGraceCycles);
    EXPECT_EQ(run.count(Cycle::kReached), 1);
    for (const Vector& q : robot.applied)
      for (int j = 0; j < 6; ++j)
      {
        // The signed distance makes the ratio 0 at the start and 1 at the goal in either
        // direction. Joint 1 goes from 0.2 to 0.19, so at 0.195 it is -0.005 / -0.01 = 0.5.
        const double way = goal(j) - kStart(j);
        ASSERT_GE((q(j) - kStart(j)) / way, -1e-12) << "joint " << j << " moved away from the goal";
        ASSERT_LE((q(j) - kStart(j)) / way, 1.0 + 1e-3) << "joint " << j << " overshot the goal";
      }
  }
}

TEST(JointMove, ARobotThatDoesNotMoveIsGivenUpOnceAndCommandedZero)
{
  JointMove move = plannedMove(kStart, kGoal, 1.0);
  SimulatedRobot robot;
  robot.loses = [](long k) { return k >= 500; };
  const long samples = 1000;  // 1 s at 1 kHz
  const long cycles = samples + JointMove::kGraceCycles + 3000;
  const LoopRun run = drive(move, robot, cycles);

  EXPECT_EQ(run.count(Cycle::kSample), samples);
  EXPECT_EQ(run.count(Cycle::kSettling), JointMove::kGraceCycles);
  ASSERT_EQ(run.count(Cycle::kGaveUp), 1);
  // Samples fill cycles 0 to 999 and settling the next kGraceCycles, so this index is the first
  // cycle after both.
  const long gave_up = samples + JointMove::kGraceCycles;
  EXPECT_EQ(run.cycles[gave_up], Cycle::kGaveUp);
  // Entry 500 follows command 499, the last one that moved the robot.
  const Vector stuck = robot.applied[500];
  for (int j = 0; j < 6; ++j)
    EXPECT_DOUBLE_EQ(move.offTarget()(j), kGoal(j) - stuck(j)) << "joint " << j;
  for (long k = gave_up; k < cycles; ++k)
  {
    ASSERT_TRUE(run.cycles[k] == Cycle::kGaveUp || run.cycles[k] == Cycle::kIdle) << "cycle " << k;
    for (int j = 0; j < 6; ++j)
      ASSERT_EQ(run.commands[k](j), 0.0) << "cycle " << k << " joint " << j;
  }
}

TEST(JointMove, EmptyRefusedAndClearedMovesCommandNothing)
{
  struct Case
  {
    const char* what;
    std::function<void(JointMove&)> start;
  };
  const Case cases[] = {
      {"no move time", [](JointMove& m) { m.plan(kStart, kGoal, 0.0); }},
      {"an infinite move time", [](JointMove& m) { m.plan(kStart, kGoal, INFINITY); }},
      {"a refused target", [](JointMove& m) { m.planNothing(kStart); }},
      {"a move cleared mid-way",
       [](JointMove& m) {
         m.plan(kStart, kGoal, 1.0);
         Vector dq = boost::numeric::ublas::zero_vector<double>(6);
         // These steps see a fixed start position and their commands are dropped, so the robot
         // driven below still begins at kStart and any motion must come after clear().
         for (int k = 0; k < 300; ++k)
           m.step(kStart, dq);
         m.clear();
       }},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.what);
    JointMove move;
    move.setVelocityBounds(kLower, kUpper);
    c.start(move);
    SimulatedRobot robot;
    // Twice the grace period, so a move that wrongly settled would also have time to be given up
    // and be counted.
    const LoopRun run = drive(move, robot, 2 * JointMove::kGraceCycles);
    EXPECT_EQ(run.count(Cycle::kSettling) + run.count(Cycle::kReached) + run.count(Cycle::kGaveUp), 0);
    EXPECT_EQ(largestError(robot.applied.back(), kStart), 0.0);
  }
}
}  // namespace
