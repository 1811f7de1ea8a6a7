// Configuration sets through the SDO Configuration interface, as a generic
// tool drives them, and the parameters bound to a component's members.
#include "RtmTestSupport.h"

#include <rtm/DataFlowComponentBase.h>
#include <rtm/NVUtil.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
// Two bound parameters; each callback records the values it sees.
class Configured : public RTC::DataFlowComponentBase
{
 public:
  // Built straight on the test ORB and root POA with no manager, so the fixture has to set the
  // name and properties and call initialize() itself.
  Configured() : RTC::DataFlowComponentBase(rtmtest::orb(), rtmtest::poa()) {}

  RTC::ReturnCode_t onInitialize() override
  {
    // These defaults differ from the "default" set's 3 and 1.5,2.5, so a test that reads 3 knows
    // the value came from the set and not from the binding.
    bindParameter("int_param", m_int, "-5");
    bindParameter("vec_param", m_vec, "0.5");
    return RTC::RTC_OK;
  }
  RTC::ReturnCode_t onActivated(RTC::UniqueId) override { return record("onActivated"); }
  RTC::ReturnCode_t onExecute(RTC::UniqueId) override { return record("onExecute"); }

  // A copy of both members as one callback saw them; `callback` points at a string literal, so it
  // stays valid in copies.
  struct Seen
  {
    const char* callback;
    int int_param;
    std::vector<double> vec_param;
  };
  // Returns a copy under the lock, because callbacks may append to the list while the test looks
  // through it.
  std::vector<Seen> seen()
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_seen;
  }
  // Until a callback has been recorded, this reads the bound members directly and leaves the
  // callback name empty. That is how the tests see the values of a component that was not
  // activated yet.
  Seen last()
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_seen.empty() ? Seen{"", m_int, m_vec} : m_seen.back();
  }

 private:
  // Copies both members in one step and returns RTC_OK, so recording never pushes the component
  // into its error state.
  RTC::ReturnCode_t record(const char* callback)
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_seen.push_back(Seen{callback, m_int, m_vec});
    return RTC::RTC_OK;
  }
  int m_int = 0;
  std::vector<double> m_vec;
  std::mutex m_mutex;
  std::vector<Seen> m_seen;
};

// A fresh component per test, with its configuration sets given as properties and the references a
// remote tool would use. The tests change sets through `config` and watch the effect through
// `comp`.
struct Fixture
{
  Fixture()
  {
    comp = new Configured;
    // The instance name starts the parse error lines that a test below compares word for word.
    comp->setInstanceName("Configured0");
    coil::Properties props;
    props["type_name"] = "Configured";
    // 200 Hz is one cycle every 5 ms, so the tests' 50 ms sleeps span about ten cycles.
    props["exec_cxt.periodic.rate"] = "200";
    props["conf.default.int_param"] = "3";
    props["conf.default.vec_param"] = "1.5,2.5";
    // "alt" has no vec_param, which lets a test check that activating it leaves that member alone.
    props["conf.alt.int_param"] = "7";
    props["conf.__widget__.int_param"] = "spin";
    comp->setProperties(props);
    // EXPECT, since the ASSERT macros return from the function and cannot be used in a
    // constructor; after a failure the set-up carries on.
    EXPECT_EQ(comp->initialize(), RTC::RTC_OK);
    self = comp->getObjRef();
    ec = comp->get_context(0);
    config = self->get_configuration();
  }
  ~Fixture()
  {
    // The fixture owns `comp` through a plain pointer; exit() shuts the component down before its
    // memory goes.
    comp->exit();
    delete comp;
  }

  Configured* comp;
  RTC::RTObject_var self;
  RTC::ExecutionContext_var ec;
  SDOPackage::Configuration_var config;
};

std::string value(const SDOPackage::ConfigurationSet& set, const char* key)
{
  return NVUtil::toString(set.configuration_data, key);
}

// Builds a set whose values are all strings. The description is filled in so that a test can see
// it come back empty.
SDOPackage::ConfigurationSet setOf(const char* id, std::initializer_list<std::pair<const char*, const char*>> values)
{
  SDOPackage::ConfigurationSet set;
  set.id = id;
  set.description = "dropped";
  for (const auto& v : values) NVUtil::setString(set.configuration_data, v.first, v.second);
  return set;
}

