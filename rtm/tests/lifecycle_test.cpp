// The component life cycle in its owned periodic execution context, the
// exception-safe callbacks, the component's CORBA identity, and the
// execution context's deadline arithmetic.
#include "RtmTestSupport.h"

#include <rtm/DataFlowComponentBase.h>
#include <rtm/DataInPort.h>
#include <rtm/NVUtil.h>
#include <rtm/PeriodicExecutionContext.h>

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{
enum Behaviour { kOk, kReturnError, kThrowCorba, kThrowStd, kThrowOther };

RTC::ReturnCode_t behave(Behaviour b)
{
  switch (b)
  {
    case kOk: return RTC::RTC_OK;
    case kReturnError: return RTC::RTC_ERROR;
    case kThrowCorba: throw CORBA::BAD_PARAM();
    case kThrowStd: throw std::runtime_error("boom");
    // An int has no common base with the CORBA and standard exceptions, so this reaches whatever
    // handles unknown types.
    case kThrowOther: throw 42;
  }
  return RTC::RTC_OK;
}

// A component whose callbacks log their names and behave as scripted.
class Probe : public RTC::DataFlowComponentBase
{
 public:
  Probe() : RTC::DataFlowComponentBase(rtmtest::orb(), rtmtest::poa()), m_inIn("in", m_in) {}

  RTC::ReturnCode_t onInitialize() override
  {
    record("onInitialize");
    addInPort("in", m_inIn);
    return RTC::RTC_OK;
  }
  RTC::ReturnCode_t onFinalize() override { return record("onFinalize"); }
  RTC::ReturnCode_t onStartup(RTC::UniqueId) override { return record("onStartup"); }
  RTC::ReturnCode_t onShutdown(RTC::UniqueId) override { return record("onShutdown"); }
  RTC::ReturnCode_t onActivated(RTC::UniqueId) override
  {
    // Logged before the hook runs, so a transition blocked in the hook is already counted.
    record("onActivated");
    if (transition_hook) transition_hook();
    return behave(activated.load());
  }
  RTC::ReturnCode_t onDeactivated(RTC::UniqueId) override
  {
    record("onDeactivated");
    if (transition_hook) transition_hook();
    return RTC::RTC_OK;
  }
  RTC::ReturnCode_t onAborting(RTC::UniqueId) override { return record("onAborting"); }
  RTC::ReturnCode_t onError(RTC::UniqueId) override { return record("onError"); }
  RTC::ReturnCode_t onReset(RTC::UniqueId) override
  {
    record("onReset");
    if (transition_hook) transition_hook();
    return behave(reset.load());
  }
  RTC::ReturnCode_t onExecute(RTC::UniqueId) override
  {
    ++executing;
    // The guard lowers executing on every way out, including the exceptions thrown by behave();
    // BlockedCallback's destructor waits for it to reach zero.
    struct Leave
    {
      std::atomic<int>& n;
      ~Leave() { --n; }
    } leave{executing};
    record("onExecute");
    if (execute_hook) execute_hook();
    if (execute_sleep_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(execute_sleep_ms));
    // Read after the hook returns, so a test can hold a cycle in execute_hook, set execute and
    // make that same cycle fail.
    return behave(execute.load());
  }
  RTC::ReturnCode_t onRateChanged(RTC::UniqueId) override { return record("onRateChanged"); }
  RTC::ReturnCode_t onStateUpdate(RTC::UniqueId) override { return record("onStateUpdate"); }

  // The thread that made the last call of that callback.
  std::thread::id threadOf(const std::string& name)
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A callback not yet made gets a default id, which equals no running thread's.
    return m_threads[name];
  }
  size_t count(const std::string& name)
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<size_t>(std::count(m_log.begin(), m_log.end(), name));
  }
  std::vector<std::string> log()
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_log;
  }
  // The log with repeated runs of the same name collapsed into one entry.
  std::vector<std::string> transitions()
  {
    // Only neighbours are collapsed: onExecute, onExecute, onError gives two entries, but
    // onExecute, onStateUpdate, onExecute stays three. log() takes the lock and returns a copy, so
    // none is held here.
    std::vector<std::string> out;
    for (const std::string& s : log())
      if (out.empty() || out.back() != s) out.push_back(s);
    return out;
  }

  // Atomic because a test sets them while the context's thread reads them; execute_sleep_ms and
  // the hooks are plain and have to be set while no callback uses them.
  std::atomic<Behaviour> activated{kOk}, reset{kOk}, execute{kOk};
  int execute_sleep_ms = 0;
  std::function<void()> execute_hook;  // runs inside onExecute; set before activation only
  // Runs inside onActivated, onDeactivated and onReset; set while no transition runs.
  std::function<void()> transition_hook;
  std::atomic<int> executing{0};       // onExecute calls in progress

 private:
  // Returning RTC_OK lets a callback that needs no script end with this call. Name and thread are
  // stored under one lock, so the log and the thread map stay in step.
  RTC::ReturnCode_t record(const char* name)
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_log.push_back(name);
    m_threads[name] = std::this_thread::get_id();
    return RTC::RTC_OK;
  }
  std::mutex m_mutex;
  std::vector<std::string> m_log;
  std::map<std::string, std::thread::id> m_threads;
  RTC::TimedDoubleSeq m_in;
  RTC::InPort<RTC::TimedDoubleSeq> m_inIn;
};

