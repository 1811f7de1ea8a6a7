/*
 * Checks how CORBA names are split and joined as text, and how objects are bound, resolved and
 * unbound under them. The fixture tests share the naming service that PeerHost provides and bind
 * freshly made naming contexts, which serve only as distinct object references. The fixture does
 * not remove bindings, so each of its tests uses names of its own, beginning with t1, t2 or t3.
 * The last two tests cover the address a client is built with.
 */
#include <rtm/CorbaNaming.h>

#include <testing/NamingService.h>
#include <testing/PeerHost.h>

#include <gtest/gtest.h>

namespace
{
using ostra::test::PeerHost;

struct NameCase
{
  const char* text;
  std::vector<std::pair<const char*, const char*>> components;  // id, kind
};

class NameParsing : public ::testing::TestWithParam<NameCase>
{
};

TEST_P(NameParsing, SplitsEachComponentAtItsLastDot)
{
  const CosNaming::Name name = RTC::CorbaNaming::toName(GetParam().text);
  // A wrong length must end the test here, because the loop indexes components by name.length().
  ASSERT_EQ(name.length(), GetParam().components.size());
  for (CORBA::ULong i = 0; i < name.length(); ++i)
  {
    EXPECT_STREQ(name[i].id, GetParam().components[i].first);
    EXPECT_STREQ(name[i].kind, GetParam().components[i].second);
  }
  EXPECT_EQ(RTC::CorbaNaming::toString(name), GetParam().text);
}

// Only the last dot separates id from kind: "a.b.host_cxt" gives id "a.b" and kind "host_cxt".
// Without a dot the whole text is the id.
INSTANTIATE_TEST_SUITE_P(
    Names, NameParsing,
    ::testing::Values(NameCase{"vm.host_cxt/EchoA0.rtc", {{"vm", "host_cxt"}, {"EchoA0", "rtc"}}},
                      NameCase{"a.b.host_cxt/X0.rtc", {{"a.b", "host_cxt"}, {"X0", "rtc"}}},
                      NameCase{"ModelLoader", {{"ModelLoader", ""}}},
                      NameCase{"one/two/three.k", {{"one", ""}, {"two", ""}, {"three", "k"}}}));

TEST(NameParsing, RejectsEmptyComponents)
{
  for (const char* bad : {"", "a//b", "/a", "a/"})
    EXPECT_THROW(RTC::CorbaNaming::toName(bad), CosNaming::NamingContext::InvalidName) << bad;
}

class CorbaNamingService : public ::testing::Test
{
 protected:
  CORBA::ORB_ptr orb = PeerHost::instance().orb();
  RTC::CorbaNaming naming{orb, PeerHost::instance().naming().address().c_str()};
  // The initialisers of both contexts call naming, which itself needs orb, so the declaration
  // order must stay.
  CosNaming::NamingContext_var target = naming.getRootContext()->new_context();
  CosNaming::NamingContext_var other = naming.getRootContext()->new_context();
};

TEST_F(CorbaNamingService, RebindCreatesContextsAndReplaces)
{
  naming.rebindByString("t1.host_cxt/deep.cxt/Obj0.rtc", target);
  CORBA::Object_var found = naming.resolve("t1.host_cxt/deep.cxt/Obj0.rtc");
  EXPECT_TRUE(found->_is_equivalent(target));
  naming.rebindByString("t1.host_cxt/deep.cxt/Obj0.rtc", other);
  found = naming.resolve("t1.host_cxt/deep.cxt/Obj0.rtc");
  EXPECT_TRUE(found->_is_equivalent(other));
  naming.unbind("t1.host_cxt/deep.cxt/Obj0.rtc");
  EXPECT_THROW(CORBA::Object_var gone = naming.resolve("t1.host_cxt/deep.cxt/Obj0.rtc"),
               CosNaming::NamingContext::NotFound);
  EXPECT_THROW(naming.unbind("t1.host_cxt/deep.cxt/Obj0.rtc"), CosNaming::NamingContext::NotFound);
}

TEST_F(CorbaNamingService, BindRefusesAnExistingName)
{
  naming.bindByString("t2.host_cxt/Obj0.rtc", target);
  EXPECT_THROW(naming.bindByString("t2.host_cxt/Obj0.rtc", other), CosNaming::NamingContext::AlreadyBound);
}

TEST_F(CorbaNamingService, WithoutForceMissingContextsAreNotFound)
{
  // With false as third argument the missing context t3.none is not created. The next name has a
  // single component, needs no context and so binds under the same flag.
  EXPECT_THROW(naming.rebindByString("t3.none/Obj0.rtc", target, false), CosNaming::NamingContext::NotFound);
  naming.rebindByString("t3top.rtc", target, false);
  CORBA::Object_var found = naming.resolve("t3top.rtc");
  EXPECT_TRUE(found->_is_equivalent(target));
}

TEST(CorbaNamingDown, ConstructsAndThenRaisesTransient)
{
  CORBA::ORB_ptr orb = PeerHost::instance().orb();
  const std::string dead = "127.0.0.1:" + std::to_string(ostra::test::freeLoopbackPort());
  // Construction succeeds although the server cannot be reached; the failure appears at the first
  // resolve.
  RTC::CorbaNaming naming(orb, dead.c_str());
  EXPECT_EQ(naming.url(), "corbaloc::" + dead + "/NameService");
  EXPECT_THROW(CORBA::Object_var o = naming.resolve("X.rtc"), CORBA::TRANSIENT);
}

TEST(CorbaNamingAddress, DefaultsToPort2809)
{
  RTC::CorbaNaming naming(PeerHost::instance().orb(), "localhost");
  EXPECT_EQ(naming.url(), "corbaloc::localhost:2809/NameService");
}
}  // namespace
