// rtctl record and replay on the whole system, every process real, started by
// the launcher: five seconds of the closed loop servoing in mode 2 recorded
// without a dropped sample, then the arm controller's recorded inputs replayed
// into a freshly started arm controller in mode 2 with the same reference,
// whose commands must equal the recorded ones sample for sample.
#include "LaunchedSystem.h"

#include "RelativePositionControlService.hh"

#include <rtctl/RtcClient.h>

#include <testing/Binaries.h>
#include <testing/Components.h>
#include <testing/PeerHost.h>
#include <testing/RunFolder.h>
#include <testing/SampleRecorder.h>
#include <testing/Samples.h>
#include <testing/Text.h>

#include <rtm/CorbaConsumer.h>
#include <rtm/CorbaPort.h>
#include <rtm/DataFlowComponentBase.h>
#include <rtm/DataInPort.h>

#include <gtest/gtest.h>

#include "RecordedRows.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <thread>

namespace ostra::test
{
namespace
{
constexpr double kWait_s = 60.0;
const char* const kReplayArm = "replay.host_cxt/RelativePositionControl0.rtc";

// Faces the replayed arm controller: keeps every "dq_ref_out" sample and
// calls its service.
class ArmWatcher : public RTC::DataFlowComponentBase
{
 public:
  explicit ArmWatcher(RTC::Manager* manager)
    : RTC::DataFlowComponentBase(manager), m_dqIn("dq", m_dq), m_servicePort("RelativePositionControlService")
  {
  }
  RTC::ReturnCode_t onInitialize() override
  {
    addInPort("dq", m_dqIn);
    m_dqIn.addConnectorDataListener(RTC::ON_BUFFER_WRITE, &dq_ref_out, false);
    m_servicePort.registerConsumer("RelativePositionControlService", "RelativePositionControlService", m_service);
    addPort(m_servicePort);
    return RTC::RTC_OK;
  }
  RelativePositionControlService_ptr service() { return m_service._ptr(); }

  SampleRecorder<RTC::TimedDoubleSeq> dq_ref_out;

