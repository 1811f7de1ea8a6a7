// rtctl print and inject as real processes against a peer component of this
// test process (ports of several data types) and against the combiner in its
// own Joskin process.
#include <rtctl/RawPorts.h>
#include <rtctl/RtcClient.h>

#include <testing/Binaries.h>
#include <testing/ChildProcess.h>
#include <testing/Components.h>
#include <testing/Eventually.h>
#include <testing/PeerHost.h>
#include <testing/RunFolder.h>
#include <testing/SampleRecorder.h>
#include <testing/Samples.h>
#include <testing/Text.h>

#include <rtm/DataFlowComponentBase.h>
#include <rtm/DataInPort.h>
#include <rtm/DataOutPort.h>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <functional>
#include <map>

namespace
{
using ostra::test::ChildProcess;
using ostra::test::PeerHost;
using ostra::test::SampleRecorder;

// An upper limit for each wait, not a delay: the waits end as soon as their condition holds.
constexpr double kWait_s = 30.0;

// Out-ports and in-ports of several data types; the test writes the out-ports
// itself and reads what the in-ports' recorders kept. "odd_out" has a data
// type the tool does not know.
class Types : public RTC::DataFlowComponentBase
{
 public:
  // The typed ports are bound to their data members, so a test fills the member and write() sends
  // what it holds. odd_out is a raw port that gets only a type name, so no such data type has to
  // exist.
  explicit Types(RTC::Manager* manager)
    : RTC::DataFlowComponentBase(manager),
      m_dseq_outOut("dseq_out", m_dseq_out),
      m_long_outOut("long_out", m_long_out),
      m_str_outOut("str_out", m_str_out),
      m_sseq_outOut("sseq_out", m_sseq_out),
      m_bool_outOut("bool_out", m_bool_out),
      m_strseq_outOut("strseq_out", m_strseq_out),
      m_odd_outOut("odd_out", "IDL:Vendor/Odd:1.0"),
      m_dseq_inIn("dseq_in", m_dseq_in),
      m_double_inIn("double_in", m_double_in),
      m_sseq_inIn("sseq_in", m_sseq_in),
      m_str_inIn("str_in", m_str_in),
      m_fseq_inIn("fseq_in", m_fseq_in)
  {
  }

  RTC::ReturnCode_t onInitialize() override
  {
    addOutPort("dseq_out", m_dseq_outOut);
    addOutPort("long_out", m_long_outOut);
    addOutPort("str_out", m_str_outOut);
    addOutPort("sseq_out", m_sseq_outOut);
    addOutPort("bool_out", m_bool_outOut);
    addOutPort("strseq_out", m_strseq_outOut);
    addOutPort("odd_out", m_odd_outOut);
    addInPort("dseq_in", m_dseq_inIn);
    addInPort("double_in", m_double_inIn);
    addInPort("sseq_in", m_sseq_inIn);
    addInPort("str_in", m_str_inIn);
    addInPort("fseq_in", m_fseq_inIn);
    // The listeners see each sample as it enters the port's buffer, so the component needs no
    // activity that reads its in-ports. They are members, and the false keeps the ports from
    // deleting them.
    m_dseq_inIn.addConnectorDataListener(RTC::ON_BUFFER_WRITE, &dseq_got, false);
    m_double_inIn.addConnectorDataListener(RTC::ON_BUFFER_WRITE, &double_got, false);
    m_sseq_inIn.addConnectorDataListener(RTC::ON_BUFFER_WRITE, &sseq_got, false);
    m_str_inIn.addConnectorDataListener(RTC::ON_BUFFER_WRITE, &str_got, false);
    m_fseq_inIn.addConnectorDataListener(RTC::ON_BUFFER_WRITE, &fseq_got, false);
    return RTC::RTC_OK;
  }

