// rtctl record, info, export and replay as real processes against a peer
// component of this test process; recordings cut off by SIGKILL and by a file
// size limit; damaged files.
#include <rtctl/RtcClient.h>

#include <testing/Binaries.h>
#include <testing/ChildProcess.h>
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

#include "RecordedRows.h"

#include <sqlite3.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace
{
using ostra::test::ChildProcess;
using ostra::test::forEachRecordedSample;
using ostra::test::PeerHost;

// Upper bound in seconds for the waits on processes and on conditions; a wait ends as soon as its
// condition holds, so a generous value costs time only when a test fails.
constexpr double kWait_s = 30.0;

// Two out-ports of different types and their in-port twins. Every sample that
// arrives on an in-port takes the next number of one shared arrival counter,
// so the order across both ports can be checked.
class Source : public RTC::DataFlowComponentBase
{
 public:
  // Both listeners get a reference to the same counter, and each port is bound to the data member
  // named beside it, so write() sends whatever that member holds at the time.
  explicit Source(RTC::Manager* manager)
    : RTC::DataFlowComponentBase(manager),
      seq_got(arrivals),
      text_got(arrivals),
      m_seqOut("seq", m_seq),
      m_textOut("text", m_text),
      m_seq_inIn("seq_in", m_seq_in),
      m_text_inIn("text_in", m_text_in)
  {
  }
  RTC::ReturnCode_t onInitialize() override
  {
    addOutPort("seq", m_seqOut);
    addOutPort("text", m_textOut);
    addInPort("seq_in", m_seq_inIn);
    addInPort("text_in", m_text_inIn);
    // ON_BUFFER_WRITE fires when a sample is put into the port's buffer, so samples are collected
    // without an onExecute that reads the port. The last argument, false, keeps the port from
    // deleting the listener, which is a member of this component.
    m_seq_inIn.addConnectorDataListener(RTC::ON_BUFFER_WRITE, &seq_got, false);
    m_text_inIn.addConnectorDataListener(RTC::ON_BUFFER_WRITE, &text_got, false);
    return RTC::RTC_OK;
  }

  // Sample i: "seq" carries {i, i / 3} stamped (i, 7); "text" carries "t<i>".
  void writeSeq(int i)
  {
    // i / 3.0 mostly has no exact binary form, so a replay that rounded the value anywhere would
    // show up in the comparison; the constant 7 does the same for the nanosecond field.
    m_seq = ostra::test::sequence({static_cast<double>(i), i / 3.0}, static_cast<CORBA::ULong>(i), 7);
    m_seqOut.write();
  }
  void writeText(int i)
  {
    m_text.tm.sec = static_cast<CORBA::ULong>(i);
    m_text.tm.nsec = 0;
    // The string member takes ownership of the duplicate and frees it on the next assignment; the
    // temporary std::string is gone after this line.
    m_text.data = CORBA::string_dup(("t" + std::to_string(i)).c_str());
    m_textOut.write();
  }
  // Sum over both out-ports: 2 while a recorder of both ports is connected, 0 once it is gone.
  size_t outConnectors() { return m_seqOut.connectorCount() + m_textOut.connectorCount(); }

  template <class T>
  class Arrivals : public RTC::ConnectorDataListenerT<T>
  {
   public:
    explicit Arrivals(std::atomic<int>& counter) : m_counter(counter) {}
    // Numbers the sample and stores it under this listener's lock. The two listeners have separate
    // mutexes, so it is the atomic counter that keeps an arrival number from being given twice;
    // the post-increment makes the first number 0.
    void operator()(const RTC::ConnectorInfo&, const T& data) override
    {
      std::lock_guard<std::mutex> lock(mutex);
      samples.emplace_back(m_counter++, data);
    }
    std::mutex mutex;
    std::vector<std::pair<int, T>> samples;  // (arrival number, sample)

   private:
    std::atomic<int>& m_counter;
  };

  // Set back to 0 before a replay, so that arrival numbers can serve as indexes into the list of
  // replayed samples.
  std::atomic<int> arrivals{0};
  Arrivals<RTC::TimedDoubleSeq> seq_got;
  Arrivals<RTC::TimedString> text_got;

 private:
  RTC::TimedDoubleSeq m_seq;
  RTC::OutPort<RTC::TimedDoubleSeq> m_seqOut;
  RTC::TimedString m_text;
  RTC::OutPort<RTC::TimedString> m_textOut;
  RTC::TimedDoubleSeq m_seq_in;
  RTC::InPort<RTC::TimedDoubleSeq> m_seq_inIn;
  RTC::TimedString m_text_in;
  RTC::InPort<RTC::TimedString> m_text_inIn;
};

// Outcome of one rtctl run: the exit code, or -1 when the process did not exit normally, for
// example when a signal ended it.
struct RunResult
{
  int status;
  std::string out, err;
};

// Puts the tool and the test's name server in front of a subcommand: {"info", p} becomes rtctl -n
// <address> info p.
std::vector<std::string> rtctlArgs(std::vector<std::string> args)
{
  args.insert(args.begin(), {ostra::test::rtctlBinary(), "-n", PeerHost::instance().naming().address()});
  return args;
}

// Waits first and reads the two streams afterwards, so they are taken from a process that has been
// waited for.
RunResult finished(ChildProcess& tool)
{
  const int status = tool.wait(kWait_s);
  return RunResult{WIFEXITED(status) ? WEXITSTATUS(status) : -1, tool.output(), tool.errors()};
}

RunResult rtctl(const std::vector<std::string>& args)
{
  ChildProcess tool(rtctlArgs(args));
  return finished(tool);
}

// Whole content of a file; a file that cannot be opened gives an empty string, which the callers
// then see as a wrong line count.
std::string slurp(const std::string& path)
{
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The names in a folder, sorted; none when it does not exist.
std::vector<std::string> filesIn(const std::string& dir)
{
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str()))
  {
    while (const dirent* e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    ::closedir(d);
  }
  // readdir promises no order, and the callers compare with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// The samples of a recording in recorded order, read with SQLite itself: the
// port's spec and, for "Source0:seq", the first double of the CDR bytes
// (offset 16), for "Source0:text" the time stamp.
std::vector<std::pair<std::string, int>> recordedSamples(const std::string& path)
{
  std::vector<std::pair<std::string, int>> samples;
  // A "seq" sample is 32 bytes: sec, nsec and the element count take 4 each, 4 bytes of padding
  // align the doubles, and two doubles follow from offset 16. Another size leaves v at -1, which
  // no written sample has. memcpy is used because the byte pointer need not be aligned for the
  // type read.
  forEachRecordedSample(path, [&](const std::string& spec, const char* cdr, int size, std::int64_t) {
    double v = -1;
    std::uint32_t sec = 0;
    if (spec == "Source0:seq" && size == 32) std::memcpy(&v, cdr + 16, 8);
    if (spec == "Source0:text" && size >= 4) std::memcpy(&sec, cdr, 4);
    // Both ports yield the i given to writeSeq or writeText, so the numbers can be compared across
    // ports.
    samples.emplace_back(spec, spec == "Source0:seq" ? static_cast<int>(v) : static_cast<int>(sec));
  });
  return samples;
}

// Fixture with one Source shared by the tests and a new folder for each test. Because the Source
// lives on, a test has to leave it without connections, or the next startRecording reports it.
class RtctlRecording : public ::testing::Test
{
 protected:
  static void SetUpTestSuite()
  {
    // DamagedFiles inherits this function and is a suite of its own, so it runs again there. The
    // check keeps the first component, which is the Source0 that the port specs name.
    if (source == nullptr) source = PeerHost::instance().create<Source>("Source");
  }
  void SetUp() override { folder = std::make_unique<ostra::test::RunFolder>(); }
  std::string file(const std::string& name) { return folder->root() + "/" + name; }

  // Starts `rtctl record` of `ports` (with `prefix` before the tool, e.g. a
  // shell that limits file sizes) and waits until it is connected to them.
  std::unique_ptr<ChildProcess> startRecording(const std::string& path, std::vector<std::string> prefix = {},
                                               const std::vector<std::string>& ports = {"Source0:seq",
                                                                                        "Source0:text"})
  {
    std::vector<std::string> args = rtctlArgs({"record", "-o", path});
    args.insert(args.end(), ports.begin(), ports.end());
    // The prefix goes in front of the complete tool command, so a shell given as prefix receives
    // the tool and its arguments as its own trailing arguments.
    args.insert(args.begin(), prefix.begin(), prefix.end());
    // The wait below compares a connection count with the number of ports; a leftover connection
    // would let it end too early or never match.
    EXPECT_EQ(source->outConnectors(), 0u) << "a connection of an earlier test is left";
    auto tool = std::make_unique<ChildProcess>(args);
    // Samples written before the connection exists never reach the recorder, so numbering from 0
    // relies on this wait.
    EXPECT_TRUE(ostra::test::eventually([&] { return source->outConnectors() == ports.size(); }, kWait_s))
        << tool->describe();
    return tool;
  }

  // Waits until the recorder has committed `n` samples to `path`: a recorder
  // stopped by a signal does not take what its producers still hold.
  static void waitCommitted(const std::string& path, int n)
  {
    // The leading space makes the number match as a whole: waiting for 10 is not satisfied by "110
    // samples, ".
    const std::string counted = " " + std::to_string(n) + " samples, ";
    EXPECT_TRUE(ostra::test::eventually(
        [&] {
          const RunResult r = rtctl({"info", path});
          // A non-zero status counts as "not yet", since info may run before the recording is
          // readable.
          return r.status == 0 && r.out.find(counted) != std::string::npos;
        },
        kWait_s))
        << rtctl({"info", path}).out;
  }

  // Writes n samples on each port, alternating, one pair every `pause`.
  void writePairs(int first, int n, std::chrono::microseconds pause)
  {
    // Numbers run from first to first + n - 1. A pause of zero writes without any intended delay.
    for (int i = first; i < first + n; ++i)
    {
      source->writeSeq(i);
      source->writeText(i);
      std::this_thread::sleep_for(pause);
    }
  }

  static Source* source;
  std::unique_ptr<ostra::test::RunFolder> folder;
};
Source* RtctlRecording::source = nullptr;

TEST_F(RtctlRecording, RecordsTwoPortsAndReplaysThemBitForBitInRecordedOrder)
{
  const std::string path = file("two.rec");
  auto recorder = startRecording(path);
  writePairs(0, 300, std::chrono::microseconds(1000));
  // 300 pairs are 600 samples. Without this wait, SIGINT could arrive while samples are still on
  // the way and the exact counts below would fail.
  waitCommitted(path, 600);
  const int status = recorder->terminate(SIGINT, kWait_s);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << recorder->describe();
  // The duration differs from run to run, so its five characters, such as "0.312", are copied from
  // the output itself; everything around them has to match exactly.
  EXPECT_EQ(recorder->output(), "recorded 600 samples of 2 ports in " +
                                    recorder->output().substr(recorder->output().find(" in ") + 4, 5) +
                                    " s, 0 dropped\n");
  EXPECT_EQ(source->outConnectors(), 0u) << "record left a connection behind";

  RunResult r = rtctl({"info", path});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> info = ostra::test::lines(r.out);
  ASSERT_EQ(info.size(), 4u) << r.out;
  // 26 is the length of ": 2 ports, 600 samples, 0.", so the comparison ends after the decimal
  // point and still demands a duration below one second.
  EXPECT_EQ(info[0].substr(0, path.size() + 26), path + ": 2 ports, 600 samples, 0.") << r.out;
  EXPECT_NE(info[0].find(", 0 dropped"), std::string::npos) << r.out;
  // The first 56 columns hold the spec, the type and the count with its padding; what follows
  // depends on timing and is not compared.
  EXPECT_EQ(info[2].substr(0, 56), "  Source0:seq   IDL:RTC/TimedDoubleSeq:1.0      300     ") << r.out;
  EXPECT_EQ(info[3].substr(0, 56), "  Source0:text  IDL:RTC/TimedString:1.0         300     ") << r.out;

  r = rtctl({"export", path, "--csv", file("csv")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> seq_csv = ostra::test::lines(slurp(file("csv/Source0.seq.csv")));
  // One header line and 300 samples, so line k holds sample k - 1.
  ASSERT_EQ(seq_csv.size(), 301u);
  EXPECT_EQ(seq_csv[0], "arrival_s,tm_sec,tm_nsec,data0,data1");
  EXPECT_EQ(seq_csv[2].substr(seq_csv[2].find(',')), ",1,7,1,0.3333333333333333");
  const std::vector<std::string> text_csv = ostra::test::lines(slurp(file("csv/Source0.text.csv")));
  ASSERT_EQ(text_csv.size(), 301u);
  EXPECT_EQ(text_csv[0], "arrival_s,tm_sec,tm_nsec,data");
  EXPECT_EQ(text_csv[300].substr(text_csv[300].find(',')), ",299,0,t299");

  // The two ports reach the recorder on threads of their own, so the recorded
  // order may differ from the order of writing; the replay keeps the recorded one.
  const std::vector<std::pair<std::string, int>> order = recordedSamples(path);
  ASSERT_EQ(order.size(), 600u);
  source->arrivals = 0;
  // A source port may be given by its bare name or by its full spec; the two mappings use one form
  // each.
  r = rtctl({"replay", path, "seq=Source0:seq_in", "Source0:text=Source0:text_in", "--rate", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "replayed 600 samples\n");
  ASSERT_EQ(source->seq_got.samples.size(), 300u);
  ASSERT_EQ(source->text_got.samples.size(), 300u);
  std::vector<std::pair<std::string, int>> replayed(600);
  for (int i = 0; i < 300; ++i)
  {
    const auto& [seq_arrival, seq] = source->seq_got.samples[i];
    const auto& [text_arrival, text] = source->text_got.samples[i];
    // Sorts the samples of both ports back into one list by arrival number. at() throws on a
    // number outside 0 to 599 where plain indexing would write past the list.
    replayed.at(seq_arrival) = {"Source0:seq", static_cast<int>(seq.data[0])};
    replayed.at(text_arrival) = {"Source0:text", static_cast<int>(text.tm.sec)};
    EXPECT_EQ(ostra::test::values(seq), (std::vector<double>{static_cast<double>(i), i / 3.0}));
    EXPECT_EQ(seq.tm.sec, static_cast<CORBA::ULong>(i));
    EXPECT_EQ(seq.tm.nsec, 7u);
    EXPECT_EQ(std::string(text.data), "t" + std::to_string(i));
  }
  // Equal lists mean that the interleaving of the two ports was kept as well as the order within
  // each.
  EXPECT_EQ(replayed, order);

  // With timing: the 0.3 s of the recording take about 0.6 s at half speed.
  source->seq_got.samples.clear();
  const auto start = std::chrono::steady_clock::now();
  // Only "seq" is mapped, so 300 of the 600 samples are sent.
  r = rtctl({"replay", path, "seq=Source0:seq_in", "--rate", "0.5"});
  const double took_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "replayed 300 samples\n");
  EXPECT_EQ(source->seq_got.samples.size(), 300u);
  // Only a lower bound is checked: process start and connecting add time, so an upper bound would
  // depend on the load of the machine.
  EXPECT_GT(took_s, 0.5);
}

TEST_F(RtctlRecording, OnePortIsCountedInTheSingular)
{
  const std::string path = file("one.rec");
  auto recorder = startRecording(path, {}, {"Source0:seq"});
  for (int i = 0; i < 10; ++i)
  {
    source->writeSeq(i);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  waitCommitted(path, 10);
  const int status = recorder->terminate(SIGINT, kWait_s);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << recorder->describe();
  // rfind with position 0 can match only at the start, so this is a prefix test; the duration
  // after it stays open.
  EXPECT_EQ(recorder->output().rfind("recorded 10 samples of 1 port in ", 0), 0u) << recorder->output();
  RunResult r = rtctl({"info", path});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind(path + ": 1 port, 10 samples, ", 0), 0u) << r.out;
}

// What a recorder stopped without warning leaves is readable, and what it
// holds is a gapless first part of what was written.
void expectReadablePrefix(const std::string& path, size_t at_least)
{
  // The ASSERTs here leave this function but not the calling test, which goes on with its next
  // statement.
  RunResult r = rtctl({"info", path});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<int> seq;
  for (const auto& [spec, value] : recordedSamples(path))
    if (spec == "Source0:seq") seq.push_back(value);
  ASSERT_GE(seq.size(), at_least);
  // Position and value must agree, which catches a gap, a duplicate and a swap alike: 0, 1, 2, 4
  // fails at i = 3.
  for (size_t i = 0; i < seq.size(); ++i) ASSERT_EQ(seq[i], static_cast<int>(i)) << "sample " << i;
}

TEST_F(RtctlRecording, KilledRecorderLeavesWhatItCommitted)
{
  const std::string path = file("killed.rec");
  auto recorder = startRecording(path);
  writePairs(0, 500, std::chrono::microseconds(1000));
  // Deliberately without waitCommitted: the kill may lose the last samples, and the check below
  // asks for only 100 of the 500.
  recorder->kill();
  expectReadablePrefix(path, 100);
  // The next writes find the recorder gone and drop its connectors.
  EXPECT_TRUE(ostra::test::eventually(
      [&] {
        // Each poll has to write, because it is a failing write that makes the port drop a
        // connector whose peer is gone.
        writePairs(0, 1, std::chrono::microseconds(0));
        return source->outConnectors() == 0;
      },
      kWait_s));
}

TEST_F(RtctlRecording, FullDiskStopsTheRecordingWithOneLineAndKeepsWhatWasCommitted)
{
  const std::string path = file("full.rec");
  // The limit is 128 blocks of 512 bytes in a POSIX shell, 65536 bytes. The argument after the
  // script becomes $0, here the rtctl binary, and "$@" holds the rest. exec puts the tool in the
  // shell's place, so signals and exit status are the tool's own.
  auto recorder = startRecording(path, {"/bin/sh", "-c", "ulimit -f 128 && exec \"$0\" \"$@\""});
  // The "seq" samples alone carry 2000 * 32 = 64000 bytes, and the "text" samples take the total
  // past the limit.
  writePairs(0, 2000, std::chrono::microseconds(1000));
  // No signal is sent: the recorder has to end by itself, or the wait runs out.
  const RunResult r = finished(*recorder);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ostra::test::lines(r.err).size(), 1u) << r.err;
  EXPECT_NE(r.err.find("rtctl: " + path + ": cannot write: write failed (disk full or file size limit)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(source->outConnectors(), 0u);
  expectReadablePrefix(path, 10);
}

// One way of spoiling a recording and the message rtctl must give for it.
struct DamagedCase
{
  const char* name;
  // Gets the path of an intact recording and the path at which to leave the damaged item; it may
  // leave nothing there, as "missing" does.
  std::function<void(const std::string& good, const std::string& bad)> make;
  std::string line;  // after "rtctl: <bad>: "
};

class DamagedFiles : public RtctlRecording, public ::testing::WithParamInterface<DamagedCase>
{
};

// Records once, derives the damaged file, then runs info, export and replay on it. All three must
// exit with 1, print the same single line and write nothing to standard output.
TEST_P(DamagedFiles, OneClearLineForEveryCommand)
{
  const std::string good = file("good.rec");
  auto recorder = startRecording(good);
  writePairs(0, 200, std::chrono::microseconds(0));
  waitCommitted(good, 400);
  // The raw wait status is 0 only for a normal exit with code 0, so this also rules out death by
  // signal.
  ASSERT_EQ(recorder->terminate(SIGINT, kWait_s), 0);
  const std::string bad = file("bad.rec");
  GetParam().make(good, bad);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"info", bad}, {"export", bad, "--csv", file("csv")},
        {"replay", bad, "seq=Source0:seq_in"}})
  {
    const RunResult r = rtctl(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err, "rtctl: " + bad + ": " + GetParam().line + "\n") << args[0];
    EXPECT_EQ(r.out, "") << args[0];
  }
  // Passes whether export made no folder or an empty one; it fails if a CSV file was created
  // before the damage was noticed.
  EXPECT_EQ(filesIn(file("csv")), std::vector<std::string>{}) << "export left files behind";
}

// The temporary stream is closed at the end of the statement, so the bytes are written out before
// the function returns.
void writeFile(const std::string& path, const std::string& bytes) { std::ofstream(path) << bytes; }

// A case that copies the good recording and changes it with SQL.
std::function<void(const std::string&, const std::string&)> changedBy(const std::string& sql)
{
  // sql is captured by value because the function object is kept in the test parameter and called
  // long after the argument is gone.
  return [sql](const std::string& good, const std::string& bad) {
    writeFile(bad, slurp(good));
    sqlite3* db = nullptr;
    sqlite3_open(bad.c_str(), &db);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << sql << ": " << error;
    // The message is allocated by SQLite and has to be released with its own function; freeing
    // null does nothing.
    sqlite3_free(error);
    sqlite3_close(db);
  };
}

// The last argument names each test after its case, so the names have to be unique and may hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedFiles,
    ::testing::Values(
        DamagedCase{"missing", [](const std::string&, const std::string&) {}, "no such file"},
        DamagedCase{"empty", [](const std::string&, const std::string& bad) { writeFile(bad, ""); },
                    "not a recording (no meta table)"},
        DamagedCase{"text", [](const std::string&, const std::string& bad) { writeFile(bad, "q,dq\n1,2\n"); },
                    "not a recording (file is not a database)"},
        DamagedCase{"truncated",
                    [](const std::string& good, const std::string& bad) { writeFile(bad, slurp(good).substr(0, 9000)); },
                    "damaged recording (database disk image is malformed)"},
        DamagedCase{"pages_overwritten",
                    [](const std::string& good, const std::string& bad) {
                      std::string bytes = slurp(good);
                      // The first 4096 bytes stay, and with them the SQLite file header, so the
                      // file still opens as a database and the damage shows only when later pages
                      // are read. The rest gets the low byte of i * 7: 0 at 4096, 7 at 4097.
                      for (size_t i = 4096; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
                      writeFile(bad, bytes);
                    },
                    "damaged recording (database disk image is malformed)"},
        DamagedCase{"other_database",
                    [](const std::string&, const std::string& bad) {
                      // A valid database that does have a meta table, only with a foreign entry,
                      // so the refusal must come from the table's content and not from its
                      // absence.
                      sqlite3* db = nullptr;
                      sqlite3_open(bad.c_str(), &db);
                      sqlite3_exec(db, "CREATE TABLE meta(key TEXT, value TEXT); INSERT INTO meta VALUES('a','b')",
                                   nullptr, nullptr, nullptr);
                      sqlite3_close(db);
                    },
                    "not a recording (format '')"},
        DamagedCase{"sample_of_a_port_not_recorded", changedBy("UPDATE samples SET port=9 WHERE seq=1"),
                    "damaged recording (a sample of port 9, which is not in the port table)"},
        DamagedCase{"column_missing", changedBy("ALTER TABLE samples DROP COLUMN little_endian"),
                    "damaged recording (no column little_endian in table samples)"},
        DamagedCase{"table_missing", changedBy("DROP TABLE ports"), "damaged recording (no table ports)"},
        DamagedCase{"arrival_at_the_smallest_time",
                    changedBy("UPDATE samples SET arrival_ns=-9223372036854775808 WHERE seq=1"),
                    "damaged recording (sample 1 has the arrival time '-9223372036854775808', not a time "
                    "between 2000 and 2200)"},
        DamagedCase{"arrival_not_a_number", changedBy("UPDATE samples SET arrival_ns='soon' WHERE seq=1"),
                    "damaged recording (sample 1 has the arrival time 'soon', not a time between 2000 and 2200)"},
        DamagedCase{"folder", [](const std::string&, const std::string& bad) { ::mkdir(bad.c_str(), 0755); },
                    "not a regular file (a folder)"},
        DamagedCase{"fifo", [](const std::string&, const std::string& bad) { ::mkfifo(bad.c_str(), 0644); },
                    "not a regular file (a FIFO)"}),
    [](const ::testing::TestParamInfo<DamagedCase>& info) { return info.param.name; });

TEST_F(RtctlRecording, ExportIntoAFifoIsOneLineAndLeavesNoFile)
{
  const std::string path = file("two.rec");
  auto recorder = startRecording(path);
  writePairs(0, 20, std::chrono::microseconds(0));
  ASSERT_EQ(recorder->terminate(SIGINT, kWait_s), 0);
  ::mkdir(file("csv").c_str(), 0755);
  // The name export gives the file of Source0:text, so the FIFO stands exactly where that file
  // would go.
  const std::string fifo = file("csv/Source0.text.csv");
  // Opening a FIFO for writing blocks until a reader comes, and none does here; a tool that simply
  // opened it would hang until the wait runs out.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const RunResult r = rtctl({"export", path, "--csv", file("csv")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "rtctl: " + fifo + ": not a regular file (a FIFO)\n");
  // The file of the other port, Source0.seq.csv, must be absent too, although nothing stands in
  // its way.
  EXPECT_EQ(filesIn(file("csv")), std::vector<std::string>{"Source0.text.csv"}) << "export left a file behind";
}

TEST_F(RtctlRecording, ReplayCutsLongGapsAndStopsOnSignalsWhileItWaits)
{
  const std::string path = file("gap.rec");
  auto recorder = startRecording(path);
  writePairs(0, 5, std::chrono::microseconds(1000));
  ASSERT_EQ(recorder->terminate(SIGINT, kWait_s), 0);
  // An hour between the first sample of "seq" and the rest.
  changedBy("UPDATE samples SET arrival_ns = arrival_ns + 3600000000000 WHERE seq > (SELECT min(seq) FROM samples "
            "WHERE port = (SELECT id FROM ports WHERE spec = 'Source0:seq'))")(path, file("hour.rec"));
  // Each signal gets a new replay process, and the received samples are cleared so the count at
  // the end belongs to this pass.
  for (int sig : {SIGTERM, SIGINT})
  {
    source->seq_got.samples.clear();
    ChildProcess replay(rtctlArgs({"replay", file("hour.rec"), "seq=Source0:seq_in"}));
    // The message announces the long gap, so the signal below falls into the wait rather than into
    // start-up.
    ASSERT_TRUE(replay.waitForOutput("are cut", kWait_s, ChildProcess::Stream::Errors)) << replay.describe();
    // The 70 characters end after "3600.": the added hour plus the few milliseconds of the
    // original gap, whose decimals vary.
    EXPECT_EQ(replay.errors().substr(0, 70),
              "rtctl: replay: gaps longer than 60 s are cut to 60 s (the first: 3600.");
    EXPECT_NE(replay.errors().find(" s before sample 2 of the pass)\n"), std::string::npos) << replay.errors();
    const auto signalled = std::chrono::steady_clock::now();
    const int status = replay.terminate(sig, kWait_s);
    const double took_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << replay.describe();
    // Sample 1 goes out at once and sample 2 lies behind the gap, so exactly one has been sent
    // when the signal comes.
    EXPECT_EQ(replay.output(), "replayed 1 samples\n");
    // The cut gap would still last 60 s, so ending within 5 s shows that the wait was interrupted
    // and not sat out.
    EXPECT_LT(took_s, 5.0) << "signal " << sig << " was not taken while the replay waited";
    EXPECT_EQ(source->seq_got.samples.size(), 1u);
  }
  // Values just outside the accepted range on both sides, a tiny one, a negative one and one that
  // is no number. The recording itself is intact, so the error must come from the option; it gives
  // status 2, where a bad file gives 1.
  for (const char* rate : {"1e-300", "0.0009", "1001", "-1", "nan"})
  {
    const RunResult r = rtctl({"replay", path, "seq=Source0:seq_in", "--rate", rate});
    EXPECT_EQ(r.status, 2) << rate;
    EXPECT_NE(r.err.find("--rate needs"), std::string::npos) << r.err;
  }
}

TEST_F(RtctlRecording, DurationBoundsWhatIsRecorded)
{
  const std::string path = file("second.rec");
  std::atomic<bool> writing{true};
  // rtctl() blocks until the tool has ended, so the samples have to come from a second thread. It
  // starts before the recorder connects, and the recorded numbers therefore need not begin at 0.
  std::thread writer([&] {
    // Ends the thread after 60 s even if the flag is never cleared.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 0; writing && std::chrono::steady_clock::now() < give_up; ++i)
    {
      source->writeSeq(i);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const RunResult r = rtctl({"record", "-o", path, "--duration", "1", "Source0:seq"});
  writing = false;
  // The join has to come before the first ASSERT: an early return with the thread still joinable
  // would terminate the whole test process.
  writer.join();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(" of 1 port in 1.000 s, 0 dropped\n"), std::string::npos) << r.out;
  // Start values that no sample leaves standing. With no sample first stays above last, and with a
  // single one they are equal, so the ASSERT_LT below fails in both cases.
  std::int64_t first = INT64_MAX, last = 0;
  forEachRecordedSample(path, [&](const std::string&, const char*, int, std::int64_t arrival_ns) {
    first = std::min(first, arrival_ns);
    last = std::max(last, arrival_ns);
  });
  ASSERT_LT(first, last) << r.out;
  // Arrival times are in nanoseconds, so the span may be at most 1 s. The lower bound of 0.8 s
  // leaves room for a late first sample or an early last one.
  EXPECT_LE(last - first, 1000000000) << "recorded " << (last - first) * 1e-9 << " s, asked for 1 s";
  EXPECT_GE(last - first, 800000000) << "recorded " << (last - first) * 1e-9 << " s, asked for 1 s";
}
}  // namespace
