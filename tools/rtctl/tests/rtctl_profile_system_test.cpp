// rtctl save and restore on the whole system, every process real, started by
// the launcher from each shipped deployment file: the system saved, every
// connection torn down, the file restored, and the arm then moves on keys 1
// and 3 as after the launch.
#include "LaunchedSystem.h"

#include <rtctl/RtcClient.h>

#include <testing/PeerHost.h>
#include <testing/RunFolder.h>
#include <testing/Text.h>

#include <gtest/gtest.h>

namespace ostra::test
{
namespace
{
constexpr double kMoveTimeout_s = 60.0;

struct ShippedDeployment
{
  const char* file;  // in launcher/
  size_t direct;     // direct connections among the data connections
};

// Removes every connector of every port of every component; returns how many.
int tearDown(const rtctl::RtcClient& client)
{
  int removed = 0;
  for (const rtctl::ListedComponent& comp : client.list())
  {
    RTC::PortServiceList_var ports = comp.ref->get_ports();
    for (CORBA::ULong i = 0; i < ports->length(); ++i)
    {
      RTC::ConnectorProfileList_var held = ports[i]->get_connector_profiles();
      for (CORBA::ULong k = 0; k < held->length(); ++k)
        removed += ports[i]->disconnect(held[k].connector_id) == RTC::RTC_OK ? 1 : 0;
    }
  }
  return removed;
}

class SavedSystem : public ::testing::TestWithParam<ShippedDeployment>
{
};

TEST_P(SavedSystem, RestoredAfterItsConnectionsWereTornDownTheArmMovesOnKeys1And3)
{
  LaunchOptions options;
  options.deployment = shippedDeployment(GetParam().file);
  LaunchedSystem sys(options);
  ASSERT_TRUE(sys.waitForPrompt(1, 90.0)) << sys.launcher().describe();
  RobotModel model;

  // The launcher's connections carry the out-port's data type (four data
  // connections of the combiner).
  std::string combiner;
  ASSERT_EQ(rtctl(sys.naming(), {"show", "dq_combine0"}, &combiner), 0);
  EXPECT_EQ(occurrences(combiner, "      dataport.data_type: IDL:RTC/TimedDoubleSeq:1.0\n"), 4u) << combiner;

  const std::string path = sys.runDir() + "/system.xml";
  std::string out;
  ASSERT_EQ(rtctl(sys.naming(), {"save", "-o", path}, &out), 0) << out;
  EXPECT_EQ(out, "saved 7 components, 14 data and 3 service connections to " + path + "\n");
  const std::string saved = readFile(path);
  EXPECT_EQ(occurrences(saved, "rts:interfaceType=\"direct\""), GetParam().direct) << saved;
  // Each with the out-port's type, as the launcher's connections carry it.
  EXPECT_EQ(occurrences(saved, "rts:dataType=\"IDL:RTC/Timed"), 14u) << saved;

  rtctl::RtcClient client(PeerHost::instance().orb(), sys.naming());
  // Every connection has two ends, and each end is removed from either side.
  EXPECT_GE(tearDown(client), 17);
  EXPECT_EQ(tearDown(client), 0);

  ASSERT_EQ(rtctl(sys.naming(), {"restore", path}, &out), 0) << out << " (run folder " << sys.runDir() << ")";
  EXPECT_EQ(out.substr(0, 41), "restored 17 connections (0 there already)") << out;
  ASSERT_EQ(rtctl(sys.naming(), {"show", "dq_combine0"}, &combiner), 0);
  EXPECT_EQ(occurrences(combiner, "dataport.interface_type: direct\n"), GetParam().direct) << combiner;
  EXPECT_EQ(occurrences(combiner, "      dataport.data_type: IDL:RTC/TimedDoubleSeq:1.0\n"), 4u) << combiner;

  const std::string moved = servoKeys1And3(sys, model, kMoveTimeout_s);
  EXPECT_EQ(moved, "") << "run folder " << sys.runDir();
}

INSTANTIATE_TEST_SUITE_P(Deployments, SavedSystem,
                         ::testing::Values(ShippedDeployment{"local.deploy", 0},
                                           ShippedDeployment{"local-colocated.deploy", 4}),
                         [](const ::testing::TestParamInfo<ShippedDeployment>& info) {
                           return info.param.direct == 0 ? std::string("OneProcessEach")
                                                         : std::string("ChainColocated");
                         });
}  // namespace
}  // namespace ostra::test