// A probe created and initialised as the manager does it, with its owned context.
struct Fixture
{
  // The default of 1000 Hz gives a 1 ms period. extra is applied after the rate, so it may
  // override any property set here.
  explicit Fixture(const char* rate = "1000", const std::map<std::string, std::string>& extra = {})
  {
    probe = new Probe;
    probe->setInstanceName("Probe0");
    coil::Properties props;
    props["type_name"] = "Probe";
    props["description"] = "Probe description";
    props["category"] = "test";
    props["exec_cxt.periodic.rate"] = rate;
    for (const auto& [key, value] : extra)
      props[key] = value;
    probe->setProperties(props);
    EXPECT_EQ(probe->initialize(), RTC::RTC_OK);
    self = probe->getObjRef();
    ec = probe->get_context(0);
  }
  ~Fixture()
  {
    probe->exit();
    // A callback left running still uses its component: kept, as the manager keeps it.
    if (probe->callbackLeftRunning())
      keptComponents().push_back(probe);
    else
      delete probe;
  }
  // Function-local static: kept probes stay alive and reachable until the process ends, for
  // callbacks that may still be inside them.
  static std::vector<Probe*>& keptComponents()
  {
    static std::vector<Probe*> kept;
    return kept;
  }
  RTC::LifeCycleState state() { return ec->get_component_state(self); }

  Probe* probe;
  RTC::RTObject_var self;
  RTC::ExecutionContext_var ec;
};

struct FailureCase
{
  const char* name;
  Behaviour behaviour;
  const char* message;  // the stderr line, "" for none
};

class ExecuteFailure : public ::testing::TestWithParam<FailureCase>
{
};

