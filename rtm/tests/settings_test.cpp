// The typed configuration layer: each key's valid, invalid and edge values,
// the line an invalid one gives, and the connector policy read from profiles.
#include <rtm/ConnectorPolicy.h>
#include <rtm/NVUtil.h>
#include <rtm/Settings.h>

#include <gtest/gtest.h>

#include <set>
#include <sstream>

namespace
{
// One row of the table below. An empty error marks the text as valid and selects which half of the
// test body runs; a row that expects an error leaves typed empty, since it is not compared then.
struct ValueCase
{
  const char* key;
  const char* text;
  const char* typed;  // the value read back as text ("" for an error)
  const char* error;  // the line, "" when valid
};

// Reads the value through the getter that belongs to the key's type and turns it back into text,
// so that one string column can hold the expectation for every type. The getters throw
// RTC::SettingError on an invalid value, and the test relies on that exception passing through
// here.
std::string typedText(const RTC::Settings& s, const RTC::SettingSpec& spec)
{
  switch (spec.type)
  {
    case RTC::SettingSpec::kFlag: return s.flag(spec.key) ? "true" : "false";
    case RTC::SettingSpec::kNumber:
    {
      // A stream prints a double with up to six significant digits and no padding, so 1000 gives
      // "1000" and 0.001 gives "0.001". std::to_string would give "1000.000000" and match no row.
      std::ostringstream out;
      out << s.number(spec.key);
      return out.str();
    }
    case RTC::SettingSpec::kInteger: return std::to_string(s.integer(spec.key));
    case RTC::SettingSpec::kHostPorts:
    case RTC::SettingSpec::kEndpoints:
    {
      std::string joined;
      for (const std::string& e : s.list(spec.key)) joined += (joined.empty() ? "" : "|") + e;
      return joined;
    }
    // The remaining types are compared as text() returns them, which need not be the input:
    // "big,little" is expected to read as "big", its first entry.
    default: return s.text(spec.key);
  }
}

class SettingValues : public ::testing::TestWithParam<ValueCase>
{
};

// Sends the same text through three routes: the check of a single key, the check of a whole
// configuration and the typed getter. All three must agree, down to the wording of the error line.
TEST_P(SettingValues, ParseOrGiveOneLine)
{
  const ValueCase& c = GetParam();
  const RTC::SettingSpec* spec = RTC::findSetting(c.key);
  // An assertion rather than an expectation, because spec is dereferenced below; a misspelt key in
  // a row ends that case here.
  ASSERT_NE(spec, nullptr) << c.key;
  coil::Properties props;
  props.setProperty(c.key, c.text);
  // The configuration holds this one key, so the line from s.check() can be compared directly with
  // the key's own line.
  const RTC::Settings s(props);
  EXPECT_EQ(RTC::checkSetting(*spec, c.text), c.error);
  EXPECT_EQ(s.check(), c.error);
  if (*c.error == '\0')
  {
    EXPECT_EQ(typedText(s, *spec), c.typed);
  }
  else
  {
    // The failure after the call is reached only if the getter returns a value; the expected path
    // is the catch, where the exception must carry the same line as the two checks.
    try
    {
      typedText(s, *spec);
      ADD_FAILURE() << c.key << "='" << c.text << "' was accepted";
    }
    catch (const RTC::SettingError& e)
    {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

// Columns are key, text, typed value and error line. An empty text reads as the default where the
// row expects a value (push_rate gives 1000), but is itself the error for naming.formats. "nan"
// needs its own row because it compares false with both ends of a range, and 99999999999999999999
// because it does not fit in 64 bits.
INSTANTIATE_TEST_SUITE_P(
    Keys, SettingValues,
    ::testing::Values(
        // Flags: every spelling of yes and no, in any case; empty is the default.
        ValueCase{"exec_cxt.sync_transition", "false", "false", ""},
        ValueCase{"exec_cxt.sync_transition", "FALSE", "false", ""},
        ValueCase{"exec_cxt.sync_transition", "0", "false", ""},
        ValueCase{"exec_cxt.sync_transition", "No", "false", ""},
        ValueCase{"exec_cxt.sync_transition", "True", "true", ""},
        ValueCase{"exec_cxt.sync_transition", "", "true", ""},
        ValueCase{"exec_cxt.sync_transition", "off", "", "exec_cxt.sync_transition: 'off' is not YES or NO"},
        ValueCase{"naming.enable", " yes ", "true", ""},
        // Rates: inside the documented range, its ends, and what spun before.
        ValueCase{"exec_cxt.periodic.rate", "1000", "1000", ""},
        ValueCase{"exec_cxt.periodic.rate", "0.001", "0.001", ""},
        ValueCase{"exec_cxt.periodic.rate", "100000", "100000", ""},
        ValueCase{"exec_cxt.periodic.rate", "1e-12", "",
                  "exec_cxt.periodic.rate: '1e-12' is not a number from 0.001 to 100000 (Hz)"},
        ValueCase{"exec_cxt.periodic.rate", "1e6", "",
                  "exec_cxt.periodic.rate: '1e6' is not a number from 0.001 to 100000 (Hz)"},
        ValueCase{"exec_cxt.periodic.rate", "nan", "",
                  "exec_cxt.periodic.rate: 'nan' is not a number from 0.001 to 100000 (Hz)"},
        ValueCase{"exec_cxt.periodic.rate", "1000Hz", "",
                  "exec_cxt.periodic.rate: '1000Hz' is not a number from 0.001 to 100000 (Hz)"},
        ValueCase{"dataport.publisher.push_rate", "1e-10", "",
                  "dataport.publisher.push_rate: '1e-10' is not a number from 0.001 to 100000 (Hz)"},
        ValueCase{"dataport.publisher.push_rate", "", "1000", ""},
        ValueCase{"dataport.push_timeout", "0.003", "0.003", ""},
        ValueCase{"dataport.push_timeout", "0", "",
                  "dataport.push_timeout: '0' is not a number from 0.001 to 60 (s)"},
        // Integers: whole numbers in range only.
        ValueCase{"manager.rtprio", "99", "99", ""},
        ValueCase{"manager.rtprio", "100", "", "manager.rtprio: '100' is not an integer from 0 to 99"},
        ValueCase{"manager.rtprio", "1.5", "", "manager.rtprio: '1.5' is not an integer from 0 to 99"},
        ValueCase{"dataport.buffer.length", "0", "", "dataport.buffer.length: '0' is not an integer from 1 to 65536"},
        ValueCase{"corba.client_call_timeout", "99999999999999999999", "",
                  "corba.client_call_timeout: '99999999999999999999' is not an integer from 0 to 3600000 (ms)"},
        // Enums.
        ValueCase{"dataport.subscription_type", "periodic", "periodic", ""},
        ValueCase{"dataport.subscription_type", "Flush", "",
                  "dataport.subscription_type: 'Flush' is not one of flush, new, periodic"},
        ValueCase{"dataport.interface_type", "direct", "direct", ""},
        ValueCase{"dataport.interface_type", "shared_memory", "",
                  "dataport.interface_type: 'shared_memory' is not one of corba_cdr, direct"},
        ValueCase{"dataport.serializer.cdr.endian", "big,little", "big", ""},
        ValueCase{"dataport.serializer.cdr.endian", "little,middle", "",
                  "dataport.serializer.cdr.endian: 'little,middle' is not a list of little, big"},
        // Endpoint lists name the entry that is wrong.
        ValueCase{"corba.nameservers", "localhost, 127.0.0.1:2809", "localhost|127.0.0.1:2809", ""},
        ValueCase{"corba.nameservers", "a:1,127.0.0.1:99999", "", "corba.nameservers: '127.0.0.1:99999' is not host[:port]"},
        ValueCase{"corba.nameservers", "corbaloc::h:1/NameService", "corbaloc::h:1/NameService", ""},
        ValueCase{"corba.endpoints", ":0,all:2810", ":0|all:2810", ""},
        ValueCase{"corba.endpoints", "127.0.0.1:port", "", "corba.endpoints: '127.0.0.1:port' is not host:port"},
        ValueCase{"naming.formats", "", "", "naming.formats is empty"}));

TEST(SettingsTable, KeysAreUniqueAndDefaultsValid)
{
  std::set<std::string> keys;
  for (const RTC::SettingSpec& spec : RTC::settingSpecs())
  {
    // insert() returns false in second when the key is already in the set, so the message names
    // the repeated key.
    EXPECT_TRUE(keys.insert(spec.key).second) << spec.key << " is in the table twice";
    // A null default_value is passed over; every other default must pass the same check as a
    // user's text.
    if (spec.default_value != nullptr)
    {
      EXPECT_EQ(RTC::checkSetting(spec, spec.default_value), "") << spec.key;
    }
  }
  EXPECT_EQ(RTC::Settings(RTC::Settings::managerDefaults()).check(), "");
  EXPECT_EQ(RTC::Settings::managerDefaults().getProperty("exec_cxt.periodic.rate"), "1000");
  // Connector keys such as dataport.publisher.push_rate have defaults in the table, yet
  // managerDefaults() must not contain a dataport branch.
  EXPECT_EQ(RTC::Settings::managerDefaults().findNode("dataport"), nullptr);
}

TEST(SettingsTable, UnknownKeyIsAProgrammingError)
{
  coil::Properties props;
  // The expected type is std::logic_error, so that asking for a key outside the table shows up as
  // a mistake in the calling code and not as a bad value.
  EXPECT_THROW(RTC::Settings(props).flag("no.such.key"), std::logic_error);
}

// A connector profile with the two required keys (anys need the broker).
SDOPackage::NVList profile(std::initializer_list<std::pair<const char*, const char*>> entries)
{
  // ORB_init takes argc by reference and argv as writable strings, hence the named arrays instead
  // of literals. Being static, the broker starts on the first call and its reference is held for
  // all later ones.
  static int argc = 1;
  static char name[] = "settings_test";
  static char* argv[] = {name, nullptr};
  static CORBA::ORB_var orb = CORBA::ORB_init(argc, argv);
  SDOPackage::NVList nv;
  NVUtil::setString(nv, "dataport.interface_type", "corba_cdr");
  NVUtil::setString(nv, "dataport.dataflow_type", "push");
  for (const auto& e : entries) NVUtil::setString(nv, e.first, e.second);
  return nv;
}

// Reads several profiles into the same p, so the later expectations also show that a read leaves
// no value behind from the one before.
TEST(ConnectorPolicy, DefaultsAndSideSpecificKeys)
{
  RTC::ConnectorPolicy p;
  std::string error;
  ASSERT_TRUE(RTC::ConnectorPolicy::read(profile({}), "inport", p, error)) << error;
  EXPECT_EQ(p.subscription, RTC::ConnectorPolicy::kFlush);
  EXPECT_TRUE(p.little_endian);
  EXPECT_EQ(p.buffer_length, 8u);
  EXPECT_EQ(p.full_policy, RTC::ConnectorPolicy::kOverwrite);
  EXPECT_EQ(p.empty_policy, RTC::ConnectorPolicy::kReadback);
  EXPECT_EQ(p.fan_in, 100);
  EXPECT_FALSE(p.allow_dup_connection);

  // Mixes general keys with keys for the inport side. The buffer length is given as both 4 and 16:
  // the inport must take its own 16, the outport the general 4.
  const SDOPackage::NVList nv = profile({{"dataport.subscription_type", "periodic"},
                                         {"dataport.publisher.push_rate", "50"},
                                         {"dataport.buffer.length", "4"},
                                         {"dataport.inport.buffer.length", "16"},
                                         {"dataport.inport.buffer.write.full_policy", "block"},
                                         {"dataport.buffer.read.empty_policy", "do_nothing"},
                                         {"dataport.serializer.cdr.endian", "big"},
                                         {"dataport.allow_dup_connection", "yes"}});
  ASSERT_TRUE(RTC::ConnectorPolicy::read(nv, "inport", p, error)) << error;
  EXPECT_EQ(p.subscription, RTC::ConnectorPolicy::kPeriodic);
  EXPECT_DOUBLE_EQ(p.push_rate_hz, 50);
  EXPECT_EQ(p.buffer_length, 16u);
  EXPECT_EQ(p.full_policy, RTC::ConnectorPolicy::kBlock);
  EXPECT_EQ(p.empty_policy, RTC::ConnectorPolicy::kReadNothing);
  EXPECT_FALSE(p.little_endian);
  EXPECT_TRUE(p.allow_dup_connection);
  // The same list read for the other side: the inport keys no longer count, and the push timeout,
  // which the list does not set, is 0.25 s.
  ASSERT_TRUE(RTC::ConnectorPolicy::read(nv, "outport", p, error)) << error;
  EXPECT_EQ(p.buffer_length, 4u);
  EXPECT_DOUBLE_EQ(p.push_timeout_s, 0.25);
  ASSERT_TRUE(RTC::ConnectorPolicy::read(profile({{"dataport.outport.push_timeout", "0.004"}}), "outport", p, error))
      << error;
  EXPECT_DOUBLE_EQ(p.push_timeout_s, 0.004);
  // The block policy read into p earlier must be gone, as this profile does not set one.
  EXPECT_EQ(p.full_policy, RTC::ConnectorPolicy::kOverwrite);
}

TEST(ConnectorPolicy, RefusesWithTheKeyInOneLine)
{
  RTC::ConnectorPolicy p;
  std::string error;
  EXPECT_FALSE(RTC::ConnectorPolicy::read(profile({{"dataport.outport.publisher.push_rate", "1e-10"}}), "outport", p,
                                          error));
  // The line names the general key although the profile set the outport one.
  EXPECT_EQ(error, "connection refused: dataport.publisher.push_rate: '1e-10' is not a number from 0.001 to 100000 (Hz)");
  // Built by hand because profile() would add the dataflow type. The call to profile() above has
  // already started the broker that setString needs. The absent key is reported as an empty value.
  SDOPackage::NVList no_flow;
  NVUtil::setString(no_flow, "dataport.interface_type", "corba_cdr");
  EXPECT_FALSE(RTC::ConnectorPolicy::read(no_flow, "inport", p, error));
  EXPECT_EQ(error, "connection refused: dataport.dataflow_type: '' is not one of push, pull");
}
}  // namespace
