// rtctl record, info, export and replay: several out-ports into one recording
// file, what the file holds, the file as CSV, the file played into in-ports.
#include "Commands.h"
#include "PeerPorts.h"

#include <rtctl/RawPorts.h>
#include <rtctl/Recording.h>
#include <rtctl/RegularFile.h>
#include <rtctl/SampleCodec.h>
#include <rtctl/SampleQueue.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace rtctl
{
namespace
{
// Samples waiting for the database, at most this many bytes (then dropped and counted).
constexpr size_t kRecordQueueBytes = 256u << 20;
// Samples each producer may queue for the recorder (dataport.outport.buffer.length).
constexpr long kDefaultPublisherBuffer = 1024;
// A transaction is committed this often: what a killed recorder can lose.
constexpr double kCommitPeriod_s = 0.1;
// Shorter than the commit period, so one transaction gathers several batches, about five at these
// values.
constexpr double kBatchPeriod_s = 0.02;
// A receiver that answers BUFFER_FULL gets the same sample again after this
// pause, for at most kFullRetry_s.
constexpr double kFullPause_s = 0.001;
// Counted per sample: each one gets the full time anew.
constexpr double kFullRetry_s = 10.0;
// Bound on one push of a replayed sample (the receiver's listeners run in it).
const char kReplayPushTimeout_s[] = "10";
// --rate X beside 0 (no waiting); no recorded gap is replayed longer than kMaxReplayGap_s.
constexpr double kMinReplayRate = 0.001;
constexpr double kMaxReplayRate = 1000.0;
// Measured after scaling by the rate, so it bounds the real wait and not the recorded gap.
constexpr double kMaxReplayGap_s = 60.0;

// The steady clock does not jump when the system time is set. Its zero point is arbitrary, so only
// differences between two calls mean something.
double steadySeconds()
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string seconds(double s)
{
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", s);
  return buf;
}

// "0.001", "60", "1000".
std::string shortNumber(double v)
{
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// "1 port", "2 ports".
std::string counted(size_t n, const char* noun)
{
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// Fractions below a millisecond are cut off, not rounded: 946684800123456789 gives
// 2000-01-01T00:00:00.123Z.
std::string utcTime(std::int64_t ns)
{
  const std::time_t t = static_cast<std::time_t>(ns / 1000000000);
  std::tm tm;
  gmtime_r(&t, &tm);
  char buf[48];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char ms[8];
  std::snprintf(ms, sizeof ms, ".%03dZ", static_cast<int>((ns / 1000000) % 1000));
  return std::string(buf) + ms;
}

// One line of progress that rewrites itself, only on a terminal.
class Progress
{
 public:
  // Progress goes to stderr, so the test is on stderr too, and a piped stdout holds just the
  // results.
  Progress() : m_terminal(::isatty(STDERR_FILENO) == 1) {}
  ~Progress() { done(); }
  void show(const std::string& line)
  {
    if (!m_terminal) return;
    const double now = steadySeconds();
    // At most five redraws a second, however often the caller reports. Lines in between are
    // skipped, not queued.
    if (now - m_last < 0.2) return;
    m_last = now;
    // The carriage return goes back to the start of the line, and the escape sequence erases what
    // a longer earlier line left behind.
    std::cerr << "\r" << line << "\033[K" << std::flush;
    m_shown = true;
  }
  // Wipes the progress line so that the next message starts on a clean one. Can be called twice;
  // the destructor covers the ways out by exception.
  void done()
  {
    if (m_shown) std::cerr << "\r\033[K" << std::flush;
    m_shown = false;
  }

 private:
  const bool m_terminal;
  double m_last = 0;
  bool m_shown = false;
};

// Closes the tool's in-ports at the end of a scope: disconnected first, so
// that the producers stop sending, then no handler runs any more.
struct ClosePorts
{
  std::vector<RawInPort*> ports;
  ~ClosePorts()
  {
    // Two loops on purpose: every port is deactivated before the first handler is closed.
    for (RawInPort* p : ports) p->deactivate();
    for (RawInPort* p : ports) p->closeHandler();
  }
};

// Pairs the database id of each port with the queue's count for the same position; ids and the
// queue must list the ports in the same order.
std::vector<std::pair<std::int64_t, unsigned long>> dropCounts(const std::vector<std::int64_t>& ids,
                                                                const SampleQueue& queue)
{
  const std::vector<unsigned long> dropped = queue.dropped();
  std::vector<std::pair<std::int64_t, unsigned long>> counts;
  for (size_t i = 0; i < ids.size(); ++i) counts.emplace_back(ids[i], dropped[i]);
  return counts;
}

// Handlers put arriving samples into a queue, and this thread alone moves them on into the
// database, so a slow disk does not hold up a producer's call. The run ends at a stop request or
// when --duration is over; both ways go through the same final drain and close.
int record(const CommandContext& context, const std::vector<std::string>& args)
{
  const ParsedArgs a = parseArgs(args, {"-o", "--duration", "--buffer"});
  if (!a.has("-o")) throw UsageError("record needs -o FILE");
  if (a.positional.empty()) throw UsageError("record needs at least one <comp>:<port>");
  // 0 stands for no time limit in the rest of the function.
  const double duration_s = a.has("--duration") ? positiveRate(a.options.at("--duration"), "--duration") : 0.0;
  const long buffer = a.has("--buffer") ? positiveCount(a.options.at("--buffer"), "--buffer") : kDefaultPublisherBuffer;

  // Every port is checked before the file is made.
  std::vector<PeerPort> producers;
  for (const std::string& spec : a.positional)
  {
    for (const PeerPort& p : producers)
      if (p.spec == spec) throw UsageError("record: " + spec + " is named twice");
    producers.push_back(peerPort(context.client, spec, "DataOutPort"));
  }
  RecordingWriter writer(a.options.at("-o"));
  std::vector<std::int64_t> ids;
  // Declared before the ports, and so destroyed after them: the handlers refer to the queue and
  // have to be closed while it still exists.
  SampleQueue queue(kRecordQueueBytes, producers.size());
  ClosePorts ports;
  for (size_t i = 0; i < producers.size(); ++i)
  {
    ids.push_back(writer.addPort(producers[i].spec, producers[i].name, producers[i].data_type));
    // The position in producers, not the database id; store() translates it through ids. The
    // handler captures it by value because it outlives this loop turn.
    const std::uint32_t index = static_cast<std::uint32_t>(i);
    ports.ports.push_back(&newToolPort<RawInPort>(
        context.orb, ("record" + std::to_string(i)).c_str(), producers[i].data_type,
        [&queue, index](const std::uint8_t* bytes, size_t size, bool little) {
          // The producer gets PORT_OK whatever becomes of the sample in the queue; losses show up
          // in the drop counts instead.
          queue.push(index, bytes, size, little);
          return OpenRTM::PORT_OK;
        }));
  }
  writer.commit({});
  std::signal(SIGXFSZ, SIG_IGN);  // a file size limit is met like a full disk
  // The recording spans --duration from just before the first connection:
  // what arrives later is not taken.
  const std::int64_t start_ns = queue.now_ns();
  // For --duration 2.5 this is 2500000000 ns after the start. Without a duration it equals
  // start_ns and is not used as a limit.
  const std::int64_t end_ns = start_ns + static_cast<std::int64_t>(duration_s * 1e9);
  // Set before the first connection is made, so that no sample can arrive ahead of the limit.
  if (duration_s > 0) queue.closeAt(end_ns);
  for (size_t i = 0; i < producers.size(); ++i)
    RtcClient::connect(producers[i].ref, ports.ports[i]->getPortRef(), queuedSubscription(static_cast<size_t>(buffer)));

  Progress progress;
  const double start = steadySeconds();
  double last_commit = start;
  std::int64_t recorded = 0;
  std::vector<QueuedSample> batch;
  // Leaves the batch as it is, so each call must follow a takeAll() that replaces the contents;
  // otherwise samples would be stored twice.
  auto store = [&] {
    for (const QueuedSample& q : batch)
      writer.append(ids[q.port], q.arrival_ns, q.little_endian, q.bytes.data(), q.bytes.size());
    recorded += static_cast<std::int64_t>(batch.size());
  };
  // Samples are stored in batches: one wake-up per kBatchPeriod_s, not per sample.
  auto nextWait = [&] {
    // With a duration the last wait shrinks to what is left: 5 ms before the end it is 0.005 s and
    // not 0.02 s, and past the end it is 0.
    return duration_s == 0 ? kBatchPeriod_s
                           : std::max(0.0, std::min(kBatchPeriod_s, static_cast<double>(end_ns - queue.now_ns()) * 1e-9));
  };
  while (!waitForStop(nextWait()) && (duration_s == 0 || queue.now_ns() < end_ns))
  {
    queue.takeAll(batch, 0.0);
    store();
    const double now = steadySeconds();
    if (now - last_commit >= kCommitPeriod_s)
    {
      // The drop counts go into the same transaction as the samples, so the file of a killed
      // recorder also tells what was lost up to then.
      writer.commit(dropCounts(ids, queue));
      last_commit = now;
    }
    progress.show("recording: " + std::to_string(recorded) + " samples, " + seconds(now - start) + " s");
  }
  // Stopped by a signal: what arrives until the ports are closed is kept.
  for (RawInPort* p : ports.ports) p->deactivate();
  // With a duration the reported time ends at the limit, even if this thread got here a little
  // later.
  const std::int64_t stop_ns = duration_s == 0 ? queue.now_ns() : std::min(queue.now_ns(), end_ns);
  // Taken after the ports are deactivated, to pick up what came in since the last batch.
  queue.takeAll(batch, 0.0);
  store();
  // Read after the last drain, so that the file and the messages below show the same numbers.
  const std::vector<std::pair<std::int64_t, unsigned long>> dropped = dropCounts(ids, queue);
  writer.close(dropped);
  progress.done();
  unsigned long lost = 0;
  for (size_t i = 0; i < dropped.size(); ++i)
  {
    lost += dropped[i].second;
    if (dropped[i].second > 0)
      std::cerr << "rtctl: record: " << dropped[i].second << " samples of " << producers[i].spec
                << " dropped (the recorder could not keep up)" << std::endl;
  }
  std::cout << "recorded " << recorded << " samples of " << counted(producers.size(), "port") << " in "
            << seconds(static_cast<double>(stop_ns - start_ns) * 1e-9) << " s, " << lost << " dropped" << std::endl;
  return 0;
}

// Prints one summary line for the file, then a table with a row per port. The overall time runs
// from the earliest to the latest sample over all ports.
int info(const CommandContext&, const std::vector<std::string>& args)
{
  if (args.size() != 1) throw UsageError("info needs one FILE");
  RecordingReader reader(args[0]);
  const std::vector<RecordedPort> ports = reader.ports();
  std::int64_t samples = 0, dropped = 0, first = 0, last = 0;
  // Starting width of 4, the length of the headings "port" and "type"; the loop widens each column
  // to its longest entry.
  size_t spec_width = 4, type_width = 4;
  for (const RecordedPort& p : ports)
  {
    samples += p.samples;
    dropped += p.dropped;
    // 0 means that no time has been seen yet. This works because ports() refuses recordings with
    // times before 2000.
    if (p.samples > 0 && (first == 0 || p.first_ns < first)) first = p.first_ns;
    if (p.samples > 0 && p.last_ns > last) last = p.last_ns;
    spec_width = std::max(spec_width, p.spec.size());
    type_width = std::max(type_width, p.data_type.size());
  }
  std::cout << reader.path() << ": " << counted(ports.size(), "port") << ", " << samples << " samples, "
            << seconds(static_cast<double>(last - first) * 1e-9) << " s";
  // Without samples first and last are both 0, which would print as 1970, so the range is left
  // out.
  if (samples > 0) std::cout << " (" << utcTime(first) << " to " << utcTime(last) << ")";
  std::cout << ", " << dropped << " dropped\n";
  // w must be at least the length of t: the subtraction is unsigned and would wrap to a huge
  // count. The widths computed above guarantee it.
  auto pad = [](const std::string& t, size_t w) { return t + std::string(w - t.size(), ' '); };
  std::cout << "  " << pad("port", spec_width) << "  " << pad("type", type_width) << "  samples  dropped  duration\n";
  for (const RecordedPort& p : ports)
  {
    char counts[64];
    std::snprintf(counts, sizeof counts, "%7lld  %7lld  ", static_cast<long long>(p.samples),
                  static_cast<long long>(p.dropped));
    std::cout << "  " << pad(p.spec, spec_width) << "  " << pad(p.data_type, type_width) << "  " << counts
              << seconds(static_cast<double>(p.last_ns - p.first_ns) * 1e-9) << " s\n";
  }
  return 0;
}

// A file name made of the port's name: letters, digits, '.', '-' and '_'.
std::string csvName(const RecordedPort& port, const std::vector<RecordedPort>& all)
{
  // The cast to unsigned char is needed because std::isalnum is undefined for negative char
  // values, which bytes outside ASCII can be.
  auto clean = [](const std::string& name) {
    std::string out = name;
    for (char& c : out)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') c = '_';
    return out;
  };
  const std::string base = clean(port.name);
  int same = 0;
  // Compares the cleaned names, as different port names can become one file name. The port counts
  // itself, so same is at least 1. With "a/b" as id 1 and "a_b" as id 2, both clean to a_b and the
  // files are a_b-1.csv and a_b-2.csv.
  for (const RecordedPort& p : all) same += clean(p.name) == base ? 1 : 0;
  return (same > 1 ? base + "-" + std::to_string(port.id) : base) + ".csv";
}

// Opens one CSV file per port, then walks the samples once in recorded order and sends each row to
// its port's file. Samples of a type without a codec are written as hex, the others as time stamp
// and values.
int exportCsv(const CommandContext&, const std::vector<std::string>& args)
{
  const ParsedArgs a = parseArgs(args, {"--csv"});
  if (a.positional.size() != 1 || !a.has("--csv")) throw UsageError("export needs FILE --csv DIR");
  const std::string dir = a.options.at("--csv");
  RecordingReader reader(a.positional[0]);
  const std::vector<RecordedPort> ports = reader.ports();
  struct stat st;
  // Makes the last folder of the path only; its parent must exist.
  if (::stat(dir.c_str(), &st) != 0 && ::mkdir(dir.c_str(), 0777) != 0)
    throw RtcError("export: cannot make the folder " + dir);
  // Asked again to cover both cases: a folder just made, and a path that existed but may be a
  // plain file.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw RtcError("export: " + dir + " is not a folder");

  struct Output
  {
    std::unique_ptr<SampleCodec> codec;  // null: the type is not known, bytes go out as hex
    std::unique_ptr<RegularFileOut> file;
    bool header = false;
    long malformed = 0;
  };
  std::map<std::int64_t, Output> outputs;
  // A failed export leaves no file of its own behind.
  struct RemoveUnlessDone
  {
    // A path is added after its file has been opened, so a failed open does not make the cleanup
    // remove that path.
    std::vector<std::string> paths;
    bool done = false;
    ~RemoveUnlessDone()
    {
      if (!done)
        for (const std::string& p : paths) ::unlink(p.c_str());
    }
  } made;
  for (const RecordedPort& p : ports)
  {
    Output& o = outputs[p.id];
    try
    {
      o.codec = std::make_unique<SampleCodec>(p.data_type);
    }
    catch (const RtcError&)
    {
      // An unknown data type is no error here; the null codec selects the hex form.
      o.codec.reset();
    }
    const std::string path = dir + "/" + csvName(p, ports);
    o.file = std::make_unique<RegularFileOut>(path);
    made.paths.push_back(path);
  }
  // The sample and the line are declared outside the visitor so that their memory can be reused
  // from row to row.
  Sample sample;
  std::string line;
  Progress progress;
  std::int64_t done = 0, total = 0;
  for (const RecordedPort& p : ports) total += p.samples;
  reader.forEachSample({}, [&](std::int64_t port, std::int64_t arrival_ns, bool little, const std::uint8_t* bytes,
                               size_t size) {
    Output& o = outputs.at(port);  // ports() has checked every sample's port
    char arrival[32];
    std::snprintf(arrival, sizeof arrival, "%.9f", static_cast<double>(arrival_ns) * 1e-9);
    line = arrival;
    if (o.codec == nullptr)
    {
      if (!o.header) o.file->write("arrival_s,cdr_hex\n");
      o.header = true;
      line += ',';
      static const char hex[] = "0123456789abcdef";
      // High half first, two digits per byte: the bytes 1, 175 become 01af.
      for (size_t i = 0; i < size; ++i) (line += hex[bytes[i] >> 4]) += hex[bytes[i] & 15];
    }
    else if (!o.codec->decode(bytes, size, little, sample))
    {
      // The row is left out and the export goes on; the count is reported at the end.
      ++o.malformed;
      return true;
    }
    else
    {
      // The header waits for the first sample that decodes, because the number of columns of a
      // sequence is known only from a sample. One with 3 elements gives data0,data1,data2, and
      // later rows do not change it.
      if (!o.header)
      {
        std::string header = "arrival_s,tm_sec,tm_nsec";
        if (!o.codec->isSequence())
          header += ",data";
        else
          for (size_t i = 0; i < o.codec->length(sample); ++i) header += ",data" + std::to_string(i);
        o.file->write(header + "\n");
        o.header = true;
      }
      line += "," + std::to_string(sample.sec) + "," + std::to_string(sample.nsec);
      o.codec->appendCsvValues(sample, line);
    }
    line += '\n';
    o.file->write(line);
    progress.show("export: " + std::to_string(++done) + "/" + std::to_string(total) + " samples");
    return true;
  });
  progress.done();
  for (const RecordedPort& p : ports)
  {
    Output& o = outputs.at(p.id);
    // A port that got no row still gets a header. For a known type it has no data columns, as
    // there was no sample to take their number from.
    if (!o.header) o.file->write(o.codec == nullptr ? "arrival_s,cdr_hex\n" : "arrival_s,tm_sec,tm_nsec\n");
    o.file->close();
  }
  // Set after each file has been closed without an exception; until then leaving the function
  // removes the files.
  made.done = true;
  for (const RecordedPort& p : ports)
  {
    const Output& o = outputs.at(p.id);
    if (o.malformed > 0)
      std::cerr << "rtctl: export: " << o.malformed << " malformed samples of " << p.spec << " left out" << std::endl;
    std::cout << o.file->path() << "  " << p.samples - o.malformed << " samples\n";
  }
  return 0;
}

// A recorded port named on the replay command line: its spec, its name, or
// the port part of either, as long as only one port matches.
const RecordedPort& recordedPort(const std::vector<RecordedPort>& ports, const std::string& wanted)
{
  // Points into the caller's vector, and the result refers to the same element, so the vector must
  // outlive it and stay unchanged.
  const RecordedPort* found = nullptr;
  auto tail = [](const std::string& s, char sep) {
    // Splits at the last separator: "comp0:out" gives "out" with ':'. Text without the separator
    // is compared whole.
    const size_t at = s.rfind(sep);
    return at == std::string::npos ? s : s.substr(at + 1);
  };
  std::string names;
  for (const RecordedPort& p : ports)
  {
    names += (names.empty() ? "" : ", ") + p.spec;
    if (wanted != p.spec && wanted != p.name && wanted != tail(p.spec, ':') && wanted != tail(p.name, '.')) continue;
    // A full match gets no preference: if the same word is also the port part of another port, it
    // counts as ambiguous.
    if (found != nullptr) throw UsageError("replay: '" + wanted + "' names more than one recorded port");
    found = &p;
  }
  if (found == nullptr) throw UsageError("replay: no recorded port '" + wanted + "' (recorded: " + names + ")");
  return *found;
}

// Resolves and checks all mappings first, then connects one out-port per mapping, then sends the
// samples in recorded order. One thread serves all targets, so a slow receiver also delays the
// samples of the others.
int replay(const CommandContext& context, const std::vector<std::string>& args)
{
  const ParsedArgs a = parseArgs(args, {"--rate"}, {"--loop"});
  if (a.positional.empty()) throw UsageError("replay needs FILE and PORT=<comp>:<port>...");
  // The rate divides the recorded gaps: 2 replays twice as fast, 0.5 at half speed, and 0 sends
  // without waiting.
  const double rate = a.has("--rate") ? positiveRate(a.options.at("--rate"), "--rate", true) : 1.0;
  if (rate != 0 && (rate < kMinReplayRate || rate > kMaxReplayRate))
    throw UsageError("--rate needs 0 or a rate from " + shortNumber(kMinReplayRate) + " to " +
                     shortNumber(kMaxReplayRate) + ", got '" + a.options.at("--rate") + "'");
  RecordingReader reader(a.positional[0]);
  const std::vector<RecordedPort> recorded = reader.ports();
  if (a.positional.size() == 1)
  {
    std::string names;
    for (const RecordedPort& p : recorded) names += (names.empty() ? "" : ", ") + p.spec;
    throw UsageError("replay needs PORT=<comp>:<port> for each port to replay (recorded: " + names + ")");
  }

  struct Target
  {
    const RecordedPort* source;
    PeerPort in;
    std::unique_ptr<SampleCodec> codec;  // for byte-order changes; null when the type is not known
    RawOutPort* out = nullptr;
    bool big = false;
  };
  // Keyed by recorded port id, which is what the visitor gets with each sample. References to map
  // entries stay valid as more are added.
  std::map<std::int64_t, Target> targets;
  std::vector<std::int64_t> ids;
  for (size_t i = 1; i < a.positional.size(); ++i)
  {
    const std::string& mapping = a.positional[i];
    const size_t eq = mapping.find('=');
    // The first '=' separates the two halves, and neither may be empty.
    if (eq == std::string::npos || eq == 0 || eq + 1 == mapping.size())
      throw UsageError("replay: '" + mapping + "' is not PORT=<comp>:<port>");
    const RecordedPort& source = recordedPort(recorded, mapping.substr(0, eq));
    // One recorded port feeds one in-port; a second mapping would overwrite the first entry.
    if (targets.count(source.id) > 0) throw UsageError("replay: " + source.spec + " is mapped twice");
    Target& t = targets[source.id];
    t.source = &source;
    t.in = peerPort(context.client, mapping.substr(eq + 1), "DataInPort");
    if (!RtcClient::takesDataType(t.in.data_type, source.data_type))
      throw RtcError("replay: " + t.in.name + " takes " + t.in.data_type + ", " + source.spec + " holds " +
                     source.data_type);
    try
    {
      t.codec = std::make_unique<SampleCodec>(source.data_type);
    }
    catch (const RtcError&)
    {
      // Still replayable as long as the bytes can go out as they were recorded; the visitor checks
      // that per sample.
      t.codec.reset();
    }
    ids.push_back(source.id);
  }
  std::vector<std::unique_ptr<DeactivateAtExit>> deactivate_at_exit;
  // Starts after the loop above has accepted each mapping, so a wrong last argument does not leave
  // earlier targets already connected.
  for (auto& [id, t] : targets)
  {
    t.out = &newToolPort<RawOutPort>(context.orb, ("replay" + std::to_string(id)).c_str(), t.source->data_type);
    deactivate_at_exit.push_back(std::make_unique<DeactivateAtExit>(*t.out));
    coil::Properties props;
    props.setProperty("dataport.push_timeout", kReplayPushTimeout_s);
    RtcClient::connect(t.out->getPortRef(), t.in.ref, props);
    // Asked after connect(), when the receiver is known to the port, and kept for the whole
    // replay.
    t.big = t.out->wantsBigEndian();
  }
  std::int64_t total = 0;
  for (const auto& [id, t] : targets) total += t.source->samples;

  Progress progress;
  std::vector<std::uint8_t> little, big;
  std::int64_t sent = 0, rejected = 0;
  std::string failure;
  bool gap_cut = false;
  do
  {
    std::int64_t previous_ns = 0;
    // The steady time at which the next sample is to go out. Gaps are added to this schedule and
    // not to the current time, so time spent on sending does not pile up: with rate 2 and gaps of
    // 1 s, samples are due at 0, 0.5 and 1.0 s.
    double due = 0;
    std::int64_t pass = 0;
    reader.forEachSample(ids, [&](std::int64_t port, std::int64_t arrival_ns, bool is_little,
                                  const std::uint8_t* bytes, size_t size) {
      if (stopRequested()) return false;
      Target& t = targets.at(port);
      // Each recorded gap scaled, at most kMaxReplayGap_s; a time before the
      // previous one is no gap.
      double gap_s = pass == 0 ? 0.0 : std::max(0.0, static_cast<double>(arrival_ns - previous_ns) * 1e-9);
      previous_ns = arrival_ns;
      // Each pass starts its schedule with its first sample, so --loop goes straight from the last
      // sample to the first.
      if (pass == 0) due = steadySeconds();
      if (rate > 0)
      {
        if (gap_s / rate > kMaxReplayGap_s)
        {
          // One message for the whole replay, as gap_cut is kept across passes; later cuts happen
          // silently.
          if (!gap_cut)
            std::cerr << "rtctl: replay: gaps longer than " << shortNumber(kMaxReplayGap_s) << " s are cut to "
                      << shortNumber(kMaxReplayGap_s) << " s (the first: " << seconds(gap_s / rate)
                      << " s before sample " << pass + 1 << " of the pass)" << std::endl;
          gap_cut = true;
          // Multiplied by the rate because the next step divides by it again. At rate 0.01 a gap
          // of 1 s would last 100 s; it becomes 0.6, and 0.6 / 0.01 gives the 60 s.
          gap_s = kMaxReplayGap_s * rate;
        }
        due += gap_s / rate;
        // Waits in slices of at most 0.1 s and works out the rest anew each time. When the replay
        // is behind, the wait is not positive and the sample goes out at once.
        for (double wait = due - steadySeconds(); wait > 0 && !stopRequested(); wait = due - steadySeconds())
          waitForStop(std::min(wait, 0.1));
        if (stopRequested()) return false;
      }
      // The little-endian form always; the big one when a receiver wants it.
      const bool need_swap = !is_little || t.big;
      // A little-endian sample for a receiver that does not want big-endian needs no codec, so
      // unknown types pass in that case.
      if (need_swap && t.codec == nullptr)
      {
        failure = "replay: cannot change the byte order of " + t.source->data_type + " samples for " + t.in.name;
        return false;
      }
      if (is_little)
        little.assign(bytes, bytes + size);
      else if (!t.codec->swapByteOrder(bytes, size, false, little))
        little.assign(bytes, bytes + size);  // malformed: the receiver judges it
      // The big form is made from the little one, whatever order was recorded. If the swap fails,
      // the bytes go out unchanged.
      if (t.big && !t.codec->swapByteOrder(little.data(), little.size(), true, big)) big = little;
      const double retry_until = steadySeconds() + kFullRetry_s;
      RawOutPort::Delivery d;
      // Full is the one answer that is tried again, with the same bytes. The waiting also makes
      // later samples late, and the schedule then catches up without pauses.
      while ((d = t.out->write(little, t.big ? &big : nullptr)) == RawOutPort::Delivery::Full &&
             steadySeconds() < retry_until && !stopRequested())
        std::this_thread::sleep_for(std::chrono::duration<double>(kFullPause_s));
      switch (d)
      {
        case RawOutPort::Delivery::Delivered: break;
        case RawOutPort::Delivery::Rejected:
          // The first rejection is named; the others are only counted, and the replay goes on. The
          // count decides the exit code at the end.
          if (rejected++ == 0)
            std::cerr << "rtctl: replay: " << t.in.name << " rejected sample " << pass + 1 << " of the pass" << std::endl;
          break;
        case RawOutPort::Delivery::Full:
          // Setting failure and returning false work together: the return ends this pass, and the
          // text keeps --loop from starting another.
          failure = "replay: " + t.in.name + " has not taken a sample for " + seconds(kFullRetry_s) + " s (buffer full)";
          return false;
        case RawOutPort::Delivery::NoAnswer:
          failure = "replay: " + t.in.name + " did not answer within " + kReplayPushTimeout_s + " s";
          return false;
        case RawOutPort::Delivery::Gone:
          failure = "replay: " + t.in.name + " is gone";
          return false;
      }
      // Counts samples that were answered, rejected ones included. It runs on over all passes,
      // while pass starts again at 0.
      ++sent;
      ++pass;
      progress.show("replay: " + std::to_string(pass) + "/" + std::to_string(total) + " samples (" +
                    std::to_string(total > 0 ? pass * 100 / total : 100) + " %)");
      return true;
    });
  } while (a.has("--loop") && failure.empty() && !stopRequested());
  progress.done();
  if (!failure.empty())
  {
    std::cerr << "rtctl: " << failure << " after " << sent << " samples" << std::endl;
    return kFailed;
  }
  std::cout << "replayed " << sent << " samples" << (rejected > 0 ? ", " + std::to_string(rejected) + " rejected" : "")
            << std::endl;
  // A replay ended by a stop request is no failure: it prints the number sent so far and returns 0
  // unless samples were rejected.
  return rejected > 0 ? kFailed : 0;
}
}  // namespace

// The table is built on the first call and lives until the program ends, so callers may keep the
// reference. The last field is true for record and replay, the two functions that use their
// CommandContext; info and export work on the file alone.
const std::vector<Command>& recordingCommands()
{
  static const std::vector<Command> commands = {
      {"record", "record -o FILE <comp>:<port>... [--duration S] [--buffer N]", &record, true},
      {"info", "info FILE", &info, false},
      {"export", "export FILE --csv DIR", &exportCsv, false},
      {"replay", "replay FILE PORT=<comp>:<port>... [--rate X] [--loop]", &replay, true},
  };
  return commands;
}
}  // namespace rtctl