TEST(SdoConfiguration, SetOperationsAsToolsSeeThem)
{
  Fixture f;
  SDOPackage::Configuration_var again = f.self->get_configuration();
  EXPECT_TRUE(again->_is_equivalent(f.config));
  EXPECT_TRUE(f.config->_is_a("IDL:org.omg/SDOPackage/Configuration:1.0"));

  // Every set in order, the tool-hint sets included; values are strings.
  SDOPackage::ConfigurationSetList_var sets = f.config->get_configuration_sets();
  ASSERT_EQ(sets->length(), 3u);
  EXPECT_STREQ(sets[0].id, "default");
  EXPECT_STREQ(sets[1].id, "alt");
  EXPECT_STREQ(sets[2].id, "__widget__");
  EXPECT_STREQ(sets[0].description, "");
  EXPECT_EQ(value(sets[0], "int_param"), "3");
  EXPECT_EQ(value(sets[0], "vec_param"), "1.5,2.5");
  EXPECT_EQ(value(sets[2], "int_param"), "spin");
  SDOPackage::ConfigurationSet_var active = f.config->get_active_configuration_set();
  EXPECT_STREQ(active->id, "default");
  EXPECT_EQ(f.comp->last().int_param, 3);  // the default set's value from the start

  EXPECT_THROW(f.config->get_configuration_set(""), SDOPackage::InternalError);
  EXPECT_THROW(f.config->get_configuration_set("nope"), SDOPackage::InternalError);
  // "__widget__" is listed and readable like the other sets, yet activating it is refused just as
  // for an unknown id.
  for (const char* bad : {"", "nope", "__widget__"})
    EXPECT_THROW(f.config->activate_configuration_set(bad), SDOPackage::InvalidParameter) << bad;

  // A duplicate or empty id is answered with false, not with an exception.
  EXPECT_FALSE(f.config->add_configuration_set(setOf("alt", {})));
  EXPECT_FALSE(f.config->add_configuration_set(setOf("", {})));
  EXPECT_TRUE(f.config->add_configuration_set(setOf("mine", {{"int_param", "9"}})));
  SDOPackage::ConfigurationSet_var mine = f.config->get_configuration_set("mine");
  EXPECT_STREQ(mine->description, "");
  EXPECT_FALSE(f.config->remove_configuration_set("default"));
  // "alt" is not active here, so the refusal has another ground: it came from the properties.
  // "mine", added at run time, can go once it is inactive.
  EXPECT_FALSE(f.config->remove_configuration_set("alt"));
  EXPECT_THROW(f.config->remove_configuration_set(""), SDOPackage::InvalidParameter);
  ASSERT_TRUE(f.config->activate_configuration_set("mine"));
  EXPECT_FALSE(f.config->remove_configuration_set("mine"));  // active
  ASSERT_TRUE(f.config->activate_configuration_set("default"));
  EXPECT_TRUE(f.config->remove_configuration_set("mine"));

  // Values merge (an unknown id makes the set); non-string values are dropped;
  // the active set reads as not available until the next activation.
  SDOPackage::ConfigurationSet update = setOf("fresh", {{"int_param", "4"}});
  // Growing to two keeps int_param in slot 0; slot 1 then gets a Long, the non-string value that
  // must not be stored.
  update.configuration_data.length(2);
  update.configuration_data[1].name = "number";
  update.configuration_data[1].value <<= CORBA::Long(5);
  EXPECT_TRUE(f.config->set_configuration_set_values(update));
  SDOPackage::ConfigurationSet_var fresh = f.config->get_configuration_set("fresh");
  ASSERT_EQ(fresh->configuration_data.length(), 1u);
  EXPECT_EQ(value(fresh, "int_param"), "4");
  // The update went to "fresh", not to the active "default", and still makes the active set
  // unavailable.
  EXPECT_THROW(f.config->get_active_configuration_set(), SDOPackage::NotAvailable);
  ASSERT_TRUE(f.config->activate_configuration_set("default"));
  active = f.config->get_active_configuration_set();
  EXPECT_STREQ(active->id, "default");

  // The parameter and profile operations a tool may call.
  SDOPackage::ParameterList_var params = f.config->get_configuration_parameters();
  EXPECT_EQ(params->length(), 0u);
  SDOPackage::NVList_var param_values = f.config->get_configuration_parameter_values();
  EXPECT_EQ(param_values->length(), 0u);
  CORBA::Any_var none = f.config->get_configuration_parameter_value("int_param");
  // type() hands over a TypeCode reference that the caller must release, hence the _var.
  CORBA::TypeCode_var tc = none->type();
  EXPECT_EQ(tc->kind(), CORBA::tk_null);
  EXPECT_THROW(f.config->get_configuration_parameter_value(""), SDOPackage::InvalidParameter);
  EXPECT_TRUE(f.config->set_configuration_parameter("int_param", CORBA::Any()));
  SDOPackage::ServiceProfile service;
  service.service = SDOPackage::SDOService::_nil();
  EXPECT_FALSE(f.config->add_service_profile(service));
  EXPECT_FALSE(f.config->remove_service_profile("nope"));
  // Even a nil organization is accepted and counted, as the length of 1 below shows.
  EXPECT_TRUE(f.config->add_organization(SDOPackage::Organization::_nil()));
  SDOPackage::OrganizationList_var orgs = f.self->get_organizations();
  EXPECT_EQ(orgs->length(), 1u);
  EXPECT_THROW(f.config->remove_organization("nope"), SDOPackage::InternalError);
  SDOPackage::DeviceProfile device;
  device.device_type = "arm";
  EXPECT_TRUE(f.config->set_device_profile(device));
  SDOPackage::DeviceProfile_var read_back = f.self->get_device_profile();
  EXPECT_STREQ(read_back->device_type, "arm");
  EXPECT_THROW(f.self->get_monitoring(), SDOPackage::InterfaceNotImplemented);
}

