// Service ports in one process: provider and consumer matching, strictness,
// and the nil consumer before and after a connection.
#include "RtmTestEchoSVC_impl.h"
#include "RtmTestSupport.h"

#include <rtm/CorbaConsumer.h>
#include <rtm/CorbaPort.h>

#include <gtest/gtest.h>

namespace
{
// A provider port "service" of "Prov0" and a consumer port "client" of "Cons0".
struct ServicePair
{
  // The type name is the same on both sides, so the consumer's instance name alone decides whether
  // the two ports match by name: "echo0" does, "other" does not.
  explicit ServicePair(const char* consumer_instance = "echo0")
  {
    rtmtest::orb();
    provider_port = std::make_unique<RTC::CorbaPort>("service");
    consumer_port = std::make_unique<RTC::CorbaPort>("client");
    EXPECT_TRUE(provider_port->registerProvider("echo0", "RtmTestEcho", servant));
    // A second registration under the same instance and type name must be refused. The first one
    // stays in force, and the tests below call through it.
    EXPECT_FALSE(provider_port->registerProvider("echo0", "RtmTestEcho", servant));
    EXPECT_TRUE(consumer_port->registerConsumer(consumer_instance, "RtmTestEcho", consumer));
    rtmtest::activate(*provider_port, "Prov0");
    rtmtest::activate(*consumer_port, "Cons0");
  }
  rtmtest::ConnectResult connect(const rtmtest::Props& props = {})
  {
    return rtmtest::connect(consumer_port->getPortRef(),
                            {consumer_port->getPortRef(), provider_port->getPortRef()}, props);
  }
  // The servant and the consumer are declared before the ports, so the ports are destroyed first,
  // while the objects registered with them still exist.
  RtmTestEchoSVC_impl servant;
  RTC::CorbaConsumer<RtmTestEcho> consumer;
  std::unique_ptr<RTC::CorbaPort> provider_port, consumer_port;
};

TEST(ServicePort, ConsumerCallsTheProviderOnlyWhileConnected)
{
  ServicePair s;
  // Calling through a consumer that holds no reference must raise a CORBA exception, not
  // dereference a null pointer.
  EXPECT_THROW(s.consumer->echo("before"), CORBA::SystemException);
  auto r = s.connect();
  ASSERT_EQ(r.rc, RTC::RTC_OK);
  // The connected profile publishes the provider's reference under a short key and under a full
  // one made of component, port, type and instance. Both must hold the same stringified reference.
  const std::string ior = NVUtil::toString(r.profile.properties, "port.RtmTestEcho.echo0");
  EXPECT_EQ(ior.compare(0, 4, "IOR:"), 0);
  EXPECT_EQ(NVUtil::toString(r.profile.properties, "Prov0.port.service.provided.RtmTestEcho.echo0"), ior);
  CORBA::String_var answer = s.consumer->echo("hello");
  EXPECT_STREQ(answer, "hello");
  // The disconnect goes through the provider port, yet it must also clear the reference held on
  // the consumer's side.
  ASSERT_EQ(s.provider_port->disconnect(r.profile.connector_id), RTC::RTC_OK);
  EXPECT_TRUE(CORBA::is_nil(s.consumer.getObject()));
  EXPECT_THROW(s.consumer->echo("after"), CORBA::SystemException);
}

TEST(ServicePort, ProfilesListTheInterfacesWithTheirPolarity)
{
  ServicePair s;
  RTC::PortProfile_var provider = s.provider_port->get_port_profile();
  RTC::PortProfile_var consumer = s.consumer_port->get_port_profile();
  ASSERT_EQ(provider->interfaces.length(), 1u);
  EXPECT_STREQ(provider->interfaces[0].instance_name, "echo0");
  EXPECT_STREQ(provider->interfaces[0].type_name, "RtmTestEcho");
  EXPECT_EQ(provider->interfaces[0].polarity, RTC::PROVIDED);
  ASSERT_EQ(consumer->interfaces.length(), 1u);
  EXPECT_EQ(consumer->interfaces[0].polarity, RTC::REQUIRED);
  EXPECT_EQ(NVUtil::toString(provider->properties, "port.port_type"), "CorbaPort");
}

// The return code and the connected flag are separate expectations, because a connection can
// succeed while the consumer finds no provider and stays nil.
struct MatchCase
{
  const char* name;
  const char* consumer_instance;
  rtmtest::Props props;
  RTC::ReturnCode_t rc;
  bool connected;
};

class ServiceMatch : public ::testing::TestWithParam<MatchCase>
{
};

TEST_P(ServiceMatch, ConsumersFindProvidersByNameOrByTheRequiredKey)
{
  const MatchCase& c = GetParam();
  ServicePair s(c.consumer_instance);
  ::testing::internal::CaptureStderr();
  const auto r = s.connect(c.props);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.rc, c.rc);
  EXPECT_EQ(!CORBA::is_nil(s.consumer.getObject()), c.connected);
  // A refused connection must leave no connector on either port, so a strict mismatch expects 0
  // and 0, not a half-made connection.
  EXPECT_EQ(s.consumer_port->connectorCount(), c.rc == RTC::RTC_OK ? 1u : 0u);
  EXPECT_EQ(s.provider_port->connectorCount(), c.rc == RTC::RTC_OK ? 1u : 0u);
  if (c.connected)
  {
    CORBA::String_var answer = s.consumer->echo("x");
    EXPECT_STREQ(answer, "x");
  }
}

// With consumer "other" and provider "echo0", the default gives RTC_OK and a nil consumer, and
// strict gives RTC_ERROR. The required key names the provider in full and so connects the same
// pair.
INSTANTIATE_TEST_SUITE_P(
    Matching, ServiceMatch,
    ::testing::Values(
        MatchCase{"same_names", "echo0", {}, RTC::RTC_OK, true},
        MatchCase{"other_name_best_effort", "other", {}, RTC::RTC_OK, false},
        MatchCase{"other_name_strict", "other", {{"port.connection.strictness", "strict"}}, RTC::RTC_ERROR, false},
        MatchCase{"required_key_pairs_other_names",
                  "other",
                  {{"Cons0.port.client.required.RtmTestEcho.other", "Prov0.port.service.provided.RtmTestEcho.echo0"}},
                  RTC::RTC_OK,
                  true}),
    [](const ::testing::TestParamInfo<MatchCase>& info) { return info.param.name; });
}  // namespace