TEST_P(ExecuteFailure, LeadsToErrorAndResetLeadsBack)
{
  const FailureCase& c = GetParam();
  Fixture f;
  ASSERT_EQ(f.ec->activate_component(f.self), RTC::RTC_OK);
  EXPECT_EQ(f.state(), RTC::ACTIVE_STATE);
  ASSERT_TRUE(rtmtest::eventually([&] { return f.probe->count("onExecute") >= 3; }));

  ::testing::internal::CaptureStderr();
  // stderr is captured from just before the failure until five onError calls have run, so the
  // exact comparison also shows that the message is printed once, not every cycle.
  f.probe->execute = c.behaviour;
  ASSERT_TRUE(rtmtest::eventually([&] { return f.state() == RTC::ERROR_STATE; }));
  ASSERT_TRUE(rtmtest::eventually([&] { return f.probe->count("onError") >= 5; }));
  const std::string err = ::testing::internal::GetCapturedStderr();
  if (*c.message == '\0')
    EXPECT_TRUE(err.empty()) << err;
  else
    EXPECT_EQ(err, std::string(c.message) + "\n");

  std::vector<std::string> seen;
  // onStateUpdate is left out because it alternates with onExecute in healthy cycles and would
  // stop repeats from collapsing.
  for (const std::string& s : f.probe->log())
    if (s != "onStateUpdate" && (seen.empty() || seen.back() != s)) seen.push_back(s);
  const std::vector<std::string> expected = {"onInitialize", "onStartup", "onActivated", "onExecute",
                                             "onDeactivated", "onAborting", "onError"};
  EXPECT_EQ(seen, expected);
  const size_t executes = f.probe->count("onExecute");

  // Of the three requests, only reset is accepted from ERROR_STATE.
  EXPECT_EQ(f.ec->activate_component(f.self), RTC::PRECONDITION_NOT_MET);
  EXPECT_EQ(f.ec->deactivate_component(f.self), RTC::PRECONDITION_NOT_MET);
  // A reset whose onReset fails leaves the component in ERROR_STATE, without a second onAborting,
  // and it can be tried again.
  f.probe->reset = kReturnError;
  EXPECT_EQ(f.ec->reset_component(f.self), RTC::RTC_ERROR);
  EXPECT_EQ(f.state(), RTC::ERROR_STATE);
  f.probe->reset = kOk;
  // Cleared before the reset that succeeds, so the later activation does not fail on its first
  // cycle.
  f.probe->execute = kOk;
  EXPECT_EQ(f.ec->reset_component(f.self), RTC::RTC_OK);
  EXPECT_EQ(f.state(), RTC::INACTIVE_STATE);
  EXPECT_EQ(f.probe->count("onAborting"), 1u);
  EXPECT_EQ(f.probe->count("onExecute"), executes);

  ASSERT_EQ(f.ec->activate_component(f.self), RTC::RTC_OK);
  ASSERT_TRUE(rtmtest::eventually([&] { return f.probe->count("onExecute") > executes + 2; }));
  EXPECT_EQ(f.state(), RTC::ACTIVE_STATE);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ExecuteFailure,
    ::testing::Values(FailureCase{"returns_error", kReturnError, ""},
                      FailureCase{"throws_corba", kThrowCorba, "Probe0: onExecute raised CORBA::BAD_PARAM"},
                      FailureCase{"throws_std", kThrowStd, "Probe0: onExecute raised std::runtime_error: boom"},
                      FailureCase{"throws_other", kThrowOther, "Probe0: onExecute raised an exception of type int"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST(Lifecycle, DeactivateOrResetWhileInactiveIsRefused)
{
  Fixture f;
  EXPECT_EQ(f.state(), RTC::INACTIVE_STATE);
  EXPECT_EQ(f.ec->deactivate_component(f.self), RTC::PRECONDITION_NOT_MET);
  EXPECT_EQ(f.ec->reset_component(f.self), RTC::PRECONDITION_NOT_MET);
  // A refused request must not reach the component's callbacks.
  EXPECT_EQ(f.probe->count("onDeactivated") + f.probe->count("onReset"), 0u);
}

TEST(Lifecycle, FailedActivationEntersErrorThroughAborting)
{
  Fixture f;
  f.probe->activated = kThrowStd;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(f.ec->activate_component(f.self), RTC::RTC_ERROR);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(f.state(), RTC::ERROR_STATE);
  EXPECT_EQ(f.probe->count("onAborting"), 1u);
  // onError repeating shows that the cycle goes on in the error state, while onExecute is not
  // reached.
  ASSERT_TRUE(rtmtest::eventually([&] { return f.probe->count("onError") >= 2; }));
  EXPECT_EQ(f.probe->count("onExecute"), 0u);
}

TEST(Lifecycle, DeactivationIsSynchronousAndStopsExecution)
{
  Fixture f;
  ASSERT_EQ(f.ec->activate_component(f.self), RTC::RTC_OK);
  ASSERT_TRUE(rtmtest::eventually([&] { return f.probe->count("onExecute") >= 2; }));
  ASSERT_EQ(f.ec->deactivate_component(f.self), RTC::RTC_OK);
  EXPECT_EQ(f.state(), RTC::INACTIVE_STATE);
  const size_t executes = f.probe->count("onExecute");
  // deactivate_component() returns after onDeactivated has run, so that is already the newest
  // entry, with no wait needed.
  EXPECT_EQ(f.probe->log().back(), "onDeactivated");
  EXPECT_EQ(f.probe->count("onExecute"), executes);
}

// A slow context sleeps through its period, waking about twice a cycle, and
// still carries out a request at once instead of at its next cycle.
TEST(Lifecycle, ALongPeriodIsSleptThroughAndARequestEndsItsSleep)
{
  // A period of 500 ms, long enough that sleeping through it and being woken early can be told
  // apart.
  Fixture f("2");
  std::atomic<pid_t> ec_tid{0};
  // Takes the kernel's id of the context's thread, the key under which threadSwitches() lists it.
  // Installed before activation, since the hook is not guarded by a lock.
  f.probe->execute_hook = [&] { ec_tid = static_cast<pid_t>(syscall(SYS_gettid)); };
  ASSERT_EQ(f.ec->activate_component(f.self), RTC::RTC_OK);
  ASSERT_TRUE(rtmtest::eventually([&] { return ec_tid.load() != 0; }));
  const std::map<long, long> before = rtmtest::threadSwitches();
  // 1200 ms spans two or three 500 ms cycles at about two wake-ups each, so the limit of 15 leaves
  // room for stray switches yet is far below the 120 of a polling sleep.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  const std::map<long, long> after = rtmtest::threadSwitches();
  ASSERT_EQ(before.count(ec_tid), 1u);
  EXPECT_LT(after.at(ec_tid) - before.at(ec_tid), 15);  // 2 or 3 cycles; a 10 ms sleep slice makes it 120

  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // well inside a period
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(f.ec->deactivate_component(f.self), RTC::RTC_OK);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  // Waiting for the next cycle could take up to 500 ms; the limit of 100 ms expects the request
  // itself to end the sleep.
  EXPECT_LT(ms, 100.0);
  EXPECT_EQ(f.state(), RTC::INACTIVE_STATE);
}

TEST(Lifecycle, ExitDeactivatesShutsDownAndFinalizesOnce)
{
  Probe* probe = new Probe;
  probe->setInstanceName("Probe0");
  ASSERT_EQ(probe->initialize(), RTC::RTC_OK);
  int handled = 0;
  // Counts a call only when it is passed this probe, so the 1 below checks the argument too.
  probe->setExitHandler([&](RTC::RTObject_impl* c) { handled += (c == probe); });
  RTC::RTObject_var self = probe->getObjRef();
  RTC::ExecutionContext_var ec = probe->get_context(0);
  ASSERT_EQ(ec->activate_component(self), RTC::RTC_OK);
  EXPECT_EQ(probe->exit(), RTC::RTC_OK);
  EXPECT_EQ(handled, 1);
  const std::vector<std::string> log = probe->transitions();
  ASSERT_GE(log.size(), 3u);
  // The last three entries are compared because the number of onExecute cycles before them varies.
  EXPECT_EQ(std::vector<std::string>(log.end() - 3, log.end()),
            std::vector<std::string>({"onDeactivated", "onShutdown", "onFinalize"}));
  // A second exit() is refused and does not call the handler again; the probe is then still the
  // test's to delete.
  EXPECT_EQ(probe->exit(), RTC::PRECONDITION_NOT_MET);
  EXPECT_EQ(handled, 1);
  delete probe;
}

TEST(Lifecycle, RateChangesReachTheComponentAndTheProfile)
{
  Fixture f("300");
  RTC::ExecutionContextService_var service = RTC::ExecutionContextService::_narrow(f.ec);
  RTC::ExecutionContextProfile_var profile = service->get_profile();
  EXPECT_EQ(f.ec->get_rate(), 300.0);
  EXPECT_EQ(profile->rate, 300.0);
  EXPECT_EQ(f.ec->set_rate(500.0), RTC::RTC_OK);
  EXPECT_EQ(f.ec->get_rate(), 500.0);
  // The profile is a snapshot, so it is fetched again after the change.
  profile = service->get_profile();
  EXPECT_EQ(profile->rate, 500.0);
  EXPECT_EQ(NVUtil::toString(profile->properties, "rate"), "300");  // the configured text stays
  EXPECT_EQ(f.probe->count("onRateChanged"), 1u);
  // Zero, negative, too small, too large and not a number. 1e-12 Hz would be a period of 1e21 ns,
  // beyond int64_t, and NaN fails every ordering comparison, so a plain test for rate <= 0 would
  // let it pass.
  for (double bad : {0.0, -1.0, 1e-12, 1e6, std::nan("")}) EXPECT_EQ(f.ec->set_rate(bad), RTC::BAD_PARAMETER) << bad;
  EXPECT_EQ(f.ec->get_rate(), 500.0);
}

TEST(Lifecycle, ASecondComponentTakesPartWithAnOffsetHandle)
{
  Fixture f;
  // Its own context still exists; below it is driven by f's context. Declared second, it is
  // destroyed before f.
  Fixture other;
  EXPECT_EQ(f.ec->add_component(other.self), RTC::RTC_OK);
  EXPECT_EQ(f.ec->add_component(other.self), RTC::PRECONDITION_NOT_MET);
  // The context this component merely takes part in has handle 1000, well apart from the 0 of the
  // one it owns.
  EXPECT_EQ(other.probe->get_context_handle(f.ec), 1000);
  RTC::ExecutionContextList_var part = other.probe->get_participating_contexts();
  EXPECT_EQ(part->length(), 1u);
  ASSERT_EQ(f.ec->activate_component(other.self), RTC::RTC_OK);
  ASSERT_TRUE(rtmtest::eventually([&] { return other.probe->count("onExecute") >= 2; }));
  EXPECT_EQ(f.ec->remove_component(other.self), RTC::PRECONDITION_NOT_MET);  // still active
  ASSERT_EQ(f.ec->deactivate_component(other.self), RTC::RTC_OK);
  EXPECT_EQ(f.ec->remove_component(other.self), RTC::RTC_OK);
  part = other.probe->get_participating_contexts();
  EXPECT_EQ(part->length(), 0u);
}

TEST(ComponentIdentity, ProfileShowsItsCountsInTheirOrderAsTheyAreWhenAsked)
{
  // Declared before the fixture, so the counters outlive the component that reads them.
  std::atomic<uint64_t> lost{3}, late{0};
  Fixture f;
  f.probe->addProfileCount("lost_steps", lost);
  f.probe->addProfileCount("late_steps", late);
  const auto shown = [&] {
    RTC::ComponentProfile_var profile = f.self->get_component_profile();
    std::vector<std::string> counts;
    for (CORBA::ULong i = 0; i < profile->properties.length(); ++i)
    {
      const std::string key = profile->properties[i].name.in();
      // rfind with position 0 is a prefix test; the entries are kept in profile order, so the
      // comparisons check the order as well.
      if (key.rfind("counts.", 0) == 0)
        counts.push_back(key + "=" + NVUtil::toString(profile->properties, key.c_str()));
    }
    return counts;
  };
  EXPECT_EQ(shown(), (std::vector<std::string>{"counts.lost_steps=3", "counts.late_steps=0"}));
  // The shown values follow the atomics: 3 + 40 = 43. UINT64_MAX must appear as the full unsigned
  // number; through a signed type it would read -1.
  lost += 40;
  late = UINT64_MAX;
  EXPECT_EQ(shown(), (std::vector<std::string>{"counts.lost_steps=43", "counts.late_steps=18446744073709551615"}));
}

TEST(ComponentIdentity, ProfileSdoAnswersAndAncestry)
{
  Fixture f;
  RTC::ComponentProfile_var profile = f.probe->get_component_profile();
  EXPECT_STREQ(profile->instance_name, "Probe0");
  EXPECT_STREQ(profile->type_name, "Probe");
  ASSERT_EQ(profile->port_profiles.length(), 1u);
  // Port names carry the instance name in front: "in" was registered, "Probe0.in" is shown.
  EXPECT_STREQ(profile->port_profiles[0].name, "Probe0.in");
  RTC::PortServiceList_var ports = f.probe->get_ports();
  ASSERT_EQ(ports->length(), 1u);
  RTC::PortProfile_var port = ports[0]->get_port_profile();
  EXPECT_STREQ(port->name, "Probe0.in");
  EXPECT_TRUE(port->owner->_is_equivalent(f.self));

  CORBA::String_var id = f.self->get_sdo_id();
  CORBA::String_var type = f.self->get_sdo_type();
  EXPECT_STREQ(id, "Probe0");
  EXPECT_STREQ(type, "Probe description");
  SDOPackage::Configuration_var configuration = f.self->get_configuration();
  EXPECT_FALSE(CORBA::is_nil(configuration));
  EXPECT_THROW(f.self->get_status("x"), SDOPackage::InvalidParameter);
  RTC::ExecutionContextList_var owned = f.self->get_owned_contexts();
  ASSERT_EQ(owned->length(), 1u);
  EXPECT_EQ(f.self->get_context_handle(owned[0]), 0);
  EXPECT_TRUE(f.self->is_alive(owned[0]));

  // Going through an IOR string gives a plain CORBA::Object built from the IOR alone, so _is_a is
  // asked of a reference that does not carry f.self's C++ type.
  CORBA::String_var ior = rtmtest::orb()->object_to_string(f.self);
  CORBA::Object_var fresh = rtmtest::orb()->string_to_object(ior);
  for (const char* repo : {"IDL:openrtm.aist.go.jp/OpenRTM/DataFlowComponent:1.0", "IDL:omg.org/RTC/RTObject:1.0",
                           "IDL:omg.org/RTC/LightweightRTObject:1.0", "IDL:omg.org/RTC/ComponentAction:1.0",
                           "IDL:omg.org/RTC/DataFlowComponent:1.0", "IDL:omg.org/RTC/DataFlowComponentAction:1.0",
                           "IDL:org.omg/SDOPackage/SDO:1.0", "IDL:org.omg/SDOPackage/SDOSystemElement:1.0"})
    EXPECT_TRUE(fresh->_is_a(repo)) << repo;
  // An interface the component does not have; this shows that _is_a does not agree to everything.
  EXPECT_FALSE(fresh->_is_a("IDL:omg.org/RTC/FsmParticipant:1.0"));
  EXPECT_TRUE(owned[0]->_is_a("IDL:omg.org/RTC/ExecutionContextService:1.0"));
  RTC::ExecutionContextService_var service = RTC::ExecutionContextService::_narrow(owned[0]);
  RTC::ExecutionContextProfile_var ec_profile = service->get_profile();
  EXPECT_EQ(ec_profile->kind, RTC::PERIODIC);
  EXPECT_EQ(ec_profile->rate, 1000.0);
  EXPECT_TRUE(ec_profile->owner->_is_equivalent(f.self));
  EXPECT_EQ(ec_profile->participants.length(), 0u);  // the owner is not listed
}

struct DeadlineCase
{
  // All three times share one unit, nanoseconds in CycleClock; next is the expected result and
  // skipped the number of grid points passed over.
  int64_t deadline, end, period;
  int64_t next;
  uint64_t skipped;
};

class NextDeadline : public ::testing::TestWithParam<DeadlineCase>
{
};

TEST_P(NextDeadline, StaysOnTheGrid)
{
  const DeadlineCase& c = GetParam();
  uint64_t skipped = 0;
  EXPECT_EQ(RTC::CycleClock::nextDeadline(c.deadline, c.end, c.period, skipped), c.next);
  EXPECT_EQ(skipped, c.skipped);
}

// The next deadline is one period on, unless the cycle ended more than ten periods after that. For
// end 11000, 1000 is exactly ten behind and is kept; for 11001 it moves to 12000, the first grid
// point after the end, and 1000 to 11000 count as 11 skipped.
INSTANTIATE_TEST_SUITE_P(Grid, NextDeadline,
                         ::testing::Values(DeadlineCase{0, 300, 1000, 1000, 0},
                                           DeadlineCase{0, 1000, 1000, 1000, 0},    // ends on the deadline
                                           DeadlineCase{0, 1001, 1000, 1000, 0},    // late: the next cycle at once
                                           DeadlineCase{0, 3500, 1000, 1000, 0},    // catches up
                                           DeadlineCase{0, 11000, 1000, 1000, 0},   // ten periods behind
                                           DeadlineCase{0, 11001, 1000, 12000, 11}, // skips to the grid
                                           DeadlineCase{5000, 5999, 1000, 6000, 0},
                                           DeadlineCase{5000, 7000, 1000, 6000, 0}));

TEST(CycleClock, LateStartsAndSkippedPeriodsAreOverrunsAndARateTakesEffectAtTheNextDeadline)
{
  RTC::CycleClock clock(1000.0);
  EXPECT_EQ(clock.periodNs(), 1000000);
  clock.restart(0);
  clock.beginCycle(1000000);  // exactly one period late: on time
  EXPECT_EQ(clock.overruns(), 0u);
  EXPECT_EQ(clock.endCycle(1100000), 1000000);
  // The deadline is 1000000; 2000001 is 1000001 late, one more than the period.
  clock.beginCycle(2000001);  // more than a period late
  EXPECT_EQ(clock.overruns(), 1u);
  // 2000000 is 11 periods behind the end, past the limit of ten, so the clock moves to 14000000.
  // The twelve deadlines from 2000000 to 13000000 are skipped, and 1 + 12 = 13.
  EXPECT_EQ(clock.endCycle(13000000), 14000000);  // twelve periods behind: skips to the grid
  EXPECT_EQ(clock.overruns(), 13u);
  clock.setRate(250.0);
  EXPECT_EQ(clock.rate(), 250.0);
  EXPECT_EQ(clock.deadlineNs(), 14000000);  // the deadline ahead stays
  clock.beginCycle(14000000);
  // The 4 ms period of 250 Hz first counts from the kept deadline: 14000000 + 4000000.
  EXPECT_EQ(clock.endCycle(14100000), 18000000);
  EXPECT_EQ(clock.overruns(), 13u);
}

TEST(PeriodicExecutionContext, CyclesLongerThanThePeriodCountAsOverruns)
{
  Fixture f;
  f.probe->execute_sleep_ms = 3;  // three periods at 1 kHz
  RTC::PeriodicExecutionContext* ec = f.probe->getOwnedExecutionContext();
  ASSERT_NE(ec, nullptr);
  EXPECT_EQ(ec->overrunCount(), 0u);
  ASSERT_EQ(f.ec->activate_component(f.self), RTC::RTC_OK);
  ASSERT_TRUE(rtmtest::eventually([&] { return f.probe->count("onExecute") >= 10; }));
  ASSERT_EQ(f.ec->deactivate_component(f.self), RTC::RTC_OK);
  // The first cycle may start on time, hence the + 1; later ones start late or follow skipped
  // periods. For example, cycle two is due at 1 ms and starts at 3 ms or after.
  EXPECT_GE(ec->overrunCount() + 1, f.probe->count("onExecute"));
}

// exec_cxt.periodic.report_overruns NO keeps the count but not the line.
TEST(PeriodicExecutionContext, OverrunsShowInTheProfileAndInOneLineAtShutdown)
{
  for (const char* report : {"YES", "NO"})
  {
    SCOPED_TRACE(report);
    std::atomic<bool> stall{true};
    Fixture f("1000", {{"exec_cxt.periodic.report_overruns", report}});
    f.probe->execute_hook = [&] {
      // exchange(false) returns true once, so just the first onExecute stalls.
      if (stall.exchange(false)) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    };
    RTC::PeriodicExecutionContext* ec = f.probe->getOwnedExecutionContext();
    ASSERT_EQ(f.ec->activate_component(f.self), RTC::RTC_OK);
    ASSERT_TRUE(rtmtest::eventually([&] { return f.probe->count("onExecute") >= 20; }));
    ASSERT_EQ(f.ec->deactivate_component(f.self), RTC::RTC_OK);
    const uint64_t overruns = ec->overrunCount();
    // A cycle due at D ms that ends 25 ms later is 24 periods behind its next deadline, so the
    // clock jumps to D + 26 and counts D + 1 to D + 25, 25 periods.
    EXPECT_GE(overruns, 25u);  // the periods the stalled cycle passed over
    RTC::ExecutionContextProfile_var profile = ec->get_profile();
    EXPECT_EQ(NVUtil::toString(profile->properties, "overruns"), std::to_string(overruns));

    ::testing::internal::CaptureStderr();
    // The line is written at shutdown, so the capture surrounds exit() alone.
    f.probe->exit();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              std::string(report) == "NO"
                  ? std::string()
                  : "Probe0: " + std::to_string(overruns) +
                        " overruns of the 1000 Hz cycle (periods started more than one period late, or skipped)\n");
  }
}

// Makes one of the probe's hooks (onExecute's by default) block until
// release(), like a console waiting on its keyboard. The hook stays installed
// (later calls pass through it) and holds its state itself, so a callback may
// still run it after this is gone.
class BlockedCallback
{
 public:
  // The hook is a pointer to member, so the same class can block a cycle or a transition.
  // Construct it while that hook is not in use, because assigning the std::function takes no lock.
  explicit BlockedCallback(Fixture& f, std::function<void()> Probe::*hook = &Probe::execute_hook)
      : m_f(f), m_state(std::make_shared<State>())
  {
    // The shared state is captured by value, which keeps it alive with the hook. Waiting releases
    // the mutex, so release() can get in; released stays true, so later calls do not block.
    f.probe->*hook = [state = m_state] {
      std::unique_lock<std::mutex> lock(state->mutex);
      state->blocked = true;
      state->cv.notify_all();
      state->cv.wait(lock, [&] { return state->released; });
    };
  }
  // Releases the cycle and waits until it has left onExecute.
  ~BlockedCallback()
  {
    release();
    // A BlockedCallback is declared after its Fixture and destroyed first, so onExecute is out of
    // the probe before the fixture lets go of it. A blocked transition is not covered by this
    // count.
    rtmtest::eventually([this] { return m_f.probe->executing.load() == 0; });
  }

  bool waitUntilBlocked()
  {
    std::unique_lock<std::mutex> lock(m_state->mutex);
    return m_state->cv.wait_for(lock, std::chrono::seconds(5), [this] { return m_state->blocked; });
  }

  // Runs `action` on a thread of its own; true when it ended within 5 s while
  // the cycle still blocked. The cycle is released afterwards in any case.
  bool endsWhileBlocked(const std::function<void()>& action)
  {
    bool ended = false;
    // The worker reports its end through the same mutex and condition variable the blocked
    // callback uses; ended is guarded by that mutex.
    std::thread worker([&] {
      action();
      std::lock_guard<std::mutex> lock(m_state->mutex);
      ended = true;
      m_state->cv.notify_all();
    });
    bool in_time = false;
    {
      std::unique_lock<std::mutex> lock(m_state->mutex);
      in_time = m_state->cv.wait_for(lock, std::chrono::seconds(5), [&] { return ended; });
    }
    // Released before the join: an action stuck behind the blocked callback could not end
    // otherwise. in_time was already fixed, so a late end still returns false.
    release();
    worker.join();
    return in_time;
  }

  void release()
  {
    {
      // Setting the flag under the mutex keeps a waiter from missing the change between its check
      // and its sleep. A second call has no further effect.
      std::lock_guard<std::mutex> lock(m_state->mutex);
      m_state->released = true;
    }
    m_state->cv.notify_all();
  }

 private:
  struct State
  {
    std::mutex mutex;
    std::condition_variable cv;
    bool blocked = false, released = false;
  };
  Fixture& m_f;
  std::shared_ptr<State> m_state;
};

TEST(PeriodicExecutionContext, StopGivesUpOnABlockedCycleAndLeavesTheComponentAlone)
{
  Fixture f;
  BlockedCallback cycle(f);
  ASSERT_EQ(f.ec->activate_component(f.self), RTC::RTC_OK);
  ASSERT_TRUE(cycle.waitUntilBlocked());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(f.ec->stop(), RTC::RTC_OK);  // returns although the cycle still blocks
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("did not return"), std::string::npos) << err;
  // Taken while the cycle is still blocked: once released, the abandoned thread must come out of
  // onExecute without going on to onStateUpdate. The 50 ms are fifty periods, time enough for a
  // further cycle to show.
  const size_t updates = f.probe->count("onStateUpdate");
  cycle.release();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(f.probe->count("onStateUpdate"), updates);
  EXPECT_EQ(f.probe->count("onExecute"), 1u);
}

TEST(PeriodicExecutionContext, ExitEndsWhileACycleBlocks)
{
  // A console blocked on its keyboard must still shut down on a signal.
  Fixture f;
  BlockedCallback cycle(f);
  ASSERT_EQ(f.ec->activate_component(f.self), RTC::RTC_OK);
  ASSERT_TRUE(cycle.waitUntilBlocked());
  ::testing::internal::CaptureStderr();
  const bool ended = cycle.endsWhileBlocked([&] { f.probe->exit(); });
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ended) << "exit() waited for the blocked cycle";
  EXPECT_EQ(f.probe->count("onFinalize"), 1u);
}

