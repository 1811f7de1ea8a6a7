// The Norvane process with real ports and service calls: a peer component in
// this process, wired with flush connections, sends joint states and marker
// lists at 1 kHz and records "dq_ref_out" and "end_pose_out"; the expected
// commands come from the same classes run here on the same model.
#include "ArmPeer.h"
#include "Interpolation.h"
#include "JointMove.h"
#include "Marker.h"
#include "ArmSamples.h"
#include "ServiceArgs.h"

#include <ModelLoad.h>
#include <rtctl/RtcClient.h>
#include <testing/Binaries.h>
#include <testing/ChildProcess.h>
#include <testing/Components.h>
#include <testing/Eventually.h>
#include <testing/ModelLoaderProcess.h>
#include <testing/PeerHost.h>
#include <testing/RunFolder.h>
#include <testing/Samples.h>
#include <testing/Text.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace
{
using arm_test::Values;
using ostra::test::ChildProcess;
using ostra::test::lines;
using ostra::test::occurrences;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const Values kBent = {0.1, 1.2345678, 0.6, 0.2, -0.5, 0.1};  // within every limit [rad]
const char* const kLogs[7] = {"log_dq_ref_out.dat", "log_q_cur_in.dat", "log_marker_in.dat",
                              "log_end_pose_out.dat", "log_xyzrpy.dat", "log_q_ref.dat",
                              "log_dq_ref.dat"};

::testing::Environment* const kLoader =
    ::testing::AddGlobalTestEnvironment(new ostra::test::ModelLoaderEnvironment);

// A log line as the component writes it: counter, then ", value" each.
std::string logLine(int counter, const Values& values, int precision)
{
  std::ostringstream out;
  out.precision(precision);
  out << counter;
  for (double v : values)
    out << ", " << v;
  return out.str();
}

// The numbers of one log line after the counter.
Values logValues(const std::string& line)
{
  Values v;
  std::istringstream in(line);
  std::string field;
  std::getline(in, field, ',');
  while (std::getline(in, field, ','))
    v.push_back(std::stod(field));
  return v;
}

bool allFinite(const Values& v)
{
  for (double x : v)
    if (!std::isfinite(x))
      return false;
  return true;
}

// One Norvane process in <run>/run/<name>, its component found, activated on
// request and wired to a fresh peer.
class NorvaneProcess
{
public:
  NorvaneProcess(const ostra::test::RunFolder& run, const std::string& name, bool with_log,
                 bool model_reachable = true)
    : m_name(name)
  {
    ostra::test::PeerHost& host = ostra::test::PeerHost::instance();
    if (model_reachable)
    {
      m_work_dir = run.workDir(name, with_log);
    }
    else
    {
      // Two levels below a folder without model/.
      m_work_dir = run.root();
      for (const std::string& level : {std::string("nomodel"), std::string("run"), name})
      {
        m_work_dir += "/" + level;
        mkdir(m_work_dir.c_str(), 0755);
      }
      if (with_log)
        mkdir((m_work_dir + "/log").c_str(), 0755);
    }
    ostra::test::ChildOptions options;
    options.cwd = m_work_dir;
    m_process.reset(new ChildProcess(
        {ostra::test::norvaneBinary(), "-f", "/dev/null", "-o",
         "corba.nameservers:" + host.naming().address(), "-o",
         "naming.formats:" + name + ".host_cxt/%n.rtc"},
        options));
    if (!m_process->waitForOutput("---------- on Initialize ----------", 30.0))
      throw std::runtime_error("Norvane did not initialise: " + m_process->describe());

    rtctl::RtcClient client(host.orb(), host.naming().address());
    const std::string path = name + ".host_cxt/RelativePositionControl0.rtc";
    m_component = ostra::test::waitForComponent(client, path, 5.0);
    if (CORBA::is_nil(m_component))
      throw std::runtime_error("Norvane is not bound as " + path);

    m_peer = host.create<arm_test::ArmPeer>("ArmPeer");
    m_peer->connectTo(m_component);
  }

  ~NorvaneProcess()
  {
    m_peer->exit();
    m_process->terminate();
  }

  void activate() { lifecycle(&rtctl::RtcClient::activate, "---------- on Activated ----------"); }
  void deactivate()
  {
    lifecycle(&rtctl::RtcClient::deactivate, "---------- on Deactivated ----------");
  }

  // Sends the joint state `cycles` times at 1 kHz, with `markers` before
  // every cycle whose index is a multiple of marker_every (0: none).
  void run(const Values& q, int cycles, const Values& markers = Values(), int marker_every = 0)
  {
    auto next = std::chrono::steady_clock::now();
    for (int c = 0; c < cycles; ++c)
    {
      if (marker_every > 0 && c % marker_every == 0)
        m_peer->sendMarkers(markers);
      m_peer->sendJoints(q);
      next += std::chrono::milliseconds(1);
      std::this_thread::sleep_until(next);
    }
  }

  // The lines of log `file` once it holds `count` of them (a cycle's lines
  // reach the file within the log writer's period), or all it holds after 5 s.
  std::vector<std::string> logLines(const char* file, std::size_t count) const
  {
    std::vector<std::string> got;
    ostra::test::eventually(
        [&] {
          got = lines(ostra::test::readFile(m_work_dir + "/log/" + file));
          return got.size() >= count;
        },
        5.0);
    return got;
  }

  arm_test::ArmPeer& peer() { return *m_peer; }
  RelativePositionControlService_ptr service() { return m_peer->service(); }
  ChildProcess& process() { return *m_process; }
  const std::string& workDir() const { return m_work_dir; }

private:
  void lifecycle(RTC::ReturnCode_t (*call)(RTC::RTObject_ptr), const std::string& banner)
  {
    const std::size_t before = occurrences(m_process->output(), banner);
    ASSERT_EQ(call(m_component), RTC::RTC_OK);
    for (int attempt = 0; attempt < 400 && occurrences(m_process->output(), banner) == before;
         ++attempt)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(occurrences(m_process->output(), banner), before + 1) << m_process->describe();
  }

  std::string m_name;
  std::string m_work_dir;
  std::unique_ptr<ChildProcess> m_process;
  RTC::RTObject_var m_component;
  arm_test::ArmPeer* m_peer = nullptr;
};

using arm_test::doubles;

class NorvaneTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    ::testing::internal::CaptureStderr();
    ModelLoad(body, arm_test::modelPath());
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(model.setup(body, "BASE", "J6", 0));
  }

  // "end_pose_out" as the model reports it at angles q.
  Values endPoseAt(const Values& q)
  {
    model.update(ostra::test::sequence(q));
    RTC::TimedDoubleSeq out;
    model.get_end_pose(out);
    return ostra::test::values(out);
  }

  std::string name() const
  {
    return std::string("arm_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  ostra::test::RunFolder run;
  hrp::BodyPtr body;
  Marker model;
};

TEST_F(NorvaneTest, StoppedCyclesCommandZeroAndLogWithFiveAndSixDigits)
{
  NorvaneProcess arm(run, name(), true);
  arm.activate();
  arm.run(kBent, 20);
  const std::vector<Values> dq = ostra::test::values(arm.peer().dq_ref_out.samples());
  const std::vector<Values> poses = ostra::test::values(arm.peer().end_pose_out.samples());
  ASSERT_EQ(dq.size(), 20u);
  ASSERT_EQ(poses.size(), 20u);
  const Values pose = endPoseAt(kBent);
  for (std::size_t k = 0; k < dq.size(); ++k)
  {
    EXPECT_EQ(dq[k], Values(6, 0.0)) << k;
    EXPECT_EQ(poses[k], pose) << k;
  }

  const std::vector<std::string> q_log = arm.logLines("log_q_cur_in.dat", 20);
  const std::vector<std::string> marker_log = arm.logLines("log_marker_in.dat", 20);
  const std::vector<std::string> xyzrpy_log = arm.logLines("log_xyzrpy.dat", 20);
  const std::vector<std::string> pose_log = arm.logLines("log_end_pose_out.dat", 20);
  const std::vector<std::string> q_ref_log = arm.logLines("log_q_ref.dat", 20);
  ASSERT_EQ(q_log.size(), 20u);
  for (int k = 1; k <= 20; ++k)
  {
    EXPECT_EQ(q_log[k - 1], logLine(k, kBent, 5));
    EXPECT_NE(q_log[k - 1].find(", 1.2346,"), std::string::npos);
    EXPECT_EQ(marker_log[k - 1], std::to_string(k));  // no marker yet
    EXPECT_EQ(q_ref_log[k - 1], std::to_string(k));   // no joint move yet
    EXPECT_EQ(pose_log[k - 1], logLine(k, pose, 5));
    const Values xyzrpy = logValues(xyzrpy_log[k - 1]);
    EXPECT_EQ(xyzrpy.size(), 12u);
    for (double v : xyzrpy)
      EXPECT_EQ(v, 0.0);
  }
  EXPECT_EQ(arm.logLines("log_dq_ref_out.dat", 20)[0], logLine(1, Values(6, 0.0), 6));
}

TEST_F(NorvaneTest, JointMoveFollowsItsTrajectoryAndIgnoresARestartWithoutStop)
{
  NorvaneProcess arm(run, name(), true);
  arm.activate();
  arm.run(kBent, 5);

  const Values target_deg = {10, 60, 40, 5, -20, 15};
  ASSERT_TRUE(arm.service()->setJoints(doubles(target_deg), 1.0));
  arm.service()->moveJoints_start();
  arm.run(kBent, 500);
  // A new target without a stop: the running move stays in force.
  ASSERT_TRUE(arm.service()->setJoints(doubles({0, 0, 0, 0, 0, 0}), 0.5));
  arm.service()->moveJoints_start();
  arm.run(kBent, 600);

  Interpolation expected;
  Interpolation::Vector start(6), goal(6), zero(6, 0.0);
  for (int i = 0; i < 6; ++i)
  {
    start(i) = kBent[i];
    goal(i) = 3.141592 * target_deg[i] / 180.0;
  }
  ASSERT_TRUE(expected.calc(start, zero, zero, goal, zero, zero, 0.001, 1.0));

  const std::vector<Values> dq = ostra::test::values(arm.peer().dq_ref_out.samples());
  ASSERT_EQ(dq.size(), 1105u);
  // Once the samples have run out, the arm (which never followed) is driven
  // towards the goal by the settling correction, within 90 % of the limits.
  const Values limits = {1.5, 1.2, 1.5, 2.0, 2.0, 3.0};  // the model's arm velocity limits [rad/s]
  Values settling(6);
  for (int i = 0; i < 6; ++i)
    settling[i] = std::max(-0.9 * limits[i], std::min(0.9 * limits[i], JointMove::kSettleGain * (goal(i) - kBent[i])));
  Interpolation::Vector pos, vel;
  for (int k = 0; k < 1105; ++k)
  {
    const int sample = k - 5;
    if (sample >= 0 && expected.getValue(sample, pos, vel))
    {
      for (int i = 0; i < 6; ++i)
        ASSERT_EQ(dq[k][i], vel(i)) << "cycle " << k << " joint " << i;
    }
    else
    {
      ASSERT_EQ(dq[k], sample < 0 ? Values(6, 0.0) : settling) << "cycle " << k;
    }
  }
  EXPECT_EQ(dq[5], Values(6, 0.0));  // sample 0, at t = 0

  // Six significant digits for the command, five for the trajectory sample.
  const std::vector<std::string> out_log = arm.logLines("log_dq_ref_out.dat", 1105);
  const std::vector<std::string> traj_log = arm.logLines("log_dq_ref.dat", 1105);
  const std::vector<std::string> q_ref_log = arm.logLines("log_q_ref.dat", 1105);
  ASSERT_EQ(out_log.size(), 1105u);
  EXPECT_EQ(q_ref_log[4], "5");
  for (int k = 5; k < 1005; ++k)
  {
    ASSERT_EQ(out_log[k], logLine(k + 1, dq[k], 6));
    ASSERT_EQ(traj_log[k], logLine(k + 1, dq[k], 5));
    ASSERT_TRUE(expected.getValue(k - 5, pos, vel));
    ASSERT_EQ(q_ref_log[k], logLine(k + 1, Values(pos.begin(), pos.end()), 5));
  }
  EXPECT_NE(out_log[500], traj_log[500]);

  // Stop, target and start between two cycles: no cycle sees mode 0, yet the
  // stop ends the finished move and the next cycle plans the new one.
  arm.service()->stop();
  ASSERT_TRUE(arm.service()->setJoints(doubles({0, 0, 0, 0, 0, 0}), 0.5));
  arm.service()->moveJoints_start();
  arm.run(kBent, 3);
  // Cycles first.. of the commands follow the 0.5 s move from `from` to all
  // zeros, beginning with its sample 0 (at rest).
  const auto expectMoveToZeros = [&](const Values& from, std::size_t first, std::size_t total) {
    Interpolation move;
    for (int i = 0; i < 6; ++i)
      start(i) = from[i];
    ASSERT_TRUE(move.calc(start, zero, zero, Interpolation::Vector(6, 0.0), zero, zero, 0.001, 0.5));
    const std::vector<Values> sent = ostra::test::values(arm.peer().dq_ref_out.samples());
    ASSERT_EQ(sent.size(), total);
    for (std::size_t k = first; k < total; ++k)
    {
      ASSERT_TRUE(move.getValue(static_cast<int>(k - first), pos, vel));
      for (int i = 0; i < 6; ++i)
        EXPECT_EQ(sent[k][i], vel(i)) << k;
      EXPECT_EQ(sent[k] == Values(6, 0.0), k == first) << k;
    }
  };
  expectMoveToZeros(kBent, 1105, 1108);

  // After a stop and one stopped cycle, a new move is planned from the angles
  // measured then.
  arm.service()->stop();
  const Values moved = {0.2, 1.0, 0.5, 0.1, -0.4, 0.0};
  arm.run(moved, 1);
  ASSERT_TRUE(arm.service()->setJoints(doubles({0, 0, 0, 0, 0, 0}), 0.5));
  arm.service()->moveJoints_start();
  arm.run(moved, 3);
  EXPECT_EQ(ostra::test::values(arm.peer().dq_ref_out.samples()).at(1108), Values(6, 0.0));
  expectMoveToZeros(moved, 1109, 1112);
}

TEST_F(NorvaneTest, ReactivationEmptiesTheLogsAndRestartsTheCounter)
{
  NorvaneProcess arm(run, name(), true);
  arm.activate();
  arm.run(kBent, 30);
  arm.deactivate();
  // Listeners stay installed: cycles still run, their log lines are dropped.
  arm.run(kBent, 4);
  EXPECT_EQ(arm.peer().dq_ref_out.count(), 34u);
  arm.activate();
  arm.run(kBent, 3);
  for (const char* file : kLogs)
  {
    const std::vector<std::string> log = arm.logLines(file, 3);
    ASSERT_EQ(log.size(), 3u) << file;
    for (int k = 1; k <= 3; ++k)
      EXPECT_EQ(log[k - 1].substr(0, log[k - 1].find(',')), std::to_string(k)) << file;
  }
  EXPECT_EQ(occurrences(arm.process().output(), "---------- on Activated ----------"), 2u);
}

class ServoTest : public NorvaneTest
{
protected:
  // A marker list whose first marker sits at T_end_marker = (I, p_end) at
  // the current end pose, so that the identity offset asks for a move of
  // p_end and the reference pose for a move of p_end - offset.
  Values markerInEndFrame(const hrp::Vector3& p_end, double conf)
  {
    const hrp::Sensor* camera = body->sensor(hrp::Sensor::VISION, 0);
    const hrp::Matrix33 R_cam = camera->localR;
    const hrp::Vector3 p_cam = camera->localPos;
    // T_camera_marker = inverse(T_end_camera) * (I, p_end)
    return arm_test::markerRecord(conf, R_cam.transpose(), R_cam.transpose() * (p_end - p_cam));
  }

  // Servo steps as the cycle computes them: update, then set_offset with the
  // reference pose, then the step, then the velocity limit.
  Values servoCommand(const Values& q, const Values& ref_pose)
  {
    model.update(ostra::test::sequence(q));
    Marker::Vector pose(12);
    std::copy(ref_pose.begin(), ref_pose.end(), pose.begin());
    model.set_offset(pose);
    Marker::Vector dq = model.calc_delta_q();
    for (std::size_t i = 0; i < dq.size(); ++i)
      dq(i) = (dq(i) * 0.001) / 0.001;
    model.check_joint_velocity_limit(dq);
    return Values(dq.begin(), dq.end());
  }

  const Values kRefPose = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 20};  // marker 20 mm along end z
  const hrp::Vector3 kMarkerAt = hrp::Vector3(0.004, -0.003, 0.012);
};

