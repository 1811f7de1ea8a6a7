// The command step of Ostra_Controller on scripted samples: the controller and
// a RobotPeer live in the test process, wired with flush connections, and the
// controller's callbacks are called directly, one step at a time.
#include "ControllerHarness.h"

#include <rtm/NVUtil.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <sstream>

namespace ostra::test
{
namespace
{
using Joints = std::vector<double>;
// Also the number of model joints the helpers index, so the model must have at least this many;
// the limit test asserts that it has exactly nine.
constexpr int kJoints = 9;
constexpr int kImageLength = 307200;
const Joints kZeros(kJoints, 0.0);

// The angle command of a normal step: q advanced by one 0.001 s cycle of v.
Joints advanced(const Joints& q, const Joints& v)
{
  // The tests compare the result with the sent command for exact equality, so the expression has
  // to round just as the step's own does. With q = 0.5 and v = 2 it gives 0.502.
  Joints q_ref(kJoints);
  for (int i = 0; i < kJoints; ++i)
    q_ref[i] = q[i] + 0.001 * v[i];
  return q_ref;
}

// The line a step writes for `values` (first 9), in the log format.
std::string logLine(int counter, const Joints& values)
{
  // `values` needs at least nine elements; further ones are ignored. "%.5g" drops trailing zeros
  // and switches to an exponent for small numbers: 0.123456789 becomes "0.12346" and 2e-7 becomes
  // "2e-07".
  std::string line = std::to_string(counter);
  char number[32];
  for (int i = 0; i < kJoints; ++i)
  {
    std::snprintf(number, sizeof(number), "%.5g", values[i]);
    line += std::string(", ") + number;
  }
  return line;
}

// Fills a ramp first, first + 1, ..., so images with different `first` differ in each element and
// a shifted or partly copied image shows up: image(kImageLength, 7) holds 12 at index 5.
RTC::TimedLongSeq image(CORBA::ULong length, CORBA::Long first)
{
  RTC::TimedLongSeq sample;
  sample.tm.sec = sample.tm.nsec = 0;
  sample.data.length(length);
  for (CORBA::ULong i = 0; i < length; ++i)
    sample.data[i] = first + static_cast<CORBA::Long>(i);
  return sample;
}

bool sameImage(const RTC::TimedLongSeq& a, const RTC::TimedLongSeq& b)
{
  // The lengths are compared first because std::equal takes b's extent from a and would read past
  // a shorter b.
  return a.data.length() == b.data.length() &&
         std::equal(a.data.get_buffer(), a.data.get_buffer() + a.data.length(), b.data.get_buffer());
}

// True for a full-length image of -1, which is how the controller marks a missing image. The ramps
// sent by these tests start at 0 or above, so none of them can pass for it.
bool allNoImage(const RTC::TimedLongSeq& sample)
{
  if (sample.data.length() != static_cast<CORBA::ULong>(kImageLength))
    return false;
  for (CORBA::ULong i = 0; i < sample.data.length(); ++i)
    if (sample.data[i] != -1)
      return false;
  return true;
}

// The order matters: it is the order in which a step writes its lines. ShortInputCase::cut_log
// indexes this array, and the expected values in the log line test are listed in the same order.
const char* const kLogs[] = {"log_q_cur_in.dat", "log_dq_ref_out.dat", "log_q_ref_in.dat", "log_dq_ref_in.dat",
                             "log_q_ref_out.dat"};

// The controller and the peer belong to the one harness of the process and outlive each test, so
// their state and the peer's sample counts carry over. Tests therefore compare counts with a value
// taken beforehand, and SetUp and TearDown restore a known start.
class ControllerStep : public ::testing::Test
{
 protected:
  // Declared before `controller` and `peer`, whose initialisers use it; members are initialised in
  // declaration order.
  ControllerHarness& harness = ControllerHarness::instance();
  ControllerUnderTest& controller = harness.controller();
  RobotPeer& peer = harness.peer();

  static void SetUpTestSuite()
  {
    static bool wired = false;  // once for the suites derived from this one too
    if (wired)
      return;
    ControllerHarness& harness = ControllerHarness::instance();
    harness.peer().connectControllerInputs(harness.controllerRef());
    harness.peer().connectControllerOutputs(harness.controllerRef(), true);
    wired = true;
  }