TEST(PeriodicExecutionContext, StartAndStopAreNotRepeatable)
{
  Fixture f;
  EXPECT_TRUE(f.ec->is_running());
  EXPECT_EQ(f.ec->start(), RTC::PRECONDITION_NOT_MET);
  EXPECT_EQ(f.ec->stop(), RTC::RTC_OK);
  EXPECT_FALSE(f.ec->is_running());
  EXPECT_EQ(f.ec->stop(), RTC::PRECONDITION_NOT_MET);
  // Stopped: transitions run on the caller's thread.
  EXPECT_EQ(f.ec->activate_component(f.self), RTC::RTC_OK);
  EXPECT_EQ(f.state(), RTC::ACTIVE_STATE);
  EXPECT_EQ(f.probe->count("onShutdown"), 1u);
  EXPECT_EQ(f.ec->get_kind(), RTC::PERIODIC);
}

// Requests from another thread while the context runs a blocked callback:
// each call is made before the callback is released (allowing the caller
// 300 ms to reach the context), so it finds its request pending.
constexpr auto kCallerReach = std::chrono::milliseconds(300);

enum Ask { kAskActivate, kAskDeactivate, kAskReset };

RTC::ReturnCode_t ask(Fixture& f, Ask what)
{
  switch (what)
  {
    case kAskActivate: return f.ec->activate_component(f.self);
    case kAskDeactivate: return f.ec->deactivate_component(f.self);
    case kAskReset: return f.ec->reset_component(f.self);
  }
  return RTC::BAD_PARAMETER;
}