  // Writes one sample on the out-port `port`, stamped (sec, nsec).
  void write(const std::string& port, CORBA::ULong sec, CORBA::ULong nsec)
  {
    // The lambdas only capture references, so building the map sends nothing; just the chosen one
    // runs. odd_out is absent because no test writes it, and at() throws on a name that is not
    // listed.
    const std::map<std::string, std::function<void()>> writers = {
        {"dseq_out", [&] { stamp(m_dseq_out, sec, nsec); m_dseq_outOut.write(); }},
        {"long_out", [&] { stamp(m_long_out, sec, nsec); m_long_outOut.write(); }},
        {"str_out", [&] { stamp(m_str_out, sec, nsec); m_str_outOut.write(); }},
        {"sseq_out", [&] { stamp(m_sseq_out, sec, nsec); m_sseq_outOut.write(); }},
        {"bool_out", [&] { stamp(m_bool_out, sec, nsec); m_bool_outOut.write(); }},
        {"strseq_out", [&] { stamp(m_strseq_out, sec, nsec); m_strseq_outOut.write(); }},
    };
    writers.at(port)();
  }
  // Gives access to a port's connector count. Despite the name it also knows dseq_in, because
  // tests check that a tool run leaves no connection on that port either.
  RTC::PortBase& outPort(const std::string& port)
  {
    const std::map<std::string, RTC::PortBase*> ports = {
        {"dseq_out", &m_dseq_outOut}, {"long_out", &m_long_outOut},     {"str_out", &m_str_outOut},
        {"sseq_out", &m_sseq_outOut}, {"bool_out", &m_bool_outOut},     {"strseq_out", &m_strseq_outOut},
        {"odd_out", &m_odd_outOut},   {"dseq_in", &m_dseq_inIn}};
    return *ports.at(port);
  }

  // Filled directly by the tests. write() replaces only the time stamp and leaves the data as it
  // was, so one fill serves several samples.
  RTC::TimedDoubleSeq m_dseq_out;
  RTC::TimedLong m_long_out;
  RTC::TimedString m_str_out;
  RTC::TimedShortSeq m_sseq_out;
  RTC::TimedBoolean m_bool_out;
  RTC::TimedStringSeq m_strseq_out;

  // The counts run on through all tests of the process, as the component is shared. A test that
  // needs the number of new samples takes the count beforehand and compares.
  SampleRecorder<RTC::TimedDoubleSeq> dseq_got;
  SampleRecorder<RTC::TimedDouble> double_got;
  SampleRecorder<RTC::TimedShortSeq> sseq_got;
  SampleRecorder<RTC::TimedString> str_got;
  SampleRecorder<RTC::TimedFloatSeq> fseq_got;

 private:
  // A template because the timed types have no common base class, only a tm member of the same
  // shape.
  template <class T>
  static void stamp(T& sample, CORBA::ULong sec, CORBA::ULong nsec)
  {
    sample.tm.sec = sec;
    sample.tm.nsec = nsec;
  }

  RTC::OutPort<RTC::TimedDoubleSeq> m_dseq_outOut;
  RTC::OutPort<RTC::TimedLong> m_long_outOut;
  RTC::OutPort<RTC::TimedString> m_str_outOut;
  RTC::OutPort<RTC::TimedShortSeq> m_sseq_outOut;
  RTC::OutPort<RTC::TimedBoolean> m_bool_outOut;
  RTC::OutPort<RTC::TimedStringSeq> m_strseq_outOut;
  rtctl::RawOutPort m_odd_outOut;
  RTC::TimedDoubleSeq m_dseq_in;
  RTC::InPort<RTC::TimedDoubleSeq> m_dseq_inIn;
  RTC::TimedDouble m_double_in;
  RTC::InPort<RTC::TimedDouble> m_double_inIn;
  RTC::TimedShortSeq m_sseq_in;
  RTC::InPort<RTC::TimedShortSeq> m_sseq_inIn;
  RTC::TimedString m_str_in;
  RTC::InPort<RTC::TimedString> m_str_inIn;
  RTC::TimedFloatSeq m_fseq_in;
  RTC::InPort<RTC::TimedFloatSeq> m_fseq_inIn;
};

// What a finished tool run left behind: its exit status, or -1 if it did not exit by itself, and
// its two output streams.
struct RunResult
{
  int status;
  std::string out, err;
};

RunResult finished(ChildProcess& tool)
{
  // Waits first, so that the output is read after the process has ended and is complete.
  const int status = tool.wait(kWait_s);
  return RunResult{WIFEXITED(status) ? WEXITSTATUS(status) : -1, tool.output(), tool.errors()};
}

std::vector<std::string> rtctlArgs(std::vector<std::string> args)
{
  // The -n option has to stand before the command: main() takes it as its own only while no other
  // argument has been seen.
  args.insert(args.begin(), {ostra::test::rtctlBinary(), "-n", PeerHost::instance().naming().address()});
  return args;
}

// Runs the tool to its end. Tests that must act while it runs start a ChildProcess themselves and
// call finished() later.
RunResult rtctl(const std::vector<std::string>& args)
{
  ChildProcess tool(rtctlArgs(args));
  return finished(tool);
}

// Each line without its first field (the arrival time).
std::string withoutArrival(const std::string& out, char separator)
{
  std::string result;
  for (const std::string& line : ostra::test::lines(out))
    result += line.substr(line.find(separator) + (separator == ' ' ? 2 : 1)) + "\n";
  return result;
}

// Shared base of the suites that talk to the Types component. They use one instance, so what a
// test leaves in the data members or the recorders is seen by the next one.
class RtctlData : public ::testing::Test
{
 protected:
  // One instance, Types0, for every suite of this file.
  static void SetUpTestSuite()
  {
    // Runs again for each derived suite. Without the null check a second component would be
    // created, while the tests address Types0 by name.
    if (types == nullptr) types = PeerHost::instance().create<Types>("Types");
  }

