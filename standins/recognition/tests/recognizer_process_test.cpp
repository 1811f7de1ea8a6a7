// MarkerRecognizer in a real process: its settings as configuration
// parameters, read and changed through the SDO configuration interface as a
// generic tool does.
#include <testing/Binaries.h>
#include <testing/ChildProcess.h>
#include <testing/Components.h>
#include <testing/Eventually.h>
#include <testing/PeerHost.h>

#include <rtctl/RtcClient.h>

#include <rtm/NVUtil.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
TEST(RecognizerProcess, SettingsAreConfigurationParameters)
{
  ostra::test::PeerHost& host = ostra::test::PeerHost::instance();
  // An empty configuration file leaves the settings to the command line. Its keys are spelled
  // differently from the parameters: recognizer.noise.position sets noise_position.
  ostra::test::ChildProcess process({ostra::test::markerRecognizerBinary(), "-f", "/dev/null", "-o",
                                     "corba.nameservers:" + host.naming().address(), "-o", "recognizer.rate:20",
                                     "-o", "recognizer.noise.position:0.002", "-o",
                                     std::string("recognizer.model:") + OSTRA_SOURCE_DIR +
                                         "/model/Ostra/Ostra3_WithArm_withCamera.wrl"});
  rtctl::RtcClient client(host.orb(), host.naming().address());
  RTC::RTObject_var recognizer = ostra::test::waitForComponent(client, "MarkerRecognizer0", 30.0);
  ASSERT_FALSE(CORBA::is_nil(recognizer)) << process.describe();

  SDOPackage::Configuration_var config = recognizer->get_configuration();
  SDOPackage::ConfigurationSet_var defaults = config->get_configuration_set("default");
  std::vector<std::string> names;
  for (CORBA::ULong i = 0; i < defaults->configuration_data.length(); ++i)
    names.push_back(defaults->configuration_data[i].name.in());
  // Whole vectors are compared, so an added, missing or reordered parameter fails here.
  EXPECT_EQ(names, (std::vector<std::string>{"rate", "noise_position", "noise_rotation", "noise_seed", "marker0",
                                             "marker1", "marker2", "marker3"}));
  const auto value = [&](const char* key) { return NVUtil::toString(defaults->configuration_data, key); };
  EXPECT_EQ(value("rate"), "20");  // from its key
  EXPECT_EQ(value("noise_position"), "0.002");
  // No key was given for the seed, so 1 is its default.
  EXPECT_EQ(value("noise_seed"), "1");

  // Values are taken at the start of a cycle: the recognizer runs.
  ASSERT_EQ(rtctl::RtcClient::activate(recognizer), RTC::RTC_OK);
  // The set names just three parameters: a zero rate and a marker with three of its six numbers,
  // both to be refused, and a rotation noise to be taken.
  SDOPackage::ConfigurationSet set;
  set.id = "default";
  NVUtil::setString(set.configuration_data, "rate", "0");
  NVUtil::setString(set.configuration_data, "marker1", "0.1,0.2,0.3");
  NVUtil::setString(set.configuration_data, "noise_rotation", "0.01");
  // Both calls succeed despite the bad values. The component judges them afterwards, in its own
  // cycle, so the test looks for the refusals in its error output.
  ASSERT_TRUE(config->set_configuration_set_values(set));
  ASSERT_TRUE(config->activate_configuration_set("default"));
  // Of the three changed parameters, marker1 comes last in the list above, so its line is the one
  // to wait for; the output is then copied once for the checks.
  EXPECT_TRUE(ostra::test::eventually(
      [&] { return process.errors().find("marker1: ") != std::string::npos; }, 10.0))
      << process.describe();
  const std::string errors = process.errors();
  EXPECT_NE(errors.find("MarkerRecognizer0: configuration parameter rate: '0' is not a positive number; it keeps "
                        "its value\n"),
            std::string::npos)
      << errors;
  EXPECT_NE(errors.find("MarkerRecognizer0: configuration parameter marker1: '0.1,0.2,0.3' is not "
                        "\"x,y,z,roll,pitch,yaw\" (m, rad); it keeps its value\n"),
            std::string::npos)
      << errors;
  // A good value is taken without a message, even next to refused ones.
  EXPECT_EQ(errors.find("noise_rotation"), std::string::npos) << errors;
  EXPECT_TRUE(process.running());
  ASSERT_EQ(rtctl::RtcClient::deactivate(recognizer), RTC::RTC_OK);
}
}  // namespace