// Brings the probe into the state the request starts from.
void prepare(Fixture& f, Ask what)
{
  // Activation starts from the inactive state a new Fixture has; deactivation needs ACTIVE_STATE
  // and reset needs ERROR_STATE, reached through a failing onExecute.
  if (what == kAskActivate) return;
  ASSERT_EQ(f.ec->activate_component(f.self), RTC::RTC_OK);
  if (what == kAskDeactivate) return;
  f.probe->execute = kReturnError;
  ASSERT_TRUE(rtmtest::eventually([&] { return f.state() == RTC::ERROR_STATE; }));
  f.probe->execute = kOk;
}

TEST(Lifecycle, ACycleThatFailsWhileADeactivationIsPendingEndsInError)
{
  Fixture f;
  BlockedCallback cycle(f);
  ASSERT_EQ(f.ec->activate_component(f.self), RTC::RTC_OK);
  ASSERT_TRUE(cycle.waitUntilBlocked());
  // The cycle is held in the hook and execute is read after it, so this very cycle returns the
  // error.
  f.probe->execute = kReturnError;
  std::atomic<RTC::ReturnCode_t> rc{RTC::RTC_OK};
  std::thread requester([&] { rc = f.ec->deactivate_component(f.self); });
  std::this_thread::sleep_for(kCallerReach);
  cycle.release();
  requester.join();
  // The failure took the component out of ACTIVE_STATE before the pending request could be carried
  // out, so it is refused rather than timed out.
  EXPECT_EQ(rc.load(), RTC::PRECONDITION_NOT_MET);
  EXPECT_EQ(f.state(), RTC::ERROR_STATE);
  const std::vector<std::string> log = f.probe->transitions();
  const std::vector<std::string> expected = {"onInitialize", "onStartup",  "onActivated", "onExecute",
                                             "onDeactivated", "onAborting", "onError"};
  EXPECT_EQ(log, expected);  // no onStateUpdate after the failed onExecute
}