  // Runs `rtctl print` on `port` until it has printed `count` samples, while
  // this process writes them once the tool is connected.
  static RunResult printWhileWriting(const std::string& port, std::vector<std::string> options, int count)
  {
    // The count makes the tool stop by itself after the last sample, so no signal is needed.
    std::vector<std::string> args = {"print", "Types0:" + port, "--count", std::to_string(count)};
    args.insert(args.end(), options.begin(), options.end());
    RTC::PortBase& out = types->outPort(port);
    ChildProcess tool(rtctlArgs(args));
    // Nothing may be written before the connection exists: such a sample would not reach the tool,
    // which would then wait for a count that never comes.
    EXPECT_TRUE(ostra::test::eventually([&] { return out.connectorCount() == 1; }, kWait_s)) << tool.describe();
    // The seconds differ from sample to sample, 100 and then 101, so that a repeated or swapped
    // line shows in the comparison. The small nanoseconds check the zero padding.
    for (int i = 0; i < count; ++i) types->write(port, 100 + i, 5);
    RunResult r = finished(tool);
    // The tool has exited by now, so the port must be free again.
    EXPECT_EQ(out.connectorCount(), 0u) << "print left its connection behind";
    return r;
  }

  static Types* types;
};
Types* RtctlData::types = nullptr;

// One case of the print test: how to fill the port's data, the extra options, and the exact output
// expected for the two samples that are written.
struct PrintCase
{
  const char* name;
  const char* port;
  std::function<void(Types&)> fill;
  std::vector<std::string> options;
  char separator;  // after the arrival time
  std::string expected;  // every line without the arrival time
};

class PrintFormats : public RtctlData, public ::testing::WithParamInterface<PrintCase>
{
};

// Compares the whole output with the expected text, so an extra line or a message on standard
// error fails the case as well.
TEST_P(PrintFormats, OneLinePerSampleWithTimeStampAndValues)
{
  const PrintCase& c = GetParam();
  c.fill(*types);
  const RunResult r = printWhileWriting(c.port, c.options, 2);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(withoutArrival(r.out, c.separator), c.expected) << r.out;
}

// Both samples carry the same data and differ only in their time stamp, so a case states its line
// once for 100 s and once for 101 s.
std::string twice(const std::string& line100, const std::string& line101) { return line100 + "\n" + line101 + "\n"; }

// The cases cover the three output formats, shortening with and without --full, and quoting. Their
// names become part of the test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Types, PrintFormats,
    ::testing::Values(
        PrintCase{"doubleseq_text", "dseq_out",
                  [](Types& t) { t.m_dseq_out = ostra::test::sequence({0.5, -1.25, 3e-7}); }, {}, ' ',
                  twice("tm 100.000000005  [0.5, -1.25, 3e-07]", "tm 101.000000005  [0.5, -1.25, 3e-07]")},
        PrintCase{"doubleseq_csv", "dseq_out", [](Types& t) { t.m_dseq_out = ostra::test::sequence({0.5, 2}); },
                  {"--format", "csv"}, ',', twice("100.000000005,0.5,2", "101.000000005,0.5,2")},
        PrintCase{"doubleseq_json", "dseq_out", [](Types& t) { t.m_dseq_out = ostra::test::sequence({0.5, 2}); },
                  {"--format", "json"}, ',',
                  twice("\"tm\":{\"sec\":100,\"nsec\":5},\"data\":[0.5,2]}",
                        "\"tm\":{\"sec\":101,\"nsec\":5},\"data\":[0.5,2]}")},
        PrintCase{"long_seq_shortened", "dseq_out",
                  [](Types& t) {
                    // Each value equals its index, so the expected line shows that the first
                    // eight, 0 to 7, are kept and that the total of 300 is reported.
                    std::vector<double> v(300);
                    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(i);
                    t.m_dseq_out = ostra::test::sequence(v);
                  },
                  {}, ' ',
                  twice("tm 100.000000005  [0, 1, 2, 3, 4, 5, 6, 7, ... 300 values]",
                        "tm 101.000000005  [0, 1, 2, 3, 4, 5, 6, 7, ... 300 values]")},
        PrintCase{"long_seq_full_csv", "dseq_out",
                  [](Types& t) { t.m_dseq_out = ostra::test::sequence({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}); },
                  {"--format", "csv", "--full"}, ',',
                  twice("100.000000005,0,1,2,3,4,5,6,7,8,9,10,11", "101.000000005,0,1,2,3,4,5,6,7,8,9,10,11")},
        PrintCase{"long", "long_out", [](Types& t) { t.m_long_out.data = -2147483647; }, {}, ' ',
                  twice("tm 100.000000005  -2147483647", "tm 101.000000005  -2147483647")},
        PrintCase{"string_json", "str_out", [](Types& t) { t.m_str_out.data = CORBA::string_dup("a \"b\"\n"); },
                  {"--format", "json"}, ',',
                  twice("\"tm\":{\"sec\":100,\"nsec\":5},\"data\":\"a \\\"b\\\"\\u000a\"}",
                        "\"tm\":{\"sec\":101,\"nsec\":5},\"data\":\"a \\\"b\\\"\\u000a\"}")},
        PrintCase{"shortseq", "sseq_out",
                  [](Types& t) {
                    // The length must be set before the elements are assigned, as a CORBA sequence
                    // does not grow on access. -32768 is the smallest short and would show an
                    // error in reading the sign.
                    t.m_sseq_out.data.length(3);
                    t.m_sseq_out.data[0] = -32768;
                    t.m_sseq_out.data[1] = 0;
                    t.m_sseq_out.data[2] = 7;
                  },
                  {}, ' ', twice("tm 100.000000005  [-32768, 0, 7]", "tm 101.000000005  [-32768, 0, 7]")},
        PrintCase{"boolean", "bool_out", [](Types& t) { t.m_bool_out.data = true; }, {}, ' ',
                  twice("tm 100.000000005  true", "tm 101.000000005  true")},
        PrintCase{"stringseq_csv", "strseq_out",
                  [](Types& t) {
                    // string_dup hands each element its own copy, which the sequence frees later.
                    // The first text needs CSV quotes because of its comma; the empty second one
                    // leaves just the comma before it, at the end of the line.
                    t.m_strseq_out.data.length(2);
                    t.m_strseq_out.data[0] = CORBA::string_dup("x,y");
                    t.m_strseq_out.data[1] = CORBA::string_dup("");
                  },
                  {"--format", "csv"}, ',', twice("100.000000005,\"x,y\",", "101.000000005,\"x,y\",")}),
    [](const ::testing::TestParamInfo<PrintCase>& info) { return info.param.name; });

