/*
 * Drives a real manager process from outside and checks what it prints, how it exits and what it
 * leaves in the naming service. The fixture starts the probe host as a child with chosen options
 * and environment; most tests wait for "ready", look the component up through their own naming
 * client, then stop the child and examine its status and output. Every probe using the shared
 * naming service and default formats binds the same names there, so one must have unbound them
 * before the next starts. The in-process tests at the end instead use the one manager that
 * PeerHost keeps for the whole test program.
 */
#include <rtm/CorbaNaming.h>
#include <rtm/DataFlowComponentBase.h>
#include <rtm/Manager.h>
#include <rtm/NVUtil.h>
#include <rtm/RTC.h>

#include <testing/ChildProcess.h>
#include <testing/MachineLoad.h>
#include <testing/NamingService.h>
#include <testing/PeerHost.h>
#include <testing/RunFolder.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sched.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace
{
using ostra::test::ChildOptions;
using ostra::test::ChildProcess;
using ostra::test::PeerHost;
using ostra::test::RunFolder;

// Upper limit in seconds for a probe to print an expected text, to end by itself or to end after a
// signal. It is only a ceiling: a probe that hangs fails its test instead of stalling the run.
constexpr double kStart_s = 30.0;

// The host name as the probe sees it, since both run on the same machine; expected naming paths
// and the unix endpoint's tag are built from it.
std::string hostName()
{
  // Zero-filled and passed one byte short, so the text stays terminated even if gethostname cuts a
  // long name without adding the final zero.
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

// Path under which a probe's instance is bound with the default naming format: on a host called
// "box", index 1 gives "box.host_cxt/Probe1.rtc".
std::string probeName(int index) { return hostName() + ".host_cxt/Probe" + std::to_string(index) + ".rtc"; }

// Counts newline characters, so a last line without one is not counted. The tests use it to check
// that a warning was printed once only.
int countLines(const std::string& text)
{
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// Gives each test a work dir and a naming client of its own, while the naming service behind them
// is the one shared by PeerHost. The client lives in the test process, so it can still check the
// names after the probe has ended.
class ManagerProcess : public ::testing::Test
{
 protected:
  // A probe host in its own work dir, registered at the peer host's naming
  // service; `prefix` is a command that runs it (setpriv, say).
  std::unique_ptr<ChildProcess> startProbe(std::vector<std::string> args, std::vector<std::string> env = {},
                                           const std::vector<std::string>& prefix = {})
  {
    // Both inserts go to the front, so the second puts the prefix before the executable: args
    // {"-i"} with prefix {"setpriv"} become setpriv, the host, "-o", the name server, "-i". The
    // test's options thus follow the default one, and a repeated key reaches the manager with the
    // test's value last.
    args.insert(args.begin(), {MANAGER_PROBE_HOST, "-o", "corba.nameservers:" + names().address()});
    args.insert(args.begin(), prefix.begin(), prefix.end());
    // Appended after the test's own entries. MalformedFileFromEnvironmentIsRefused passes
    // RTC_MANAGER_CONFIG too and depends on its earlier entry being the one in force, so keep this
    // one at the end.
    env.push_back("RTC_MANAGER_CONFIG=");
    return std::make_unique<ChildProcess>(args, ChildOptions{work_dir, env});
  }

  ostra::test::NamingService& names() { return PeerHost::instance().naming(); }

  // Asks only the naming service and does not call the object, so true means that the name exists,
  // not that its component is alive. Only NotFound counts as unbound; another exception, such as
  // an unreachable service, goes up and fails the test rather than passing for a missing name.
  bool bound(const std::string& name)
  {
    try
    {
      CORBA::Object_var obj = naming.resolve(name);
      return !CORBA::is_nil(obj);
    }
    catch (const CosNaming::NamingContext::NotFound&)
    {
      return false;
    }
  }

  // Must stay declared before work_dir, whose initializer calls it; members are initialized in the
  // order of declaration.
  RunFolder folder;
  std::string work_dir = folder.workDir("probe");
  RTC::CorbaNaming naming{PeerHost::instance().orb(), PeerHost::instance().naming().address().c_str()};
};

// One refused command line. stderr_line leaves out the "manager: " in front and the newline at the
// end, which the test adds before comparing the whole of stderr.
struct BadCommandLine
{
  std::vector<std::string> args;
  const char* stderr_line;
};

class ManagerCommandLine : public ManagerProcess, public ::testing::WithParamInterface<BadCommandLine>
{
};

TEST_P(ManagerCommandLine, OneLineAndStatus2)
{
  ostra::test::writeFile(work_dir + "/bad.conf", "corba.nameservers: 127.0.0.1\njustakey\n");
  auto probe = startProbe(GetParam().args);
  const int status = probe->wait(kStart_s);
  ASSERT_TRUE(WIFEXITED(status)) << probe->describe();
  EXPECT_EQ(WEXITSTATUS(status), 2);
  // Compares all of stderr, so a second line or a further warning fails the case as well.
  EXPECT_EQ(probe->errors(), std::string("manager: ") + GetParam().stderr_line + "\n");
  // The probe's module init prints the factory profile, so empty output shows that the refusal
  // came before any component was set up.
  EXPECT_EQ(probe->output(), "");
}

// The cases run from option syntax through configuration files to single values and the broker's
// own options. Several numbers lie just outside their range, such as 100 for 0 to 99 or -2 for a
// minimum of -1, while 1e-12 is a well-formed number that is merely too small. The unknown broker
// option comes in twice, directly and through corba.args, and has to give the same message.
INSTANTIATE_TEST_SUITE_P(
    Errors, ManagerCommandLine,
    ::testing::Values(
        BadCommandLine{{"-o"}, "option -o needs a value"},
        BadCommandLine{{"-o", "nocolon"}, "-o needs key:value, got 'nocolon'"},
        BadCommandLine{{"-o", ":value"}, "-o needs key:value, got ':value'"},
        BadCommandLine{{"-o", "a..b:1"}, "-o needs key:value, got 'a..b:1'"},
        BadCommandLine{{"-f", "/nonexistent/rtc.conf"}, "cannot read configuration file '/nonexistent/rtc.conf'"},
        BadCommandLine{{"-f", "bad.conf"}, "bad.conf: line 2: no ':' or '=' after key 'justakey'"},
        BadCommandLine{{"-p", "http"}, "-p needs a port number, got 'http'"},
        BadCommandLine{{"-z"}, "unknown option '-z' (usage: [-f file] [-i] [-o key:value]... [-p port])"},
        BadCommandLine{{"stray"}, "unknown option 'stray' (usage: [-f file] [-i] [-o key:value]... [-p port])"},
        BadCommandLine{{"-o", "exec_cxt.periodic.rate:fast"}, "exec_cxt.periodic.rate: 'fast' is not a number from 0.001 to 100000 (Hz)"},
        BadCommandLine{{"-o", "exec_cxt.periodic.rate:0"}, "exec_cxt.periodic.rate: '0' is not a number from 0.001 to 100000 (Hz)"},
        BadCommandLine{{"-o", "exec_cxt.periodic.rate:1e-12"},
                       "exec_cxt.periodic.rate: '1e-12' is not a number from 0.001 to 100000 (Hz)"},
        BadCommandLine{{"-o", "exec_cxt.sync_transition:perhaps"}, "exec_cxt.sync_transition: 'perhaps' is not YES or NO"},
        BadCommandLine{{"-o", "exec_cxt.periodic.rtprio:100"},
                       "exec_cxt.periodic.rtprio: '100' is not an integer from 0 to 99"},
        BadCommandLine{{"-o", "manager.rtprio:-1"}, "manager.rtprio: '-1' is not an integer from 0 to 99"},
        BadCommandLine{{"-o", "manager.cpu_dma_latency:-2"},
                       "manager.cpu_dma_latency: '-2' is not an integer from -1 to 2000000000 (us)"},
        BadCommandLine{{"-o", "corba.nameservers:127.0.0.1:99999"},
                       "corba.nameservers: '127.0.0.1:99999' is not host[:port]"},
        BadCommandLine{{"-o", "corba.endpoints:127.0.0.1:port"}, "corba.endpoints: '127.0.0.1:port' is not host:port"},
        BadCommandLine{{"-o", "naming.enable:perhaps"}, "naming.enable: 'perhaps' is not YES or NO"},
        BadCommandLine{{"-o", "corba.unix_endpoint:2"}, "corba.unix_endpoint: '2' is not YES or NO"},
        BadCommandLine{{"-ORBnoSuchOption", "1"},
                       "the broker refused its options: unknown option (-ORBnoSuchOption) in -ORB arguments"},
        BadCommandLine{{"-o", "corba.args:-ORBnoSuchOption 1"},
                       "the broker refused its options: unknown option (-ORBnoSuchOption) in -ORB arguments"}));

TEST_F(ManagerProcess, MalformedFileFromEnvironmentIsRefused)
{
  ostra::test::writeFile(work_dir + "/env.conf", "exec_cxt.periodic.rate = 1000\n\n bad key: 1\n");
  auto probe = startProbe({}, {"RTC_MANAGER_CONFIG=env.conf"});
  EXPECT_EQ(WEXITSTATUS(probe->wait(kStart_s)), 2);
  EXPECT_EQ(probe->errors(), "manager: env.conf: line 3: blank inside key 'bad key'\n");
}

TEST_F(ManagerProcess, LocalRtcConfIsRead)
{
  // No -f is given: the file is found by its name in the probe's work dir. %n stands for the
  // instance name, so Probe0 is bound as "fromfile.cxt/Probe0.rtc".
  ostra::test::writeFile(work_dir + "/rtc.conf", "naming.formats: fromfile.cxt/%n.rtc\n");
  auto probe = startProbe({});
  ASSERT_TRUE(probe->waitForOutput("ready", kStart_s)) << probe->describe();
  EXPECT_TRUE(bound("fromfile.cxt/Probe0.rtc"));
  EXPECT_EQ(WEXITSTATUS(probe->terminate(SIGTERM, kStart_s)), 0);
}

TEST_F(ManagerProcess, IgnoredMissingFileStartsWithDefaults)
{
  // Without -i the same path is refused with status 2, as the command line cases show. This test
  // also covers SIGINT, where the others stop the probe with SIGTERM.
  auto probe = startProbe({"-i", "-f", "/nonexistent/rtc.conf"});
  ASSERT_TRUE(probe->waitForOutput("ready", kStart_s)) << probe->describe();
  EXPECT_TRUE(bound(probeName(0)));
  const int status = probe->terminate(SIGINT, kStart_s);
  ASSERT_TRUE(WIFEXITED(status)) << probe->describe();
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ManagerProcess, InstancesNumberedNamesBoundAndUnboundOnSigterm)
{
  auto probe = startProbe({}, {"PROBE_COUNT=2"});
  ASSERT_TRUE(probe->waitForOutput("ready", kStart_s)) << probe->describe();
  // Searched as one string over two lines, so the instances must be listed in order of creation,
  // each with exactly one name.
  EXPECT_NE(probe->output().find("instance Probe0 " + probeName(0) + "\ninstance Probe1 " + probeName(1) + "\n"),
            std::string::npos)
      << probe->output();
  ASSERT_TRUE(bound(probeName(0)));
  ASSERT_TRUE(bound(probeName(1)));
  // Resolves the second instance and asks it for its id, which shows that the name leads to the
  // right object and not just to some object.
  CORBA::Object_var obj = naming.resolve(probeName(1));
  RTC::RTObject_var rtc = RTC::RTObject::_narrow(obj);
  ASSERT_FALSE(CORBA::is_nil(rtc));
  CORBA::String_var sdo_id = rtc->get_sdo_id();
  EXPECT_STREQ(sdo_id.in(), "Probe1");

  const int status = probe->terminate(SIGTERM, kStart_s);
  ASSERT_TRUE(WIFEXITED(status)) << probe->describe();
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Components are finalized in the reverse order of their creation.
  EXPECT_NE(probe->output().find("finalized Probe1\nfinalized Probe0\n"), std::string::npos) << probe->output();
  EXPECT_FALSE(bound(probeName(0)));
  EXPECT_FALSE(bound(probeName(1)));
  EXPECT_EQ(probe->errors(), "");
}

// A callback still blocked at shutdown: the context gives up on it after 1 s
// and the process ends, but the component it runs in is not deleted under it.
TEST_F(ManagerProcess, ShutdownLeavesAComponentWhoseCallbackStillRunsUndeleted)
{
  // The callback sleeps 30 s, so the probe can end in good time only if the shutdown stops waiting
  // for it.
  auto probe = startProbe({}, {"PROBE_BLOCK_S=30"});
  ASSERT_TRUE(probe->waitForOutput("execute blocked", kStart_s)) << probe->describe();
  const int status = probe->terminate(SIGTERM, kStart_s);
  ASSERT_TRUE(WIFEXITED(status)) << probe->describe();
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(probe->errors().find("did not return within 1 s"), std::string::npos) << probe->errors();
  EXPECT_NE(probe->output().find("finalized Probe0"), std::string::npos) << probe->output();
  // The destructor prints this line only when PROBE_BLOCK_S is above 0. It is set here, so the
  // missing line really means that the component was not deleted; onFinalize has run all the same.
  EXPECT_EQ(probe->output().find("destroyed Probe0"), std::string::npos) << probe->output();
}

// What a generic tool reads: the component profile (the factory's keys in
// their order, the instance name, then the manager's keys) and the owned
// execution context's profile.
TEST_F(ManagerProcess, ProfilesReadAsToolsExpect)
{
  auto probe = startProbe({"-o", "exec_cxt.periodic.rate:250"});
  ASSERT_TRUE(probe->waitForOutput("ready", kStart_s)) << probe->describe();
  // Ends with "instance " so that the comparison also proves that no further profile key follows
  // lang_type.
  const std::string expected =
      "profile implementation_id=Probe\nprofile type_name=Probe\nprofile description=Probe\n"
      "profile version=1.0.0\nprofile vendor=Quendal\nprofile category=test\n"
      "profile activity_type=PERIODIC\nprofile kind=DataFlowComponent\nprofile max_instance=1\n"
      "profile language=C++\nprofile lang_type=compile\ninstance ";
  EXPECT_EQ(probe->output().substr(0, expected.size()), expected);

  CORBA::Object_var obj = naming.resolve(probeName(0));
  RTC::RTObject_var rtc = RTC::RTObject::_narrow(obj);
  RTC::ComponentProfile_var profile = rtc->get_component_profile();
  std::vector<std::string> keys;
  for (CORBA::ULong i = 0; i < profile->properties.length(); ++i) keys.push_back(profile->properties[i].name.in());
  const std::vector<std::string> own = {"implementation_id", "type_name", "description", "version", "vendor",
                                        "category", "activity_type", "kind", "max_instance", "language",
                                        "lang_type", "instance_name"};
  // Must stop the test when it fails: the next line forms keys.begin() + own.size(), which is
  // valid only if there are at least that many keys.
  ASSERT_GT(keys.size(), own.size());
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + own.size()), own);
  EXPECT_STREQ(profile->instance_name, "Probe0");
  const auto value = [&](const char* key) { return NVUtil::toString(profile->properties, key); };
  EXPECT_EQ(value("exec_cxt.periodic.rate"), "250");
  EXPECT_EQ(value("exec_cxt.periodic.type"), "PeriodicExecutionContext");
  EXPECT_EQ(value("exec_cxt.sync_transition"), "YES");
  EXPECT_EQ(value("exec_cxt.transition_timeout"), "0.5");
  EXPECT_EQ(value("naming.enable"), "YES");
  EXPECT_EQ(value("naming.type"), "corba");
  EXPECT_EQ(value("naming.names"), probeName(0));
  EXPECT_EQ(value("manager.instance_name"), "manager");
  EXPECT_EQ(value("corba.id"), "omniORB");
  // rfind with start position 0 can match only at the beginning, so this is a prefix test; the
  // port is chosen at run time and left open.
  EXPECT_EQ(value("corba.endpoints").rfind("127.0.0.1:", 0), 0u) << value("corba.endpoints");
  EXPECT_EQ(value("corba.endpoints_ipv4"), value("corba.endpoints"));
  EXPECT_EQ(value("corba.endpoints_ipv6"), "");
  EXPECT_EQ(value("os.hostname"), hostName());
  EXPECT_TRUE(NVUtil::isKey(profile->properties, "config_file"));
  // startProbe did set corba.nameservers on the command line, so this checks that the key is held
  // back from the profile, not that it was never given.
  for (const char* absent : {"corba.nameservers", "naming.update.enable"})
    EXPECT_FALSE(NVUtil::isKey(profile->properties, absent)) << absent;

  RTC::ExecutionContextList_var owned = rtc->get_owned_contexts();
  ASSERT_EQ(owned->length(), 1u);
  RTC::ExecutionContextService_var ec = RTC::ExecutionContextService::_narrow(owned[0]);
  RTC::ExecutionContextProfile_var ec_profile = ec->get_profile();
  EXPECT_EQ(ec->get_kind(), RTC::PERIODIC);
  EXPECT_EQ(ec_profile->kind, RTC::PERIODIC);
  EXPECT_EQ(ec_profile->rate, 250.0);
  EXPECT_EQ(ec->get_rate(), 250.0);
  // Object references are compared with _is_equivalent because two references to one object need
  // not be the same pointer.
  EXPECT_TRUE(ec_profile->owner->_is_equivalent(rtc));
  // The component that owns the context is reported as owner only and is not listed again among
  // the participants.
  EXPECT_EQ(ec_profile->participants.length(), 0u);
  std::vector<std::string> ec_props;
  for (CORBA::ULong i = 0; i < ec_profile->properties.length(); ++i)
    ec_props.push_back(std::string(ec_profile->properties[i].name) + "=" +
                       NVUtil::toString(ec_profile->properties, ec_profile->properties[i].name.in()));
  // Guards the iterator range below, which needs five entries. Properties after the fifth are
  // allowed and not checked.
  ASSERT_GE(ec_props.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(ec_props.begin(), ec_props.begin() + 5),
            (std::vector<std::string>{"sync_transition=YES", "transition_timeout=0.5", "type=PeriodicExecutionContext",
                                      "rate=250", "name="}));
  EXPECT_TRUE(ec->is_running());
  EXPECT_EQ(ec->get_component_state(rtc), RTC::INACTIVE_STATE);
  // A nil reference is answered with CREATED_STATE, the state of a component the context does not
  // know, and not with an exception.
  EXPECT_EQ(ec->get_component_state(RTC::LightweightRTObject::_nil()), RTC::CREATED_STATE);
  // Starts from the 250 Hz given on the command line; the new rate has to show both in a freshly
  // fetched profile and in get_rate.
  EXPECT_EQ(ec->set_rate(500), RTC::RTC_OK);
  ec_profile = ec->get_profile();
  EXPECT_EQ(ec_profile->rate, 500.0);
  EXPECT_EQ(ec->get_rate(), 500.0);
}

TEST_F(ManagerProcess, SyncTransitionOffReachesTheContext)
{
  // Each spelling of "off" has to arrive in the context's profile as the one form "NO".
  for (const char* off : {"false", "FALSE", "0", "NO"})
  {
    auto probe = startProbe({"-o", std::string("exec_cxt.sync_transition:") + off});
    ASSERT_TRUE(probe->waitForOutput("ready", kStart_s)) << probe->describe();
    CORBA::Object_var obj = naming.resolve(probeName(0));
    RTC::RTObject_var rtc = RTC::RTObject::_narrow(obj);
    RTC::ExecutionContextList_var owned = rtc->get_owned_contexts();
    RTC::ExecutionContextService_var ec = RTC::ExecutionContextService::_narrow(owned[0]);
    RTC::ExecutionContextProfile_var ec_profile = ec->get_profile();
    EXPECT_EQ(NVUtil::toString(ec_profile->properties, "sync_transition"), "NO") << off;
    // Ends the probe inside the loop because the next one binds the same name, and a manager
    // refuses to start when that name still belongs to a live object.
    EXPECT_EQ(WEXITSTATUS(probe->terminate(SIGTERM, kStart_s)), 0);
  }
}

// PROBE_FAIL_INIT makes onInitialize return an error. The host then aborts, so the status is a
// signal and not an exit code, and the name must not have been left bound.
TEST_F(ManagerProcess, CreationFailurePrintsAndAborts)
{
  auto probe = startProbe({}, {"PROBE_FAIL_INIT=1"});
  const int status = probe->wait(kStart_s);
  ASSERT_TRUE(WIFSIGNALED(status)) << probe->describe();
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  EXPECT_EQ(probe->errors(), "Component create failed.\n");
  EXPECT_EQ(probe->output().find("ready"), std::string::npos);
  EXPECT_FALSE(bound(probeName(0)));
}

// A second process under a name bound to a live component refuses to start
// (one line naming the path) and leaves the name alone; at shutdown a name
// that has been bound to another object since is left bound.
TEST_F(ManagerProcess, ANameBoundToALiveObjectIsNeitherTakenNorUnbound)
{
  auto first = startProbe({});
  ASSERT_TRUE(first->waitForOutput("ready", kStart_s)) << first->describe();
  // Kept to compare with the binding after the second process has failed: the name must still lead
  // to this very object.
  CORBA::Object_var first_ref = naming.resolve(probeName(0));

  auto second = startProbe({});
  const int status = second->wait(kStart_s);
  ASSERT_TRUE(WIFSIGNALED(status)) << second->describe();
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  EXPECT_EQ(second->errors(), "manager: '" + probeName(0) + "' at " + names().address() +
                                  " is bound to a live object of another process; Probe0 not started\n"
                                  "Component create failed.\n");
  CORBA::Object_var still = naming.resolve(probeName(0));
  EXPECT_TRUE(still->_is_equivalent(first_ref));

  // Rebound to another live object (here the naming service's own root
  // context): the first process's exit must not unbind it.
  CosNaming::NamingContext_ptr other = naming.getRootContext();  // not duplicated
  // Replaces the binding without the first process knowing, so at its exit the name no longer
  // refers to its component.
  naming.rebindByString(probeName(0), other);
  // The whole wait status is compared with 0, which holds only for a normal exit with code 0.
  ASSERT_EQ(first->terminate(SIGTERM, kStart_s), 0) << first->describe();
  ASSERT_TRUE(bound(probeName(0)));
  CORBA::Object_var after = naming.resolve(probeName(0));
  EXPECT_TRUE(after->_is_equivalent(other));
  // The probe has rightly left the name alone, so the test removes it. Otherwise the next probe
  // would find a live object under its name and refuse to start.
  naming.unbind(probeName(0));
}

TEST_F(ManagerProcess, UnreachableNamingServiceWarnsOnceAndGoesOn)
{
  // A port with no listener refuses the connection at once, which the broker reports as TRANSIENT,
  // the exception named in the expected line.
  const std::string dead = "127.0.0.1:" + std::to_string(ostra::test::freeLoopbackPort());
  auto probe = startProbe({"-o", "corba.nameservers:" + dead + "," + names().address()}, {"PROBE_COUNT=2"});
  ASSERT_TRUE(probe->waitForOutput("ready", kStart_s)) << probe->describe();
  // Two instances are created but only the first is named: the service is reported once, not once
  // for each component.
  EXPECT_EQ(probe->errors(), "manager: naming service " + dead + " unreachable (CORBA::TRANSIENT); '" +
                                 probeName(0) + "' not registered there\n");
  EXPECT_TRUE(bound(probeName(0)));
  EXPECT_TRUE(bound(probeName(1)));
  EXPECT_EQ(WEXITSTATUS(probe->terminate(SIGTERM, kStart_s)), 0);
  // Counted again after the exit, since unbinding at shutdown must not bring a second warning for
  // the same dead service.
  EXPECT_EQ(countLines(probe->errors()), 1) << probe->errors();
}

TEST_F(ManagerProcess, NamingServiceGoneAtShutdownStillExitsCleanly)
{
  // A naming service of this test's own, because it is stopped midway and the shared one must stay
  // up for the other tests.
  ostra::test::NamingService own;
  auto probe = startProbe({"-o", "corba.nameservers:" + own.address()});
  ASSERT_TRUE(probe->waitForOutput("ready", kStart_s)) << probe->describe();
  own.stop();
  const int status = probe->terminate(SIGTERM, kStart_s);
  ASSERT_TRUE(WIFEXITED(status)) << probe->describe();
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The broker reports a closed connection as COMM_FAILURE, a refused one as TRANSIENT.
  EXPECT_THAT(probe->errors(), ::testing::MatchesRegex("manager: naming service " + own.address() +
                                                       " unreachable \\(CORBA::(COMM_FAILURE|TRANSIENT)\\); '" +
                                                       probeName(0) + "' left bound there\n"));
  // Started again to look at what it kept: the name must still resolve, which bears out the "left
  // bound there" of the warning.
  own.start();
  RTC::CorbaNaming restarted(PeerHost::instance().orb(), own.address().c_str());
  EXPECT_NO_THROW(CORBA::Object_var stale = restarted.resolve(probeName(0)));
}

TEST_F(ManagerProcess, NamesAreRegisteredAgainPeriodically)
{
  auto probe = startProbe({"-o", "naming.update.interval:0.2"});
  ASSERT_TRUE(probe->waitForOutput("ready", kStart_s)) << probe->describe();
  // Removes the name without telling the manager, so it can come back only through the periodic
  // registration, set here to every 0.2 s.
  naming.unbind(probeName(0));
  bool back = false;
  for (int i = 0; i < 200 && !back; ++i)  // up to 10 s
  {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    back = bound(probeName(0));
  }
  EXPECT_TRUE(back);
  EXPECT_EQ(WEXITSTATUS(probe->terminate(SIGTERM, kStart_s)), 0);
}

TEST_F(ManagerProcess, DefaultEndpointIsLoopbackAndPortIsHonoured)
{
  const int port = ostra::test::freeLoopbackPort();
  auto probe = startProbe({"-p", std::to_string(port)});
  ASSERT_TRUE(probe->waitForOutput("ready", kStart_s)) << probe->describe();
  CORBA::Object_var obj = naming.resolve(probeName(0));
  // The reference is turned into text so that catior can list the addresses inside it; that shows
  // what clients are told, not just what the process listens on.
  CORBA::String_var ior = PeerHost::instance().orb()->object_to_string(obj);
  ChildProcess catior({"catior", ior.in()});
  ASSERT_EQ(WEXITSTATUS(catior.wait(kStart_s)), 0) << catior.describe();
  EXPECT_NE(catior.output().find("IIOP 1.2 127.0.0.1 " + std::to_string(port)), std::string::npos)
      << catior.output();
  // With a wait of 0 s the port must be listening already, as "ready" has been printed.
  EXPECT_EQ(ostra::test::waitForListener(port, 0.0), true);
}

// Scheduling policy and real-time priority of every thread of `pid`.
std::vector<std::pair<int, int>> threadPolicies(pid_t pid)
{
  std::vector<std::pair<int, int>> policies;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  // An empty result means that the thread list could not be opened; the caller asserts a minimum
  // count, so its loop cannot pass over nothing.
  if (dir == nullptr) return policies;
  while (dirent* entry = readdir(dir))
  {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(tasks + "/" + entry->d_name + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The thread's name stands in parentheses and may itself hold blanks or ')', so the text is
    // split only after the last ')'. Skipping two characters makes f[0] the third field of the
    // stat line, and field n is f[n - 3].
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
    // By that offset the policy, field 41, is f[38] and the priority, field 40, is f[37]. The pair
    // holds the policy first.
    if (f.size() > 38) policies.emplace_back(std::stoi(f[38]), std::stoi(f[37]));  // stat fields 41 and 40
  }
  closedir(dir);
  return policies;
}

TEST_F(ManagerProcess, ProcessPriorityHoldsForEveryThreadOrWarnsOnce)
{
  // Tries the same policy and priority on a harmless command to learn whether this user may set
  // them; the answer picks which of the two outcomes is expected below.
  ChildProcess check({"chrt", "-f", "7", "true"});
  const int check_status = check.wait(kStart_s);
  const bool permitted = WIFEXITED(check_status) && WEXITSTATUS(check_status) == 0;
  auto probe = startProbe({"-o", "manager.rtprio:7"});
  ASSERT_TRUE(probe->waitForOutput("ready", kStart_s)) << probe->describe();
  if (permitted)
  {
    const auto policies = threadPolicies(probe->pid());
    ASSERT_GT(policies.size(), 2u);  // the broker's threads and the execution context's
    for (const auto& p : policies) EXPECT_EQ(p, std::make_pair(int{SCHED_FIFO}, 7));
    EXPECT_EQ(probe->errors(), "");
  }
  else
  {
    EXPECT_THAT(probe->errors(), ::testing::StartsWith("manager: manager.rtprio: SCHED_FIFO priority 7 not available ("));
    EXPECT_EQ(countLines(probe->errors()), 1);
  }
  EXPECT_EQ(WEXITSTATUS(probe->terminate(SIGTERM, kStart_s)), 0);
}

// The kernel keeps a latency request only as long as the file that made it stays open, which is
// why the tests look for an open descriptor.
const char kCpuLatencyFile[] = "/dev/cpu_dma_latency";

// Looks for `path` among the link targets in the process's fd folder. The entries "." and ".." are
// no links, so readlink fails on them and they are passed over. A folder that cannot be opened
// gives false.
bool holdsFile(pid_t pid, const std::string& path)
{
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(fds.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (dirent* entry = readdir(dir))
  {
    char target[256] = {};
    // readlink adds no final zero; the cleared buffer and the size less one supply it.
    const ssize_t n = readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    found = found || (n > 0 && path == target);
  }
  closedir(dir);
  return found;
}

TEST_F(ManagerProcess, CpuWakeupLatencyIsHeldForTheLifeOfTheProcess)
{
  const long before = ostra::test::cpuLatencyInForceUs();
  if (before < 0 || access(kCpuLatencyFile, W_OK) != 0)
    GTEST_SKIP() << kCpuLatencyFile << " cannot be opened by this user";
  const long held_us = 123;  // unlike the values others hold: 0 or the kernel's default
  auto probe = startProbe({"-o", "manager.cpu_dma_latency:" + std::to_string(held_us)});
  ASSERT_TRUE(probe->waitForOutput("ready", kStart_s)) << probe->describe();
  EXPECT_EQ(probe->errors(), "");
  EXPECT_TRUE(holdsFile(probe->pid(), kCpuLatencyFile));
  const long during = ostra::test::cpuLatencyInForceUs();
  EXPECT_EQ(WEXITSTATUS(probe->terminate(SIGTERM, kStart_s)), 0);
  // Taken with `before` to tell whether another process held a smaller value. With 2000 on both
  // sides the value during the run must be exactly 123; with 0 on either side it can only be
  // required not to exceed 123.
  const long after = ostra::test::cpuLatencyInForceUs();
  // Another process may hold a smaller value meanwhile; only then is ours hidden.
  if (before > held_us && after > held_us)
    EXPECT_EQ(during, held_us);
  else
    EXPECT_LE(during, held_us);
}

TEST_F(ManagerProcess, UnpermittedCpuWakeupLatencyWarnsOnceAndGoesOn)
{
  std::vector<std::string> prefix;
  if (geteuid() == 0)
  {
    // root may always hold it: the probe runs as nobody instead.
    prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    // Checks first, under the same changed user, that the probe's path can be reached and run; a
    // build folder closed to other users would otherwise look like a failure of the manager.
    std::vector<std::string> check = prefix;
    check.insert(check.end(), {"test", "-x", MANAGER_PROBE_HOST});
    ChildProcess runnable(check);
    if (WEXITSTATUS(runnable.wait(kStart_s)) != 0) GTEST_SKIP() << "the user nobody cannot run " << MANAGER_PROBE_HOST;
  }
  else if (access(kCpuLatencyFile, W_OK) == 0)
  {
    GTEST_SKIP() << "this user may hold " << kCpuLatencyFile;
  }
  auto probe = startProbe({"-o", "manager.cpu_dma_latency:0"}, {}, prefix);
  ASSERT_TRUE(probe->waitForOutput("ready", kStart_s)) << probe->describe();
  EXPECT_THAT(probe->errors(), ::testing::StartsWith("manager: manager.cpu_dma_latency: CPU wake-up latency 0 us "
                                                     "not available (Permission denied); "));
  EXPECT_EQ(countLines(probe->errors()), 1) << probe->errors();
  // The refused request must leave no open descriptor behind, though the probe itself goes on
  // running.
  EXPECT_FALSE(holdsFile(probe->pid(), kCpuLatencyFile));
  EXPECT_EQ(WEXITSTATUS(probe->terminate(SIGTERM, kStart_s)), 0);
}

// A unix socket file at `path` with nothing listening on it (as a killed
// process leaves it), or, with `listen_on`, one that answers.
int unixSocketFile(const std::string& path, bool listen_on)
{
  // Binding creates the file and closing the socket does not remove it, which is how the silent
  // case is made. Returns -1 on failure, 0 for a file without listener, or the listening
  // descriptor, which the caller has to close.
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  if (listen_on && listen(fd, 4) != 0) return -1;
  if (!listen_on) close(fd);
  return listen_on ? fd : 0;
}

TEST_F(ManagerProcess, StaleUnixSocketsOfKilledProcessesAreRemovedAtStart)
{
  // The broker's socket folder for this user, outside the test's own work dir. The result of mkdir
  // is not checked because the folder may well exist already.
  const std::string folder = std::string("/tmp/omni-") + getpwuid(geteuid())->pw_name;
  mkdir(folder.c_str(), 0700);
  // A process that has ended: its pid names the stale file.
  ChildProcess ended({"true"});
  // Waited for before its pid is used, so that the pid in the file name belongs to no running
  // process.
  ended.wait(kStart_s);
  // File names start with the pid of the process they belong to. The three files cover an ended
  // process, a live one that listens and a live one that does not; only the first may be removed.
  const std::string stale = folder + "/" + std::to_string(ended.pid()) + "-1";
  const std::string live = folder + "/" + std::to_string(getpid()) + "-2";
  const std::string quiet = folder + "/" + std::to_string(getpid()) + "-3";  // live process, no listener
  ASSERT_EQ(unixSocketFile(stale, false), 0);
  const int listening = unixSocketFile(live, true);
  ASSERT_GT(listening, 0);
  ASSERT_EQ(unixSocketFile(quiet, false), 0);

  auto probe = startProbe({"-o", "corba.unix_endpoint:YES"});
  ASSERT_TRUE(probe->waitForOutput("ready", kStart_s)) << probe->describe();
  struct stat st = {};
  // lstat failing is the wanted result here: the file is gone.
  EXPECT_NE(lstat(stale.c_str(), &st), 0) << stale << " was left";
  EXPECT_EQ(lstat(live.c_str(), &st), 0) << live << " of a listening process was removed";
  EXPECT_EQ(lstat(quiet.c_str(), &st), 0) << quiet << " of a live process was removed";
  EXPECT_EQ(WEXITSTATUS(probe->terminate(SIGTERM, kStart_s)), 0);
  // The socket files lie in a folder that outlives the test, so closing the descriptor is not
  // enough and both are unlinked as well.
  close(listening);
  unlink(live.c_str());
  unlink(quiet.c_str());
}

TEST_F(ManagerProcess, UnixEndpointIsAdvertisedAndOwnerOnly)
{
  auto probe = startProbe({"-o", "corba.unix_endpoint:YES"});
  ASSERT_TRUE(probe->waitForOutput("ready", kStart_s)) << probe->describe();
  CORBA::Object_var obj = naming.resolve(probeName(0));
  CORBA::String_var ior = PeerHost::instance().orb()->object_to_string(obj);
  ChildProcess catior({"catior", ior.in()});
  ASSERT_EQ(WEXITSTATUS(catior.wait(kStart_s)), 0) << catior.describe();
  const std::string text = catior.output();
  const std::string tag = "TAG_OMNIORB_UNIX_TRANS " + hostName() + " ";
  const std::size_t at = text.find(tag);
  ASSERT_NE(at, std::string::npos) << text;
  const std::size_t from = at + tag.size();
  // The path runs from behind the tag to the next blank or newline: "... box /tmp/x/12-1\n" gives
  // "/tmp/x/12-1". Without either, the rest of the text is taken.
  const std::string path = text.substr(from, text.find_first_of(" \n", from) - from);
  struct stat st = {};
  ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
  EXPECT_TRUE(S_ISSOCK(st.st_mode)) << path;
  // 077 masks the permission bits of group and others; all of them must be off.
  EXPECT_EQ(st.st_mode & 077, 0u) << path << " is open to other users";
  EXPECT_NE(text.find("IIOP 1.2 127.0.0.1 "), std::string::npos) << text;  // loopback TCP as well
  EXPECT_EQ(WEXITSTATUS(probe->terminate(SIGTERM, kStart_s)), 0);
}

TEST_F(ManagerProcess, ExitOfTheLastComponentEndsTheProcess)
{
  auto probe = startProbe({});
  ASSERT_TRUE(probe->waitForOutput("ready", kStart_s)) << probe->describe();
  CORBA::Object_var obj = naming.resolve(probeName(0));
  RTC::RTObject_var rtc = RTC::RTObject::_narrow(obj);
  // Called from outside through the component's reference. No signal is sent, so the process must
  // end by itself, with status 0 and its name unbound, because its only component is gone.
  EXPECT_EQ(rtc->exit(), RTC::RTC_OK);
  const int status = probe->wait(kStart_s);
  ASSERT_TRUE(WIFEXITED(status)) << probe->describe();
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(bound(probeName(0)));
}

// A component without callbacks of its own, enough to test naming and creation inside the test
// process.
class Peer : public RTC::DataFlowComponentBase
{
 public:
  explicit Peer(RTC::Manager* manager) : RTC::DataFlowComponentBase(manager) {}
};

TEST(ManagerInProcess, InstanceNamesTakeTheLowestFreeIndex)
{
  PeerHost& host = PeerHost::instance();
  Peer* first = host.create<Peer>("Peer");
  Peer* second = host.create<Peer>("Peer");
  EXPECT_STREQ(first->getInstanceName(), "Peer0");
  EXPECT_STREQ(second->getInstanceName(), "Peer1");
  EXPECT_EQ(host.manager().getNames(second), std::vector<std::string>{"Peer1.rtc"});
  // Frees index 0 while Peer1 lives on, so the next instance must become Peer0 and not Peer2, and
  // Peer1 must keep its name.
  EXPECT_EQ(first->exit(), RTC::RTC_OK);
  EXPECT_EQ(host.manager().getComponent("Peer0"), nullptr);
  Peer* third = host.create<Peer>("Peer");
  EXPECT_STREQ(third->getInstanceName(), "Peer0");
  EXPECT_EQ(host.manager().getComponent("Peer1"), second);
}

// Registers no factory itself, so the type "Peer" has to be known to the shared manager already;
// the test above creates components under that type name.
TEST(ManagerInProcess, UnknownTypeAndBadArgumentsGiveNull)
{
  RTC::Manager& manager = PeerHost::instance().manager();
  EXPECT_EQ(manager.createComponent("NoSuchType"), nullptr);
  // An argument without '=' makes the whole request fail instead of being ignored.
  EXPECT_EQ(manager.createComponent("Peer?novalue"), nullptr);
  RTC::RTObject_impl* named = manager.createComponent("Peer?instance_name=left");
  ASSERT_NE(named, nullptr);
  EXPECT_STREQ(named->getInstanceName(), "left");
  // The name is still held by the instance created above, and a second component under it is
  // refused.
  EXPECT_EQ(manager.createComponent("Peer?instance_name=left"), nullptr);
}

TEST(ManagerInProcess, OrbAndPoaAreDuplicated)
{
  RTC::Manager& manager = PeerHost::instance().manager();
  {
    // Both _var objects release their references when the block ends. If the manager handed out
    // its own reference without duplicating it, that release would take it away from the manager,
    // and the later calls would work on a dead object.
    CORBA::ORB_var orb = manager.getORB();
    PortableServer::POA_var poa = manager.getPOA();
  }
  CORBA::ORB_var again = manager.getORB();
  EXPECT_FALSE(CORBA::is_nil(again));
  EXPECT_EQ(manager.getConfig().getProperty("naming.formats"), "%n.rtc");
  EXPECT_EQ(manager.getConfig().getProperty("exec_cxt.periodic.rate"), "1000");
}
}  // namespace