struct PendingCase
{
  const char* name;
  Ask request;
  RTC::LifeCycleState target;
  const char* callback;
};

class SecondRequest : public ::testing::TestWithParam<PendingCase>
{
};

TEST_P(SecondRequest, WaitsForThePendingOneAndAnswersAsItDoes)
{
  const PendingCase& c = GetParam();
  Fixture f("1000", {{"exec_cxt.transition_timeout", "5"}});
  prepare(f, c.request);
  const size_t calls = f.probe->count(c.callback);
  // Installed after prepare(), which itself passes through onActivated for deactivate and reset
  // and would block there.
  BlockedCallback transition(f, &Probe::transition_hook);
  std::atomic<RTC::ReturnCode_t> first{RTC::RTC_ERROR}, second{RTC::RTC_ERROR};
  std::thread a([&] { first = ask(f, c.request); });
  ASSERT_TRUE(transition.waitUntilBlocked());
  std::thread b([&] { second = ask(f, c.request); });
  // Time for the second request to join the pending one; the 5 s transition timeout is far above
  // these 300 ms.
  std::this_thread::sleep_for(kCallerReach);
  transition.release();
  a.join();
  b.join();
  EXPECT_EQ(first.load(), RTC::RTC_OK);
  EXPECT_EQ(second.load(), RTC::RTC_OK);
  EXPECT_EQ(f.state(), c.target);
  // One callback for two requests: the second shared the first one's transition.
  EXPECT_EQ(f.probe->count(c.callback), calls + 1);
}