TEST_F(ServoTest, ServoStepPerMarkerSampleFirstWithTheIdentityOffset)
{
  NorvaneProcess arm(run, name(), true);
  arm.activate();
  arm.run(kBent, 3);
  ASSERT_TRUE(arm.service()->setReferencePose(doubles(kRefPose)));
  arm.service()->RelativePositionControl_start();
  const Values markers = markerInEndFrame(kMarkerAt, 0.95);
  arm.run(kBent, 40, markers, 10);

  model.set_cur_marker(ostra::test::sequence(markers));
  const Values first = servoCommand(kBent, kRefPose);   // reference from the identity offset
  const Values second = servoCommand(kBent, kRefPose);  // reference from the reference pose
  ASSERT_NE(first, Values(6, 0.0));
  ASSERT_NE(second, Values(6, 0.0));
  ASSERT_NE(first, second);

  const std::vector<Values> dq = ostra::test::values(arm.peer().dq_ref_out.samples());
  const std::vector<Values> poses = ostra::test::values(arm.peer().end_pose_out.samples());
  ASSERT_EQ(dq.size(), 43u);
  const Values measured_pose = endPoseAt(kBent);
  for (int k = 0; k < 43; ++k)
  {
    const Values& expected = k < 3 ? Values(6, 0.0) : (k < 13 ? first : second);
    for (int i = 0; i < 6; ++i)
      EXPECT_DOUBLE_EQ(dq[k][i], expected[i]) << "cycle " << k << " joint " << i;
    // The servo step leaves the model at the measured angles.
    EXPECT_EQ(poses[k], measured_pose) << "cycle " << k;
  }

  const std::vector<std::string> marker_log = arm.logLines("log_marker_in.dat", 43);
  ASSERT_EQ(marker_log.size(), 43u);
  EXPECT_EQ(marker_log[2], "3");
  EXPECT_EQ(marker_log[3], logLine(4, markers, 5));
  const Values xyzrpy = logValues(arm.logLines("log_xyzrpy.dat", 43)[20]);
  ASSERT_EQ(xyzrpy.size(), 12u);
  EXPECT_NE(Values(xyzrpy.begin(), xyzrpy.begin() + 6), Values(xyzrpy.begin() + 6, xyzrpy.end()));

  // Started again after a stop with no new marker: the last step is repeated.
  arm.service()->stop();
  arm.run(kBent, 2);
  ASSERT_TRUE(arm.service()->setReferencePose(doubles(kRefPose)));
  arm.service()->RelativePositionControl_start();
  arm.run(kBent, 5);
  const std::vector<Values> later = ostra::test::values(arm.peer().dq_ref_out.samples());
  ASSERT_EQ(later.size(), 50u);
  EXPECT_EQ(later[43], Values(6, 0.0));
  EXPECT_EQ(later[44], Values(6, 0.0));
  for (int k = 45; k < 50; ++k)
    EXPECT_EQ(later[k], dq[42]) << k;
}