TEST(SdoConfiguration, ValuesReachMembersAtTheStartOfACycle)
{
  Fixture f;
  // Inactive: nothing until the activation, then before onActivated.
  ASSERT_TRUE(f.config->activate_configuration_set("alt"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // several cycles at 200 Hz
  EXPECT_EQ(f.comp->last().int_param, 3);
  ASSERT_EQ(f.ec->activate_component(f.self), RTC::RTC_OK);
  std::vector<Configured::Seen> seen = f.comp->seen();
  // Checked without polling: onActivated must already have run when activate_component returns.
  ASSERT_FALSE(seen.empty());
  EXPECT_STREQ(seen.front().callback, "onActivated");
  EXPECT_EQ(seen.front().int_param, 7);
  EXPECT_EQ(seen.front().vec_param, (std::vector<double>{1.5, 2.5}));  // not in "alt": kept

  // Active: the next cycle's onExecute sees the new values.
  EXPECT_TRUE(f.config->set_configuration_set_values(setOf("alt", {{"int_param", "11"}, {"vec_param", ""}})));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // several cycles at 200 Hz
  EXPECT_EQ(f.comp->last().int_param, 7);  // set, not yet activated
  ASSERT_TRUE(f.config->activate_configuration_set("alt"));
  ASSERT_TRUE(rtmtest::eventually([&] { return f.comp->last().int_param == 11; }));
  // Empty text is a valid empty list for a vector, whereas for an int it is a parse failure.
  EXPECT_TRUE(f.comp->last().vec_param.empty());

  // Values that do not parse: the member keeps its value, one line each.
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(f.config->set_configuration_set_values(setOf("alt", {{"int_param", "12abc"}, {"vec_param", "1,x"}})));
  ASSERT_TRUE(f.config->activate_configuration_set("alt"));
  // Counted after the activation: with 40 records so far, the wait ends at 43. Those further
  // cycles would show up in `errors` if a message were repeated each cycle.
  const size_t cycles = f.comp->seen().size();
  ASSERT_TRUE(rtmtest::eventually([&] { return f.comp->seen().size() > cycles + 2; }));
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(errors,
            "Configured0: configuration parameter int_param: '12abc' is not an integer; it keeps its value\n"
            "Configured0: configuration parameter vec_param: '1,x' is not a comma-separated list of numbers; "
            "it keeps its value\n");
  // A failed parse leaves no partial result: neither 12 from "12abc" nor {1} from "1,x".
  EXPECT_EQ(f.comp->last().int_param, 11);
  EXPECT_TRUE(f.comp->last().vec_param.empty());
  SDOPackage::ConfigurationSet_var alt = f.config->get_configuration_set("alt");
  EXPECT_EQ(value(alt, "int_param"), "12abc");  // the set keeps the text
  ASSERT_EQ(f.ec->deactivate_component(f.self), RTC::RTC_OK);
}

// `value` is what the variable holds afterwards; for a refused text that is its starting value.
struct ParseCase
{
  const char* text;
  bool ok;
  int value;
};

class IntParameter : public ::testing::TestWithParam<ParseCase>
{
};

TEST_P(IntParameter, WholeTextInRangeOnly)
{
  // The -5 start matches the refused cases below, so a parser that wrote 0 or 12 before failing
  // would be caught.
  int v = -5;
  EXPECT_EQ(RTC::parseValue(GetParam().text, v), GetParam().ok) << GetParam().text;
  EXPECT_EQ(v, GetParam().value) << GetParam().text;
}

// Spaces around a number are accepted; trailing letters, fractions, exponents and hex are not.
// 2147483648 is one above the int maximum, and the minimum is written as a subtraction because
// 2147483648 is no int literal.
INSTANTIATE_TEST_SUITE_P(Texts, IntParameter,
                         ::testing::Values(ParseCase{"12", true, 12}, ParseCase{" -3 ", true, -3},
                                           ParseCase{"12abc", false, -5}, ParseCase{"3.7", false, -5},
                                           ParseCase{"1e3", false, -5}, ParseCase{"0x10", false, -5},
                                           ParseCase{"", false, -5}, ParseCase{"2147483648", false, -5},
                                           ParseCase{"-2147483648", true, -2147483647 - 1}));
}  // namespace