 private:
  RTC::TimedDoubleSeq m_dq;
  RTC::InPort<RTC::TimedDoubleSeq> m_dqIn;
  RTC::CorbaPort m_servicePort;
  RTC::CorbaConsumer<RelativePositionControlService> m_service;
};

struct Recorded
{
  std::vector<std::vector<double>> dq;  // the arm's commands, in order
  size_t q_count = 0;                   // joint states of the arm
  std::vector<size_t> marker_at;        // per marker list: the joint states recorded before it
};

// The recording read with SQLite itself: TimedDoubleSeq samples decoded from
// their little-endian CDR bytes (count at offset 8, doubles from offset 16).
Recorded readRecording(const std::string& path)
{
  Recorded r;
  forEachRecordedSample(path, [&](const std::string& spec, const char* cdr, int, std::int64_t) {
    if (spec == "dq_combine0:q_arm_cur_out")
      ++r.q_count;
    else if (spec == "MarkerRecognizer0:marker_out")
      r.marker_at.push_back(r.q_count);
    else if (spec == "RelativePositionControl0:dq_ref_out")
    {
      std::uint32_t n = 0;
      std::memcpy(&n, cdr + 8, 4);
      std::vector<double> v(n);
      if (n > 0) std::memcpy(v.data(), cdr + 16, n * 8);
      r.dq.push_back(v);
    }
  });
  return r;
}

int runRtctl(const std::string& naming, const std::vector<std::string>& args, std::string& out, std::string& err)
{
  std::vector<std::string> argv = {rtctlBinary(), "-n", naming};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess tool(argv);
  const int status = tool.wait(kWait_s);
  out = tool.output();
  err = tool.errors();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(RtctlSystem, ServoRecordingReplaysDeterministicallyIntoAFreshArmController)
{
  LaunchedSystem sys;
  ASSERT_TRUE(sys.waitForPrompt(1, 90.0)) << sys.launcher().describe();
  ASSERT_TRUE(sys.key("1"));
  ASSERT_TRUE(pollUntil([&] { return atInitialPose(sys.measured(), 1e-3); }, kWait_s)) << "initial pose not reached";
  ASSERT_TRUE(sys.key("3"));  // mode 2 towards the second reference pose
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  const std::string file = sys.runDir() + "/servo.rec";
  std::string out, err;
  ASSERT_EQ(runRtctl(sys.naming(),
                     {"record", "-o", file, "RelativePositionControl0:dq_ref_out", "dq_combine0:q_arm_cur_out",
                      "MarkerRecognizer0:marker_out", "RobotSim0:q_cur_out", "--duration", "5"},
                     out, err),
            0)
      << err;
  EXPECT_EQ(err, "");
  EXPECT_NE(out.find(" samples of 4 ports in 5."), std::string::npos) << out;
  EXPECT_NE(out.find(", 0 dropped\n"), std::string::npos) << out;

  const Recorded recorded = readRecording(file);
  // About 1000 joint states a second on a loaded machine still make 2500.
  EXPECT_GT(recorded.q_count, 2500u);
  ASSERT_GT(recorded.marker_at.size(), 50u);

  // A fresh arm controller in mode 2 with the console's key-3 reference.
  RunFolder folder;
  ChildProcess arm({norvaneBinary(), "-f", "/dev/null", "-o", "corba.nameservers:" + sys.naming(), "-o",
                    "naming.formats:replay.host_cxt/%n.rtc", "-o", "exec_cxt.periodic.rate:10"},
                   ChildOptions{folder.workDir("arm", true), {}});
  rtctl::RtcClient client(PeerHost::instance().orb(), sys.naming());
  RTC::RTObject_var fresh = waitForComponent(client, kReplayArm, kWait_s);
  ASSERT_FALSE(CORBA::is_nil(fresh)) << arm.describe();
  ArmWatcher* watcher = PeerHost::instance().create<ArmWatcher>("ArmWatcher");
  RTC::RTObject_var watcher_ref = watcher->getObjRef();
  connectPorts(fresh, "dq_ref_out", watcher_ref, "dq");
  connectPorts(watcher_ref, "RelativePositionControlService", fresh, "RelativePositionControlService");
  ASSERT_EQ(rtctl::RtcClient::activate(fresh), RTC::RTC_OK);
  doubleseq pose;
  const double key3[12] = {0, -1, 0, -30, -1, 0, 0, 5, 0, 0, -1, 103.5};
  pose.length(12);
  for (CORBA::ULong i = 0; i < 12; ++i) pose[i] = key3[i];
  watcher->service()->stop();
  watcher->service()->setReferencePose(pose);
  watcher->service()->RelativePositionControl_start();

  ASSERT_EQ(runRtctl(sys.naming(),
                     {"replay", file, std::string("q_arm_cur_out=") + kReplayArm + ":q_cur_in",
                      std::string("marker_out=") + kReplayArm + ":marker_in", "--rate", "0"},
                     out, err),
            0)
      << err;
  const std::vector<RTC::TimedDoubleSeq> replayed = watcher->dq_ref_out.samples();
  ASSERT_EQ(replayed.size(), recorded.q_count);

  // The recorded commands started a few joint states before or after the
  // recorded joint states (the ports were connected one after the other):
  // the offset is where most commands match.
  const std::vector<size_t>& at = recorded.marker_at;
  auto recordedDq = [&](size_t j, long offset) -> const std::vector<double>* {
    const long k = static_cast<long>(j) + offset;
    return k >= 0 && k < static_cast<long>(recorded.dq.size()) ? &recorded.dq[k] : nullptr;
  };
  long offset = 0;
  size_t best = 0;
  for (long o = -200; o <= 200; ++o)
  {
    size_t same = 0;
    for (size_t j = at[0]; j < replayed.size(); ++j)
      if (const std::vector<double>* d = recordedDq(j, o); d != nullptr && values(replayed[j]) == *d) ++same;
    if (same > best)
    {
      best = same;
      offset = o;
    }
  }

  // What is compared. The first marker list's servo step differs by design:
  // a fresh controller's first step after start aims with the identity offset
  // (the recorded one had the reference offset in force), so the comparison
  // starts at the second list. In mode 2 a controller computes a new step in
  // the cycle after a marker list and repeats it until the next, so the
  // recorded commands show at which joint state it took each list. Two
  // producers reach the recorder over threads of their own: a list that came
  // within some tens of microseconds of a joint state may be recorded on the
  // other side of it than the controller took it. Those lists (the recorded
  // step is not where the recorded order puts it) are counted and their
  // stretch of commands is not compared; every other stretch must match.
  std::vector<bool> compare(replayed.size(), false);
  size_t misplaced = 0;
  for (size_t i = 1; i < at.size(); ++i)
  {
    const size_t begin = at[i], end = i + 1 < at.size() ? at[i + 1] : replayed.size();
    const std::vector<double>* before = begin > 0 ? recordedDq(begin - 1, offset) : nullptr;
    const std::vector<double>* first = recordedDq(begin, offset);
    const bool stepped_here = before != nullptr && first != nullptr && *before != *first;
    misplaced += stepped_here ? 0 : 1;
    for (size_t j = begin; j < end && j < compare.size(); ++j) compare[j] = stepped_here;
  }
  // A list the controller took earlier than recorded (by more than one joint
  // state on a loaded machine) moves the end of the stretch before it: that
  // stretch is not compared either.
  for (size_t i = 2; i < at.size(); ++i)
    if (at[i] < compare.size() && !compare[at[i]])
      for (size_t j = at[i - 1]; j < at[i]; ++j) compare[j] = false;
  size_t compared = 0, different = 0, first_different = 0;
  for (size_t j = 0; j < replayed.size(); ++j)
  {
    const std::vector<double>* d = recordedDq(j, offset);
    if (!compare[j] || d == nullptr) continue;
    ++compared;
    if (values(replayed[j]) != *d && different++ == 0) first_different = j;
  }
  std::cout << "compared " << compared << " of " << replayed.size() << " commands; " << misplaced << " of "
            << at.size() - 1 << " marker lists recorded on the other side of a joint state" << std::endl;
  EXPECT_GT(compared, 1000u);
  EXPECT_EQ(different, 0u) << "of " << compared << " commands (offset " << offset << "), first at joint state "
                           << first_different;
  EXPECT_EQ(rtctl::RtcClient::exit(watcher_ref), RTC::RTC_OK);
  arm.terminate();
}
}  // namespace
}  // namespace ostra::test