TEST_F(ServoTest, BadSamplesAreReportedAndNeverReachTheCommand)
{
  NorvaneProcess arm(run, name(), true);
  arm.activate();
  ASSERT_TRUE(arm.service()->setReferencePose(doubles(kRefPose)));
  arm.service()->RelativePositionControl_start();
  const Values markers = markerInEndFrame(kMarkerAt, 0.95);
  arm.run(kBent, 5, markers, 1);
  const Values measured_pose = endPoseAt(kBent);

  // Joint samples of another length are dropped whole.
  for (std::size_t len : {0u, 5u, 7u, 600u})
    arm.run(Values(len, 0.1), 2);
  EXPECT_EQ(arm.peer().dq_ref_out.count(), 5u);
  EXPECT_EQ(occurrences(arm.process().errors(), "[check_joint_limit] size error.\n"), 8u);
  EXPECT_EQ(arm.logLines("log_dq_ref_out.dat", 5).size(), 5u);

  // NaN, infinite and out-of-limit angles: rejected, the model keeps the
  // previous angles.
  Values nan_q = kBent, inf_q = kBent, far_q = kBent;
  nan_q[2] = kNaN;
  inf_q[0] = -std::numeric_limits<double>::infinity();
  far_q[4] = 7.0;
  arm.run(nan_q, 1);
  arm.run(inf_q, 1);
  arm.run(far_q, 1);
  const std::string errors = arm.process().errors();
  EXPECT_NE(errors.find("[check_joint_limit] angle limit over. joint = 2\n"), std::string::npos);
  EXPECT_NE(errors.find("[check_joint_limit] angle limit over. joint = 0\n"), std::string::npos);
  EXPECT_NE(errors.find("[check_joint_limit] angle limit over. joint = 4\n"), std::string::npos);

  // Markers: a length that is no multiple of 20, NaN poses and confidences,
  // and a very long list.
  arm.run(kBent, 1, Values(21, 0.5), 1);
  EXPECT_TRUE(arm.process().waitForOutput("[set_cur_marker] size error.", 5.0));
  Values nan_marker = markers;
  nan_marker[11] = kNaN;
  arm.run(kBent, 3, nan_marker, 1);
  Values nan_conf = markers;
  nan_conf[4] = kNaN;
  arm.run(kBent, 2, nan_conf, 1);
  Values many;
  for (int k = 0; k < 2000; ++k)
    many.insert(many.end(), markers.begin(), markers.end());
  arm.run(kBent, 2, many, 1);
  arm.run(kBent, 3, markers, 1);

  const std::vector<Values> dq = ostra::test::values(arm.peer().dq_ref_out.samples());
  const std::vector<Values> poses = ostra::test::values(arm.peer().end_pose_out.samples());
  ASSERT_EQ(dq.size(), 5u + 3u + 1u + 3u + 2u + 2u + 3u);
  for (std::size_t k = 0; k < dq.size(); ++k)
  {
    ASSERT_EQ(dq[k].size(), 6u) << k;
    EXPECT_TRUE(allFinite(dq[k])) << k;
    EXPECT_EQ(poses[k], measured_pose) << k;
  }
  // The NaN marker gives no step at all.
  EXPECT_EQ(dq[9], Values(6, 0.0));
  EXPECT_TRUE(arm.process().running());
}