TEST_P(SecondRequest, TimesOutWithTheFirstWhenTheTransitionTakesLonger)
{
  const PendingCase& c = GetParam();
  Fixture f("1000", {{"exec_cxt.transition_timeout", "0.2"}});
  prepare(f, c.request);
  BlockedCallback transition(f, &Probe::transition_hook);
  // Starts as RTC_OK, so the RTC_ERROR expected below must come from the timed-out call.
  std::atomic<RTC::ReturnCode_t> first{RTC::RTC_OK};
  std::thread a([&] { first = ask(f, c.request); });
  ASSERT_TRUE(transition.waitUntilBlocked());
  // The transition stays pending until released, so this call joins it.
  EXPECT_EQ(ask(f, c.request), RTC::RTC_ERROR);
  a.join();
  EXPECT_EQ(first.load(), RTC::RTC_ERROR);
  transition.release();
  // The timeout ended the callers' waits, not the transition, which still completes once released.
  EXPECT_TRUE(rtmtest::eventually([&] { return f.state() == c.target; }));
}

TEST_P(SecondRequest, AnotherRequestMeanwhileIsRefusedAtOnce)
{
  const PendingCase& c = GetParam();
  Fixture f("1000", {{"exec_cxt.transition_timeout", "5"}});
  prepare(f, c.request);
  BlockedCallback transition(f, &Probe::transition_hook);
  std::thread a([&] { ask(f, c.request); });
  ASSERT_TRUE(transition.waitUntilBlocked());
  EXPECT_TRUE(transition.endsWhileBlocked([&] {
    for (Ask other : {kAskActivate, kAskDeactivate, kAskReset})
    {
      // The same request would join the pending one and wait, so it is left out; the two others
      // must be refused while the transition is blocked.
      if (other == c.request) continue;
      EXPECT_EQ(ask(f, other), RTC::PRECONDITION_NOT_MET) << other;
    }
  }));
  a.join();
  EXPECT_EQ(f.state(), c.target);
}