  // A sample left unread by the previous test would otherwise count as new input in this one.
  void SetUp() override { controller.drainInputs(); }
  void TearDown() override
  {
    // False when the test has deactivated the controller itself or when activation threw, so
    // onDeactivated is not called without a matching activation.
    if (m_active)
      deactivate();
  }

  // Limits of model joint i.
  const hrp::Link& joint(int i) const { return *controller.robot().joint(i); }
  // An angle of joint i at `fraction` of its range, and a velocity likewise.
  double angle(int i, double fraction) const
  {
    // Linear between the limits: fraction 0 is llimit, 1 is ulimit, and with limits -1 and 3 a
    // fraction of 0.25 gives 0. Fractions strictly between 0 and 1 stay inside the range.
    return joint(i).llimit + fraction * (joint(i).ulimit - joint(i).llimit);
  }
  double velocity(int i, double fraction) const
  {
    return joint(i).lvlimit + fraction * (joint(i).uvlimit - joint(i).lvlimit);
  }
  Joints angles(double fraction) const
  {
    Joints q(kJoints);
    for (int i = 0; i < kJoints; ++i)
      q[i] = angle(i, fraction);
    return q;
  }
  Joints velocities(double fraction) const
  {
    Joints dq(kJoints);
    for (int i = 0; i < kJoints; ++i)
      dq[i] = velocity(i, fraction);
    return dq;
  }

  // With nullopt no sample is sent. An exception from onActivated leaves through capture before
  // m_active is set, so TearDown then skips the deactivation.
  Printed activate(const std::optional<Joints>& q)
  {
    if (q)
      peer.sendMeasuredAngles(*q);
    Printed printed;
    capture(printed, [&] { EXPECT_EQ(controller.onActivated(0), RTC::RTC_OK); });
    m_active = true;
    return printed;
  }
  Printed deactivate()
  {
    Printed printed;
    capture(printed, [&] { EXPECT_EQ(controller.onDeactivated(0), RTC::RTC_OK); });
    m_active = false;
    return printed;
  }
  // Sends the samples given, then runs one step; the step must return OK.
  Printed step(const std::optional<Joints>& q, const std::optional<Joints>& dq)
  {
    // Not for steps expected to throw: the captured text is in a local that is lost with the
    // exception. Such tests call capture and runStep themselves with a Printed of their own.
    Printed printed;
    capture(printed, [&] { EXPECT_EQ(runStep(q, dq), RTC::RTC_OK); });
    return printed;
  }
  RTC::ReturnCode_t runStep(const std::optional<Joints>& q, const std::optional<Joints>& dq)
  {
    // Samples go out before onExecute. Over a flush connection the write itself delivers them, so
    // the step finds them without any waiting.
    if (q)
      peer.sendMeasuredAngles(*q);
    if (dq)
      peer.sendVelocityCommand(*dq);
    return controller.onExecute(0);
  }
  // Activation with the angles q_hold and the ten hold steps.
  void activateAndHold(const Joints& q_hold)
  {
    activate(q_hold);
    for (int k = 0; k < 10; ++k)
      step(q_hold, std::nullopt);
  }

  // Compares the last recorded samples exactly, lengths included, so a command with more than nine
  // elements fails too. The acceleration command is expected to be zero in all modes, and the time
  // stamps stay zero.
  void expectCommands(const Joints& q_ref, const Joints& dq_ref, const Joints& q_cur)
  {
    EXPECT_EQ(values(peer.q_ref_out.last()), q_ref);
    EXPECT_EQ(values(peer.dq_ref_out.last()), dq_ref);
    EXPECT_EQ(values(peer.ddq_ref_out.last()), kZeros);
    EXPECT_EQ(values(peer.q_cur_out.last()), q_cur);
    for (const RTC::TimedDoubleSeq& sent :
         {peer.q_ref_out.last(), peer.dq_ref_out.last(), peer.ddq_ref_out.last(), peer.q_cur_out.last()})
      EXPECT_TRUE(sent.tm.sec == 0 && sent.tm.nsec == 0);
  }