// Covers the way out that the counted runs do not take: without --count the tool prints until it
// gets a signal, and must then disconnect and exit with 0.
TEST_F(RtctlData, PrintStopsOnInterruptAndLeavesThePortAsItWas)
{
  RTC::PortBase& out = types->outPort("dseq_out");
  types->m_dseq_out = ostra::test::sequence({1, 2});
  ChildProcess tool(rtctlArgs({"print", "Types0:dseq_out"}));
  ASSERT_TRUE(ostra::test::eventually([&] { return out.connectorCount() == 1; }, kWait_s)) << tool.describe();
  types->write("dseq_out", 7, 0);
  // Seeing the printed line first makes sure that the signal hits the tool while it is printing,
  // not while it is still starting.
  ASSERT_TRUE(tool.waitForOutput("tm 7.000000000  [1, 2]", kWait_s)) << tool.describe();
  const int status = tool.terminate(SIGINT, kWait_s);
  // A tool killed by the signal would fail here; it has to handle the interrupt and exit normally.
  ASSERT_TRUE(WIFEXITED(status)) << tool.describe();
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(out.connectorCount(), 0u);
  EXPECT_EQ(tool.errors(), "");
}

// One wrong use of the tool: its arguments, the exit status and the exact message. The cases
// expect 2 for a usage error and 1 for a port that cannot serve the request.
struct ErrorCase
{
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string line;  // the one line on standard error, without "rtctl: " and its end
};