INSTANTIATE_TEST_SUITE_P(
    Transitions, SecondRequest,
    ::testing::Values(PendingCase{"activate", kAskActivate, RTC::ACTIVE_STATE, "onActivated"},
                      PendingCase{"deactivate", kAskDeactivate, RTC::INACTIVE_STATE, "onDeactivated"},
                      PendingCase{"reset", kAskReset, RTC::INACTIVE_STATE, "onReset"}),
    [](const ::testing::TestParamInfo<PendingCase>& info) { return info.param.name; });

TEST(Lifecycle, RateChangesRunOnTheContextsThreadInEveryState)
{
  Fixture f;
  ASSERT_EQ(f.ec->activate_component(f.self), RTC::RTC_OK);
  // The thread that ran onActivated is taken as the context's; the next check makes sure it is not
  // the caller's.
  const std::thread::id context_thread = f.probe->threadOf("onActivated");
  ASSERT_NE(context_thread, std::this_thread::get_id());
  EXPECT_EQ(f.ec->set_rate(500.0), RTC::RTC_OK);
  // Checked without waiting: set_rate() returns after the callback has run on the other thread.
  EXPECT_EQ(f.probe->count("onRateChanged"), 1u);
  EXPECT_EQ(f.probe->threadOf("onRateChanged"), context_thread);
  ASSERT_EQ(f.ec->deactivate_component(f.self), RTC::RTC_OK);
  EXPECT_EQ(f.ec->set_rate(250.0), RTC::RTC_OK);
  EXPECT_EQ(f.probe->count("onRateChanged"), 2u);
  EXPECT_EQ(f.probe->threadOf("onRateChanged"), context_thread);
  EXPECT_EQ(f.ec->get_rate(), 250.0);
}
}  // namespace