  bool m_active = false;
};

TEST_F(ControllerStep, ActivationCommandsTheReadAnglesWithZeroVelocity)
{
  // Activation writes the three command ports but not the measured state, so the count of
  // q_cur_out must not move.
  const std::size_t q_cur_writes = peer.q_cur_out.count();
  const Joints q = angles(0.3);
  const Printed printed = activate(q);
  EXPECT_EQ(printed.out, " Joint Velocity Control mode \n---------- on Activated ----------\n");
  EXPECT_EQ(values(peer.q_ref_out.last()), q);
  EXPECT_EQ(values(peer.dq_ref_out.last()), kZeros);
  EXPECT_EQ(values(peer.ddq_ref_out.last()), kZeros);
  EXPECT_EQ(peer.q_cur_out.count(), q_cur_writes);
}

TEST_F(ControllerStep, ShortMeasuredAnglesAtActivationRaiseAndWriteNothing)
{
  const std::size_t writes = peer.q_ref_out.count();
  peer.sendMeasuredAngles({0.1, 0.2, 0.3, 0.4, 0.5, 0.6});
  Printed printed;
  // Calls onActivated directly, not through activate(), so that m_active stays false and `printed`
  // survives the exception. The empty output shows that the raise comes before the activation
  // messages.
  EXPECT_THROW(capture(printed, [&] { controller.onActivated(0); }), CORBA::BAD_PARAM);
  EXPECT_EQ(printed.out, "");
  EXPECT_EQ(peer.q_ref_out.count(), writes);
}

TEST_F(ControllerStep, HoldLastsExactlyTenStepsAtTheAnglesOfTheFirst)
{
  const Joints q_activation = angles(0.3);
  const Joints v = velocities(0.6);
  activate(q_activation);
  Joints q_first;
  for (int k = 1; k <= 10; ++k)
  {
    // The measured angles move from 0.31 to 0.40 of the range, so a hold that followed them would
    // differ from the first step's command. Meanwhile q_cur_out keeps reporting the angles read at
    // activation, at 0.30.
    const Joints q = angles(0.3 + 0.01 * k);
    if (k == 1)
      q_first = q;
    const Printed printed = step(q, v);
    EXPECT_EQ(printed.out, "") << "hold step " << k;
    EXPECT_EQ(printed.err, "") << "hold step " << k;
    expectCommands(q_first, kZeros, q_activation);
  }
  // The eleventh step ends the hold: it takes the new measurement and integrates the velocity that
  // the ten steps before it had ignored.
  const Joints q = angles(0.45);
  const Printed printed = step(q, v);
  EXPECT_EQ(printed.out, "");
  const Joints q_ref = advanced(q, v);
  expectCommands(q_ref, v, q);
}

TEST_F(ControllerStep, NormalStepAdvancesTheMeasuredAnglesByOneCycle)
{
  activateAndHold(angles(0.5));
  const Joints q = angles(0.4);
  const Joints v = velocities(0.7);
  EXPECT_EQ(step(q, v).out, "");
  const Joints q_ref = advanced(q, v);
  expectCommands(q_ref, v, q);

  // Without a new velocity sample: the measured angles and the last velocity.
  const Joints q_next = angles(0.45);
  EXPECT_EQ(step(q_next, std::nullopt).out, "No input data\n");
  expectCommands(q_next, v, q_next);
}

// The counts in the profile: steps since activation, and the normal steps
// without new measured angles or without a new velocity command.
TEST_F(ControllerStep, ProfileCountsTheStepsWithoutNewInput)
{
  // Fetches the profile afresh at each call, so the counts are those at the time of the call and
  // not a snapshot from the start of the test.
  const auto counts = [&] {
    RTC::ComponentProfile_var profile = harness.controllerRef()->get_component_profile();
    std::vector<long> values;
    for (const char* key : {"counts.steps", "counts.stale_state_steps", "counts.stale_command_steps"})
      values.push_back(std::stol(NVUtil::toString(profile->properties, key)));
    return values;
  };
  activateAndHold(angles(0.5));
  EXPECT_EQ(counts(), (std::vector<long>{10, 0, 0})) << "the hold steps lose nothing";
  const Joints v = velocities(0.6);
  step(angles(0.4), v);
  step(std::nullopt, v);                // angles a step old
  step(angles(0.41), std::nullopt);     // no new command
  step(std::nullopt, std::nullopt);     // neither
  step(angles(0.42), v);
  // Ten hold steps plus five normal ones make 15. The second and fourth normal steps had no
  // angles, the third and fourth no velocity, so the step lacking both adds to both counts.
  EXPECT_EQ(counts(), (std::vector<long>{15, 2, 2}));
  // Activation starts them afresh.
  deactivate();
  activate(angles(0.5));
  EXPECT_EQ(counts(), (std::vector<long>{0, 0, 0}));
}

TEST_F(ControllerStep, LogLinesCarryTheCycleAndFiveSignificantDigits)
{
  // Chosen for the number format: rounding, a negative value, an exponent, a plain zero and a
  // repeating fraction. They need not respect the joint limits, as the text printed by these steps
  // is not checked.
  const Joints q_hold = {0.123456789, -1.5, 2e-7, 0.0, 1.0 / 3.0, -0.5, 0.25, 2.5, 0.05};
  activate(q_hold);
  for (int k = 0; k < 10; ++k)
    step(q_hold, std::nullopt);
  const Joints q_ref_in = {1.23456e-5, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0};
  peer.sendAngleReference(q_ref_in);
  const Joints v = velocities(0.6);
  step(q_hold, v);
  const Joints q_ref = advanced(q_hold, v);

  // Parallel to kLogs. `v` appears twice because a step with a valid velocity sample logs the same
  // values as input and as command.
  const std::vector<Joints> logged = {q_hold, v, q_ref_in, v, q_ref};
  for (size_t log = 0; log < logged.size(); ++log)
  {
    const std::vector<std::string> file = lines(harness.log(kLogs[log]));
    // The controller is still active here, so the lines of finished steps must reach the file
    // without waiting for deactivation to close it.
    ASSERT_EQ(file.size(), 11u) << kLogs[log];
    EXPECT_EQ(file[0].substr(0, 3), "1, ") << kLogs[log];
    EXPECT_EQ(file[10], logLine(11, logged[log])) << kLogs[log];
  }
  EXPECT_EQ(lines(harness.log("log_q_cur_in.dat"))[0],
            "1, 0.12346, -1.5, 2e-07, 0, 0.33333, -0.5, 0.25, 2.5, 0.05");
}

// A limit of one joint and how to reach it: the command at the limit itself or
// the next double beyond it.
struct LimitCase
{
  // Selects the link limit to test and is also the word expected in the report. Its first letter,
  // 'l' or 'u', tells a lower from an upper limit.
  const char* limit;
  bool beyond;
};

class ControllerLimitReport : public ControllerStep, public ::testing::WithParamInterface<LimitCase>
{
};

TEST_P(ControllerLimitReport, OnlyBeyondTheLimitEveryStepWithTheCommandUnchanged)
{
  const LimitCase& c = GetParam();
  const std::string limit = c.limit;
  const bool velocity_limit = limit == "lvlimit" || limit == "uvlimit";
  const bool lower = limit[0] == 'l';
  activateAndHold(angles(0.5));
  // A smaller model would make the loop below ask for joints that do not exist, so the test stops
  // here.
  ASSERT_EQ(controller.robot().numJoints(), kJoints);
  for (int j = 0; j < kJoints; ++j)
  {
    const hrp::Link& link = joint(j);
    const double bound = limit == "lvlimit" ? link.lvlimit
                         : limit == "uvlimit" ? link.uvlimit
                         : limit == "llimit"  ? link.llimit
                                              : link.ulimit;
    // The step must compare strictly: the bound itself is accepted and the adjacent double outside
    // the range is reported. For an upper bound of 2.0 that is 2.0000000000000004.
    const double value =
        c.beyond ? std::nextafter(bound, lower ? -std::numeric_limits<double>::infinity()
                                               : std::numeric_limits<double>::infinity())
                 : bound;
    Joints q = angles(0.5);
    Joints v = kZeros;
    if (velocity_limit)
    {
      v[j] = value;
      // Cancels the advance of the step: with a mid angle of 1 and a velocity of 4, the measured
      // 0.996 becomes a command of 1.0. Without it a fast joint could add an angle report to the
      // expected line.
      q[j] -= 0.001 * value;  // the angle command stays inside its range
    }
    else
    {
      // The velocity stays zero, so the angle command equals this value bit for bit. Any advance
      // could push it off the double under test.
      q[j] = value;
    }
    const std::string expected =
        c.beyond ? "[Controller]joint " + limit + " error: joint " + std::to_string(j) + "\n" : "";
    // The second pass shows that the report is repeated at each offending step, not latched after
    // the first, and that the value is sent on without clamping.
    for (int repeat = 0; repeat < 2; ++repeat)
    {
      EXPECT_EQ(step(q, v).out, expected) << "joint " << j;
      const Joints sent = velocity_limit ? values(peer.dq_ref_out.last()) : values(peer.q_ref_out.last());
      EXPECT_EQ(sent[j], value) << "joint " << j;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AtAndBeyond, ControllerLimitReport,
                         ::testing::Values(LimitCase{"lvlimit", false}, LimitCase{"lvlimit", true},
                                           LimitCase{"uvlimit", false}, LimitCase{"uvlimit", true},
                                           LimitCase{"llimit", false}, LimitCase{"llimit", true},
                                           LimitCase{"ulimit", false}, LimitCase{"ulimit", true}),
                         [](const ::testing::TestParamInfo<LimitCase>& info) {
                           return std::string(info.param.limit) + (info.param.beyond ? "_beyond" : "_at");
                         });

TEST_F(ControllerStep, LowerVelocityLimitIsReportedBeforeUpperAngleLimit)
{
  activateAndHold(angles(0.5));
  Joints q = angles(0.5);
  Joints v = kZeros;
  v[2] = joint(2).lvlimit - 0.1;
  // Takes the advance out again so that the command lands 0.01 above ulimit. With an lvlimit of
  // -2, v is -2.1, the measured angle ulimit + 0.0121 and the command ulimit + 0.01.
  q[2] = joint(2).ulimit + 0.01 - 0.001 * v[2];
  EXPECT_EQ(step(q, v).out,
            "[Controller]joint lvlimit error: joint 2\n"
            "[Controller]joint ulimit error: joint 2\n");
}

// The values of a log line, without its counter: ", v0, v1, ...".
std::string loggedValues(const std::string& line) { return line.substr(line.find(',')); }

bool allFinite(const Joints& values)
{
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

// A sample with one non-finite element on one of the joint inputs.
struct NonFiniteCase
{
  // Picks the input that gets the bad sample and is the port name expected in the message.
  const char* port;
  double value;
};

class ControllerNonFiniteInput : public ControllerStep, public ::testing::WithParamInterface<NonFiniteCase>
{
};

TEST_P(ControllerNonFiniteInput, LastFiniteSampleStaysInForceWithOneLinePerRun)
{
  const NonFiniteCase& c = GetParam();
  const std::string port = c.port;
  activateAndHold(angles(0.5));
  const Joints q = angles(0.4);
  const Joints v = velocities(0.6);
  const Joints reference = angles(0.2);
  peer.sendAngleReference(reference);
  step(q, v);
  // A copy of the sample already in force with element 3 replaced, so the commands expected
  // throughout the run remain those of the last finite samples.
  Joints bad = port == "q_cur_in" ? q : port == "dq_ref_in" ? v : reference;
  bad[3] = c.value;
  // Formats the value through a stream, so the expected text has the stream's own spelling of a
  // NaN or an infinity.
  std::ostringstream value;
  value << c.value;
  const std::string line = std::string(controller.getInstanceName()) + ": " + port +
                           " sample has a non-finite element (element 3 is " + value.str() +
                           "); the previous values stay in force until a finite sample arrives\n";

  // Two runs of bad samples, parted by a finite one. Where the step reads
  // again without a new sample (q_cur_in's readback) the bad one stays out too.
  for (int run = 0; run < 2; ++run)
  {
    for (int k = 0; k < 3; ++k)
    {
      if (port == "q_ref_in")
        peer.sendAngleReference(bad);
      const Printed printed = step(port == "q_cur_in" ? bad : q, port == "dq_ref_in" ? bad : v);
      // A run of three bad samples gives one message, at its first. The finite sample at the end
      // of the loop body rearms it, so the second run must report again.
      EXPECT_EQ(printed.err, k == 0 ? line : "") << "run " << run << ", sample " << k;
      EXPECT_EQ(printed.out, "");
      expectCommands(advanced(q, v), v, q);
    }
    if (port == "q_cur_in")
    {
      EXPECT_EQ(step(std::nullopt, v).err, "");
      expectCommands(advanced(q, v), v, q);
    }
    // The counter is cut off on both sides, so 0 serves as a dummy and the test need not track the
    // step number.
    EXPECT_EQ(loggedValues(lines(harness.log("log_q_cur_in.dat")).back()), loggedValues(logLine(0, q)));
    EXPECT_EQ(loggedValues(lines(harness.log("log_dq_ref_in.dat")).back()), loggedValues(logLine(0, v)));
    EXPECT_EQ(loggedValues(lines(harness.log("log_q_ref_in.dat")).back()), loggedValues(logLine(0, reference)));
    if (port == "q_ref_in")
      peer.sendAngleReference(reference);
    EXPECT_EQ(step(q, v).err, "") << "a finite sample ends the run";
  }
  for (const RTC::TimedDoubleSeq& sent :
       {peer.q_ref_out.last(), peer.dq_ref_out.last(), peer.ddq_ref_out.last(), peer.q_cur_out.last()})
    EXPECT_TRUE(allFinite(values(sent)));
}

INSTANTIATE_TEST_SUITE_P(
    NanAndInfinities, ControllerNonFiniteInput,
    ::testing::Values(NonFiniteCase{"q_cur_in", std::numeric_limits<double>::quiet_NaN()},
                      NonFiniteCase{"q_cur_in", -std::numeric_limits<double>::infinity()},
                      NonFiniteCase{"dq_ref_in", std::numeric_limits<double>::quiet_NaN()},
                      NonFiniteCase{"dq_ref_in", std::numeric_limits<double>::infinity()},
                      NonFiniteCase{"q_ref_in", std::numeric_limits<double>::quiet_NaN()}),
    [](const ::testing::TestParamInfo<NonFiniteCase>& info) {
      const double v = info.param.value;
      // NaN is tested first: it compares false with 0 and would otherwise be named "_minus_inf",
      // clashing with the real negative infinity.
      return std::string(info.param.port) + (std::isnan(v) ? "_nan" : v > 0 ? "_inf" : "_minus_inf");
    });

TEST_F(ControllerStep, NonFiniteAnglesAtActivationAndInTheHoldNeverReachThePorts)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Joints q = angles(0.5);
  // This first activation puts nonzero angles in force, so the zeros expected later can come only
  // from the deactivation and not from a fresh controller.
  activateAndHold(q);
  deactivate();
  const Joints all_nan(kJoints, nan);
  const Printed printed = activate(all_nan);
  EXPECT_NE(printed.err.find("q_cur_in sample has a non-finite element (element 0 is nan)"), std::string::npos)
      << printed.err;
  // Deactivation zeroed the angles in force: the robot is held at those.
  EXPECT_EQ(values(peer.q_ref_out.last()), kZeros);
  for (int k = 0; k < 10; ++k)
  {
    // The run of bad angles was already reported at activation, so the hold steps stay silent
    // although the angles and the velocities are both NaN.
    EXPECT_EQ(step(all_nan, all_nan).err, "") << "hold step " << k + 1;
    expectCommands(kZeros, kZeros, kZeros);
  }
}

TEST_F(ControllerStep, FiniteVelocityWhoseAngleCommandOverflowsIsRolledBack)
{
  activateAndHold(angles(0.5));
  const Joints q = angles(0.4);
  const Joints v = velocities(0.6);
  step(q, v);
  Joints huge_q = q;
  Joints huge_v = v;
  // Both values are finite and pass the input check; the failure appears first in the computed
  // command, as 1.001 times the largest double is infinite. Other tests cover input that is
  // rejected on arrival.
  huge_q[1] = huge_v[1] = std::numeric_limits<double>::max();  // q + 0.001 v overflows
  const Printed printed = step(huge_q, huge_v);
  EXPECT_EQ(printed.err, "an error occured\n");
  EXPECT_EQ(printed.out, "");
  // All joint outputs repeat the previous step, q_cur_out included: it shows `q`, not huge_q. The
  // empty standard output also means that no limit report is made for the discarded command.
  expectCommands(advanced(q, v), v, q);
  EXPECT_TRUE(allNoImage(peer.image_out.last()));
}

// A short sample on one of the two inputs the step computes with.
struct ShortInputCase
{
  const char* name;
  bool measured_angles;  // q_cur_in, else dq_ref_in
  size_t cut_log;        // index in kLogs of the log whose line is cut
};

class ControllerShortInput : public ControllerStep, public ::testing::WithParamInterface<ShortInputCase>
{
};

TEST_P(ControllerShortInput, RecoversThenCutsItsLogLineAndRaises)
{
  const ShortInputCase& c = GetParam();
  activateAndHold(angles(0.5));
  const Joints q = angles(0.4);
  const Joints v = velocities(0.6);
  const RTC::TimedLongSeq passed = image(kImageLength, 7);
  peer.sendImage(passed);
  step(q, v);
  // 7 + 5: a real image went out first, so the -1 image expected below must come from the
  // recovery.
  ASSERT_EQ(peer.image_out.last().data[5], 12);
  const Joints q_ref = values(peer.q_ref_out.last());
  const std::size_t writes = peer.q_ref_out.count();

  const Joints six = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
  Printed printed;
  EXPECT_THROW(capture(printed, [&] { runStep(c.measured_angles ? six : q, c.measured_angles ? v : six); }),
               CORBA::BAD_PARAM);
  EXPECT_EQ(printed.err, "an error occured\n");
  // Exactly one more write: the recovery sends the previous commands before the exception leaves
  // the step, so the robot still gets a command in that cycle.
  EXPECT_EQ(peer.q_ref_out.count(), writes + 1);
  expectCommands(q_ref, v, q);
  EXPECT_TRUE(allNoImage(peer.image_out.last()));

  deactivate();  // closes, so flushes, the logs
  for (size_t log = 0; log < 5; ++log)
  {
    const std::string text = harness.log(kLogs[log]);
    const std::vector<std::string> file = lines(text);
    // Ten hold steps and one normal step give 11 whole lines; the failing step is the twelfth.
    // Logs written before the short one get their full line, the short one ends after six values
    // without a newline, and later ones get nothing.
    if (log < c.cut_log)
    {
      EXPECT_EQ(file.size(), 12u) << kLogs[log];
    }
    else if (log == c.cut_log)
    {
      ASSERT_EQ(file.size(), 12u) << kLogs[log];
      EXPECT_NE(text.back(), '\n') << kLogs[log];
      EXPECT_EQ(file[11], "12, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6");
    }
    else
    {
      EXPECT_EQ(file.size(), 11u) << kLogs[log];
    }
  }
}

INSTANTIATE_TEST_SUITE_P(SixElements, ControllerShortInput,
                         ::testing::Values(ShortInputCase{"q_cur_in", true, 0}, ShortInputCase{"dq_ref_in", false, 3}),
                         [](const ::testing::TestParamInfo<ShortInputCase>& info) { return info.param.name; });

TEST_F(ControllerStep, ShortMeasuredAnglesInAHoldStepStopOnlyTheLog)
{
  const Joints q = angles(0.5);
  activate(q);
  step(q, std::nullopt);
  Printed printed;
  EXPECT_THROW(capture(printed, [&] { runStep(Joints{0.1, 0.2, 0.3, 0.4, 0.5, 0.6}, std::nullopt); }),
               CORBA::BAD_PARAM);
  // No recovery message, unlike in a normal step: the hold does not compute with the measured
  // angles, so the short sample matters only where nine values are logged.
  EXPECT_EQ(printed.err, "");
  expectCommands(q, kZeros, q);
}

TEST_F(ControllerStep, LongVelocitySampleUsesTheFirstNine)
{
  activateAndHold(angles(0.5));
  const Joints q = angles(0.4);
  Joints v = velocities(0.6);
  // Copied before the three extra values are appended; the commands and the log line must match
  // these nine.
  const Joints v9 = v;
  v.insert(v.end(), {5.0, 6.0, 7.0});
  const Printed printed = step(q, v);
  EXPECT_EQ(printed.err, "");
  const Joints q_ref = advanced(q, v9);
  expectCommands(q_ref, v9, q);
  EXPECT_EQ(lines(harness.log("log_dq_ref_in.dat")).back(), logLine(11, v9));
}

TEST_F(ControllerStep, ImagePassesThroughAndAShortOneIsMarkedMissing)
{
  activateAndHold(angles(0.5));
  const RTC::TimedLongSeq passed = image(kImageLength, 100);
  peer.sendImage(passed);
  step(angles(0.5), kZeros);
  EXPECT_TRUE(sameImage(peer.image_out.last(), passed));
  step(angles(0.5), kZeros);  // no new image: the last one again
  EXPECT_TRUE(sameImage(peer.image_out.last(), passed));
  const RTC::TimedLongSeq next = image(kImageLength, 200);  // read into the same storage
  peer.sendImage(next);
  step(angles(0.5), kZeros);
  EXPECT_TRUE(sameImage(peer.image_out.last(), next));
  // A rolled-back step marks the image missing; the next step passes it again.
  Joints huge = angles(0.5);
  // Overflows the angle command of joint 1, as largest double plus 0.001 times itself is infinite,
  // which forces a rollback while the image input is intact.
  huge[1] = std::numeric_limits<double>::max();
  EXPECT_EQ(step(huge, huge).err, "an error occured\n");
  EXPECT_TRUE(allNoImage(peer.image_out.last()));
  step(angles(0.5), kZeros);
  EXPECT_TRUE(sameImage(peer.image_out.last(), next));

  // 1000 elements instead of 307200. Unlike the overflow above, this recovery keeps the joint
  // commands of the current step and loses only the image.
  peer.sendImage(image(1000, 0));
  const Joints q = angles(0.4);
  const Joints v = velocities(0.6);
  const Printed printed = step(q, v);
  EXPECT_EQ(printed.err, "an error occured\n");
  EXPECT_TRUE(allNoImage(peer.image_out.last()));
  expectCommands(advanced(q, v), v, q);  // the joint outputs were complete before the copy

  // The recovery cleared the velocity command: without a new sample it is zero.
  EXPECT_EQ(step(q, std::nullopt).out, "No input data\n");
  expectCommands(q, kZeros, q);
}

TEST_F(ControllerStep, AngleReferenceIsLoggedAsItArrived)
{
  activateAndHold(angles(0.5));
  const Joints reference = {0.5, 0.25, 0.125, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
  peer.sendAngleReference(reference);
  step(angles(0.5), kZeros);
  EXPECT_EQ(lines(harness.log("log_q_ref_in.dat")).back(), logLine(11, reference));

  // A short reference neither raises nor triggers a recovery, unlike short angles or velocities.
  // The log line is filled up with nan to nine values, and this padding is not reported as
  // non-finite input.
  peer.sendAngleReference({0.5, 0.25, 0.125});
  EXPECT_EQ(step(angles(0.5), kZeros).err, "");
  EXPECT_EQ(lines(harness.log("log_q_ref_in.dat")).back(), "12, 0.5, 0.25, 0.125, nan, nan, nan, nan, nan, nan");
}

TEST_F(ControllerStep, DeactivationWritesNoPort)
{
  activateAndHold(angles(0.5));
  step(angles(0.4), velocities(0.6));
  // Compares counts, not contents, because a write that repeated the last sample would leave the
  // contents equal.
  const std::size_t counts[] = {peer.q_ref_out.count(), peer.dq_ref_out.count(), peer.ddq_ref_out.count(),
                                peer.q_cur_out.count(), peer.image_out.count()};
  EXPECT_EQ(deactivate().out, "---------- on Deactivated ----------\n");
  const std::size_t after[] = {peer.q_ref_out.count(), peer.dq_ref_out.count(), peer.ddq_ref_out.count(),
                               peer.q_cur_out.count(), peer.image_out.count()};
  EXPECT_TRUE(std::equal(std::begin(counts), std::end(counts), std::begin(after)));
}

TEST_F(ControllerStep, ReactivationTruncatesTheLogsAndRestartsTheCounter)
{
  // Three steps, then two: a log that was appended to would hold five lines, while a truncated one
  // holds two, numbered from 1. Both runs stay within the hold, which shows that hold steps log as
  // well.
  activate(angles(0.5));
  for (int k = 0; k < 3; ++k)
    step(angles(0.5), std::nullopt);
  deactivate();
  activate(angles(0.5));
  for (int k = 0; k < 2; ++k)
    step(angles(0.5), std::nullopt);
  deactivate();
  for (const char* log : kLogs)
  {
    const std::vector<std::string> file = lines(harness.log(log));
    ASSERT_EQ(file.size(), 2u) << log;
    EXPECT_EQ(file[0].substr(0, 3), "1, ") << log;
    EXPECT_EQ(file[1].substr(0, 3), "2, ") << log;
  }
}
}  // namespace
}  // namespace ostra::test