TEST_F(NorvaneTest, AnswerFromInsideTheCommandDeliveryDoesNotDeadlock)
{
  NorvaneProcess arm(run, name(), true);
  arm.activate();
  arm.run(kBent, 2);
  // Each command is answered with a joint state from inside its delivery, so
  // cycles arrive while the component is still writing its outputs.
  arm.peer().echoJointsOnCommand(kBent, 20);
  arm.run(kBent, 1);
  arm.run(kBent, 3);
  EXPECT_EQ(arm.peer().dq_ref_out.count(), 2u + 1u + 20u + 3u);
  EXPECT_EQ(arm.peer().end_pose_out.count(), 26u);
  EXPECT_EQ(arm.logLines("log_dq_ref_out.dat", 26).size(), 26u);
}

TEST_F(NorvaneTest, WithoutALogFolderTheComponentRunsAndWritesNoLogs)
{
  NorvaneProcess arm(run, name(), false);
  arm.activate();
  arm.run(kBent, 10);
  EXPECT_EQ(arm.peer().dq_ref_out.count(), 10u);
  struct stat info;
  EXPECT_NE(stat((arm.workDir() + "/log").c_str(), &info), 0);
}

TEST_F(NorvaneTest, WithoutAModelTheComponentCommandsZero)
{
  NorvaneProcess arm(run, name(), true, false);
  EXPECT_TRUE(arm.process().waitForOutput("[ModelLoad]: failed to load model[", 5.0,
                                          ChildProcess::Stream::Errors));
  EXPECT_TRUE(arm.process().waitForOutput("name error: base= BASE", 5.0, ChildProcess::Stream::Errors));
  arm.activate();
  ASSERT_TRUE(arm.service()->setJoints(doubles({10, 20, 30, 40, 50, 60}), 0.2));
  arm.service()->moveJoints_start();
  arm.run(kBent, 20);
  arm.service()->stop();
  ASSERT_TRUE(arm.service()->setReferencePose(doubles({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 20})));
  arm.service()->RelativePositionControl_start();
  arm.run(kBent, 20, arm_test::markerRecord(0.95, hrp::Matrix33::Identity(), hrp::Vector3(0, 0, 0.1)), 5);
  const std::vector<Values> dq = ostra::test::values(arm.peer().dq_ref_out.samples());
  const std::vector<Values> poses = ostra::test::values(arm.peer().end_pose_out.samples());
  ASSERT_EQ(dq.size(), 40u);
  for (std::size_t k = 0; k < dq.size(); ++k)
  {
    EXPECT_EQ(dq[k], Values(6, 0.0)) << k;
    EXPECT_TRUE(poses[k].empty()) << k;
  }
  EXPECT_TRUE(arm.process().running());
}
}  // namespace
