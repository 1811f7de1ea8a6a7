/*
 * Checks how naming strings map to CORBA names, how those names are bound in a live naming
 * service, and how a registry keeps its entries bound while its own thread runs. Parsing needs no
 * server. The binding tests share the service obtained through PeerHost, so each uses its own name
 * prefix (t1, t2, t3, reg.cxt), since some bindings stay behind. The registry tests build on the
 * same fixture and look names up through a separate client, so they see what the service holds,
 * not what the registry believes.
 */
#include <rtm/CorbaNaming.h>

#include "NamingRegistry.h"

#include <testing/NamingService.h>
#include <testing/PeerHost.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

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

// For "a.b.host_cxt" the id keeps the earlier dot, "a.b", and the kind is "host_cxt"; without a
// dot the kind is empty. Converting back must give the exact input text.
TEST_P(NameParsing, SplitsEachComponentAtItsLastDot)
{
  const CosNaming::Name name = RTC::CorbaNaming::toName(GetParam().text);
  ASSERT_EQ(name.length(), GetParam().components.size());
  for (CORBA::ULong i = 0; i < name.length(); ++i)
  {
    EXPECT_STREQ(name[i].id, GetParam().components[i].first);
    EXPECT_STREQ(name[i].kind, GetParam().components[i].second);
  }
  EXPECT_EQ(RTC::CorbaNaming::toString(name), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Names, NameParsing,
    ::testing::Values(NameCase{"vm.host_cxt/EchoA0.rtc", {{"vm", "host_cxt"}, {"EchoA0", "rtc"}}},
                      NameCase{"a.b.host_cxt/X0.rtc", {{"a.b", "host_cxt"}, {"X0", "rtc"}}},
                      NameCase{"ModelLoader", {{"ModelLoader", ""}}},
                      NameCase{"one/two/three.k", {{"one", ""}, {"two", ""}, {"three", "k"}}}));

TEST(NameParsing, RejectsEmptyComponents)
{
  // Covers an empty string, then an empty component in the middle, at the start and at the end.
  for (const char* bad : {"", "a//b", "/a", "a/"})
    EXPECT_THROW(RTC::CorbaNaming::toName(bad), CosNaming::NamingContext::InvalidName) << bad;
}

class CorbaNamingService : public ::testing::Test
{
 protected:
  CORBA::ORB_ptr orb = PeerHost::instance().orb();
  RTC::CorbaNaming naming{orb, PeerHost::instance().naming().address().c_str()};
  // Two fresh naming contexts serve merely as distinct live objects to bind. They are created
  // through naming, so they must be declared after it.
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
  // Unbinding is not idempotent: a second call on the same name raises NotFound.
  EXPECT_THROW(naming.unbind("t1.host_cxt/deep.cxt/Obj0.rtc"), CosNaming::NamingContext::NotFound);
}

TEST_F(CorbaNamingService, BindRefusesAnExistingName)
{
  naming.bindByString("t2.host_cxt/Obj0.rtc", target);
  EXPECT_THROW(naming.bindByString("t2.host_cxt/Obj0.rtc", other), CosNaming::NamingContext::AlreadyBound);
}

TEST_F(CorbaNamingService, WithoutForceMissingContextsAreNotFound)
{
  EXPECT_THROW(naming.rebindByString("t3.none/Obj0.rtc", target, false), CosNaming::NamingContext::NotFound);
  // A single-component name has no parent context to create, so it binds even with force off.
  naming.rebindByString("t3top.rtc", target, false);
  CORBA::Object_var found = naming.resolve("t3top.rtc");
  EXPECT_TRUE(found->_is_equivalent(target));
}

class NamingRegistryTest : public CorbaNamingService
{
 protected:
  RTC::detail::NamingRegistry::EntryPtr entry(const std::string& instance, std::vector<std::string> names,
                                              CORBA::Object_ptr ref)
  {
    auto e = std::make_shared<RTC::detail::NamingRegistry::Entry>();
    e->instance_name = instance;
    e->names = std::move(names);
    // The entry gets a reference of its own, so the fixture can still release the one it holds.
    e->ref = CORBA::Object::_duplicate(ref);
    return e;
  }

  // False means the name is absent or held by a different object; exceptions other than NotFound
  // propagate and fail the test.
  bool boundTo(const std::string& name, CORBA::Object_ptr obj)
  {
    try
    {
      CORBA::Object_var found = naming.resolve(name);
      return found->_is_equivalent(obj);
    }
    catch (const CosNaming::NamingContext::NotFound&)
    {
      return false;
    }
  }

  const std::string address = PeerHost::instance().naming().address();
};

// Creations refused while the registry re-binds every 10 ms: each refused
// entry's names go at once and never come back, the name the other object
// holds stays its own, and a kept entry is bound again after a tool removed
// its name, until it is withdrawn.
TEST_F(NamingRegistryTest, RefusedEntriesGoAtOnceWhileTheThreadRebinds)
{
  RTC::detail::NamingRegistry registry(orb, {address}, 0.01);
  naming.rebindByString("reg.cxt/taken.rtc", other);
  const auto kept = entry("Kept0", {"reg.cxt/kept.rtc"}, target);
  ASSERT_TRUE(registry.add(kept));
  const int kRefusals = 40;
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < kRefusals; ++i)
  {
    const std::string own = "reg.cxt/refused" + std::to_string(i) + ".rtc";
    // The free name comes before the taken one, so a registry that binds in list order must take
    // the first back before add returns.
    EXPECT_FALSE(registry.add(entry("Refused0", {own, "reg.cxt/taken.rtc"}, target)));
    EXPECT_FALSE(boundTo(own, target)) << own;
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  // One line per refusal, 40 in all; extra output captured from the rebinding thread would break
  // the count.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), kRefusals) << err;
  EXPECT_EQ(err.substr(0, err.find('\n') + 1), "manager: 'reg.cxt/taken.rtc' at " + address +
                                                    " is bound to a live object of another process; Refused0 not started\n");
  EXPECT_TRUE(boundTo("reg.cxt/taken.rtc", other));

  naming.unbind("reg.cxt/kept.rtc");
  // Rebinding happens on another thread, so poll up to a deadline instead of expecting the name at
  // once.
  const auto back_by = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!boundTo("reg.cxt/kept.rtc", target) && std::chrono::steady_clock::now() < back_by)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(boundTo("reg.cxt/kept.rtc", target));
  registry.withdraw(kept);
  // No polling here: the name must be gone by the time withdraw returns.
  EXPECT_FALSE(boundTo("reg.cxt/kept.rtc", target));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // five rounds of the thread
  EXPECT_FALSE(boundTo("reg.cxt/kept.rtc", target));
  for (int i = 0; i < kRefusals; ++i) EXPECT_FALSE(boundTo("reg.cxt/refused" + std::to_string(i) + ".rtc", target));
  naming.unbind("reg.cxt/taken.rtc");
}

TEST(CorbaNamingDown, ConstructsAndThenRaisesTransient)
{
  CORBA::ORB_ptr orb = PeerHost::instance().orb();
  const std::string dead = "127.0.0.1:" + std::to_string(ostra::test::freeLoopbackPort());
  RTC::CorbaNaming naming(orb, dead.c_str());
  EXPECT_EQ(naming.url(), "corbaloc::" + dead + "/NameService");
  // Construction succeeds with no server listening; the failure appears at the first resolve.
  EXPECT_THROW(CORBA::Object_var o = naming.resolve("X.rtc"), CORBA::TRANSIENT);
}

TEST(CorbaNamingAddress, DefaultsToPort2809)
{
  // Only the composed URL is compared, so nothing has to listen on that port.
  RTC::CorbaNaming naming(PeerHost::instance().orb(), "localhost");
  EXPECT_EQ(naming.url(), "corbaloc::localhost:2809/NameService");
}
}  // namespace