class DataErrors : public RtctlData, public ::testing::WithParamInterface<ErrorCase>
{
};

TEST_P(DataErrors, OneLineNothingSentNothingLeftConnected)
{
  // Earlier tests may already have delivered samples to these in-ports, so the test checks that
  // the sum does not change rather than that it is zero.
  const size_t before = types->double_got.count() + types->dseq_got.count();
  const RunResult r = rtctl(GetParam().args);
  EXPECT_EQ(r.status, GetParam().status);
  EXPECT_EQ(r.err, "rtctl: " + GetParam().line + "\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(types->double_got.count() + types->dseq_got.count(), before);
  // These two ports are the targets of cases that fail after the component was found, where a
  // connection could have been left behind.
  EXPECT_EQ(types->outPort("odd_out").connectorCount(), 0u);
  EXPECT_EQ(types->outPort("dseq_in").connectorCount(), 0u);
}

// main() adds this to usage errors only, so the cases with status 1 do not carry it.
const std::string kHint = " (rtctl -h for usage)";

// The messages count values from 1, so '2x' in "1 2x 3" is value 2. 40000 is refused because a
// short ends at 32767, and 1.5 because integer parsing stops at the point.
INSTANTIATE_TEST_SUITE_P(
    Cases, DataErrors,
    ::testing::Values(
        ErrorCase{"unknown_type", {"print", "Types0:odd_out"}, 1, "cannot decode data type IDL:Vendor/Odd:1.0"},
        ErrorCase{"print_in_port", {"print", "Types0:dseq_in"}, 1, "Types0.dseq_in is a DataInPort, not a DataOutPort"},
        ErrorCase{"inject_out_port", {"inject", "Types0:dseq_out", "1"}, 1,
                  "Types0.dseq_out is a DataOutPort, not a DataInPort"},
        ErrorCase{"bad_format", {"print", "Types0:dseq_out", "--format", "xml"}, 2,
                  "--format needs text, csv or json, got 'xml'" + kHint},
        ErrorCase{"zero_count", {"print", "Types0:dseq_out", "--count", "0"}, 2,
                  "--count needs a positive count, got '0'" + kHint},
        ErrorCase{"two_values_for_one", {"inject", "Types0:double_in", "1", "2"}, 2,
                  "inject: IDL:RTC/TimedDouble:1.0 takes exactly one value, got 2" + kHint},
        ErrorCase{"no_values", {"inject", "Types0:dseq_in"}, 2,
                  "inject: IDL:RTC/TimedDoubleSeq:1.0 takes at least one value, got none" + kHint},
        ErrorCase{"not_a_number", {"inject", "Types0:dseq_in", "1", "2x", "3"}, 2,
                  "inject: value 2 '2x' is not a double" + kHint},
        ErrorCase{"short_out_of_range", {"inject", "Types0:sseq_in", "1", "40000"}, 2,
                  "inject: value 2 '40000' is not a short" + kHint},
        ErrorCase{"fraction_for_short", {"inject", "Types0:sseq_in", "1.5"}, 2,
                  "inject: value 1 '1.5' is not a short" + kHint},
        ErrorCase{"unknown_option", {"inject", "Types0:dseq_in", "1", "--every", "2"}, 2,
                  "unknown option '--every'" + kHint}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

// Sends values through the real tool and checks what arrives, for a double, a short, a string and
// a float port. The tool takes the type from the port, as the command line does not name one.
TEST_F(RtctlData, InjectWritesParsedValuesOfThePortsType)
{
  RunResult r = rtctl({"inject", "Types0:dseq_in", "0.5", "-2", "1e-3", "nan"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The recorder is filled by another thread of this process, so the test waits for the sample
  // instead of reading right after the tool's exit.
  ASSERT_TRUE(types->dseq_got.waitForCount(1, kWait_s));
  const std::vector<double> d = ostra::test::values(types->dseq_got.last());
  ASSERT_EQ(d.size(), 4u);
  // Exact comparison is right here: the tool and the compiler round the same decimal text to the
  // same double, and CDR carries its bits unchanged.
  EXPECT_EQ(d[0], 0.5);
  EXPECT_EQ(d[1], -2.0);
  EXPECT_EQ(d[2], 1e-3);
  // NaN is not equal to itself, so it needs its own check.
  EXPECT_TRUE(std::isnan(d[3]));
  // A stamp left at zero, or one counted from the start of a process, would be far below this.
  EXPECT_GT(types->dseq_got.last().tm.sec, 1700000000u) << "stamped with the time of sending";

  // The lowest short and an explicit plus sign: the first tests the edge of the range, the second
  // the sign that parseNumber() skips by hand.
  r = rtctl({"inject", "Types0:sseq_in", "-32768", "+7"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(types->sseq_got.waitForCount(1, kWait_s));
  ASSERT_EQ(types->sseq_got.last().data.length(), 2u);
  EXPECT_EQ(types->sseq_got.last().data[0], -32768);
  EXPECT_EQ(types->sseq_got.last().data[1], 7);

  r = rtctl({"inject", "Types0:str_in", "two words"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(types->str_got.waitForCount(1, kWait_s));
  EXPECT_STREQ(types->str_got.last().data.in(), "two words");

  // The baseline makes the wait below mean five new samples, whatever the port received before.
  const size_t before = types->fseq_got.count();
  r = rtctl({"inject", "Types0:fseq_in", "0.25", "--count", "5", "--rate", "100"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(types->fseq_got.waitForCount(before + 5, kWait_s));
  // 0.25 has an exact binary form, so the way from text through double to float loses nothing.
  EXPECT_EQ(types->fseq_got.last().data[0], 0.25f);
  EXPECT_EQ(types->outPort("dseq_in").connectorCount(), 0u) << "inject left its connection behind";
}

// The combiner in its own process: what is injected into its inputs comes out
// of its outputs, seen by `rtctl print`.
TEST(RtctlCombiner, InjectedInputsAppearAtItsOutputs)
{
  // The working folder of the combiner's process; it is declared before the process and so
  // outlives it.
  ostra::test::RunFolder folder;
  // The empty configuration file keeps settings of the machine out of the test; the name server is
  // given as an option instead.
  ChildProcess joskin({ostra::test::joskinBinary(), "-f", "/dev/null", "-o",
                       "corba.nameservers:" + PeerHost::instance().naming().address()},
                      ostra::test::ChildOptions{folder.workDir("joskin"), {}});
  // The output shows that initialization has begun; the component is then awaited in the naming
  // service, as it may be registered a little later.
  ASSERT_TRUE(joskin.waitForOutput("---------- on Initialize ----------", kWait_s)) << joskin.describe();
  rtctl::RtcClient client(PeerHost::instance().orb(), PeerHost::instance().naming().address());
  RTC::RTObject_var combiner = ostra::test::waitForComponent(client, "dq_combine0");
  ASSERT_FALSE(CORBA::is_nil(combiner));
  // The combiner has to be active before anything is injected, since a component's periodic work
  // runs only in the active state.
  ASSERT_EQ(rtctl::RtcClient::activate(combiner), RTC::RTC_OK);
  RTC::PortService_var q_arm = rtctl::RtcClient::port(combiner, "q_arm_cur_out");
  RTC::PortService_var dq = rtctl::RtcClient::port(combiner, "dq_ref_out");

  // Both prints start before the injection and stop after one sample, so each catches the first
  // output that its port sends.
  ChildProcess print_q(rtctlArgs({"print", "dq_combine0:q_arm_cur_out", "--count", "1", "--format", "csv"}));
  ChildProcess print_dq(rtctlArgs({"print", "dq_combine0:dq_ref_out", "--count", "1", "--format", "csv"}));
  // Injecting before both tools are connected could lose the only sample that they wait for. The
  // ports are in another process, so their connections are asked for over CORBA.
  ASSERT_TRUE(ostra::test::eventually(
      [&] {
        RTC::ConnectorProfileList_var a = q_arm->get_connector_profiles();
        RTC::ConnectorProfileList_var b = dq->get_connector_profiles();
        return a->length() == 1 && b->length() == 1;
      },
      kWait_s));
  // The first two values and the last differ from those expected at q_arm_cur_out, which carries
  // the six in between, 2 to 7. Distinct values make a wrong offset visible.
  RunResult r = rtctl({"inject", "dq_combine0:q_cur_in", "0", "1", "2", "3", "4", "5", "6", "7", "0.05"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = rtctl({"inject", "dq_combine0:dq_arm_ref_in", "0.1", "0.2", "0.3", "0.4", "0.5", "0.6"});
  ASSERT_EQ(r.status, 0) << r.err;

  r = finished(print_q);
  ASSERT_EQ(r.status, 0) << r.err;
  // Drops the arrival time; the next line compares from the comma after the time stamp, because
  // neither time is known beforehand. For example "12.5,3.000000001,2,3" leaves ",2,3".
  const std::string q_line = r.out.substr(r.out.find(',') + 1);
  EXPECT_EQ(q_line.substr(q_line.find(',')), ",2,3,4,5,6,7\n") << r.out;
  r = finished(print_dq);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string dq_line = r.out.substr(r.out.find(',') + 1);
  // The six arm values land at places 2 to 7 of nine, and the places that were not injected are
  // zero.
  EXPECT_EQ(dq_line.substr(dq_line.find(',')), ",0,0,0.1,0.2,0.3,0.4,0.5,0.6,0\n") << r.out;
  RTC::ConnectorProfileList_var left = q_arm->get_connector_profiles();
  EXPECT_EQ(left->length(), 0u);
  // The combiner must also end cleanly after tools have connected to it and left again.
  EXPECT_EQ(joskin.terminate(), 0);
}
// A component without the rtm layer (its own connection code, its data type
// advertised by bare name): print decodes its samples and leaves it with no
// connection.
TEST(RtctlStandardPeer, PrintShowsTheSamplesOfAComponentWithoutTheRtmLayer)
{
  // Runs as its own process, so its connection count cannot be read here directly; the test asks
  // for it through the peer's input further down.
  ChildProcess peer({STANDARD_PEER, PeerHost::instance().naming().address()}, ostra::test::ChildOptions{"", {}, true});
  ASSERT_TRUE(peer.waitForOutput("ready", kWait_s)) << peer.describe();
  // Addresses the component by its full naming path, where the other tests use the bare instance
  // name.
  const RunResult r = rtctl({"print", "std.host_cxt/Standard0.rtc:count_out", "--count", "3", "--format", "csv"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = ostra::test::lines(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  long first = -1;
  for (size_t i = 0; i < lines.size(); ++i)
  {
    // Removes the arrival time, so that fields holds the time stamp and the value, such as
    // "4.000000000,28".
    const std::string fields = lines[i].substr(lines[i].find(',') + 1);  // tm,value
    const long k = std::stol(fields.substr(0, fields.find('.')));
    // The peer sends on its own, so the first number depends on when the tool connected. Only the
    // sequence from there on is fixed.
    if (i == 0) first = k;
    EXPECT_EQ(k, first + static_cast<long>(i)) << r.out;
    // The value is seven times the seconds of the stamp: 4 s goes with 28. A stamp paired with the
    // data of another sample would break this.
    EXPECT_EQ(fields, std::to_string(k) + ".000000000," + std::to_string(7 * k)) << r.out;
  }
  // The peer reports how many connections it still holds, which shows that the tool disconnected
  // on the peer's side too.
  peer.input("connections\n");
  EXPECT_TRUE(peer.waitForOutput("connections 0", kWait_s)) << peer.describe();
  // The end of its input lets the peer finish; an exit status of 0 shows that it did so normally.
  peer.closeInput();
  EXPECT_EQ(peer.wait(kWait_s), 0) << peer.describe();
}
}  // namespace
