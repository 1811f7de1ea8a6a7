// rtctl print and inject: one port's samples on the terminal, samples typed
// on the command line into an in-port.
#include "Commands.h"
#include "PeerPorts.h"

#include <rtctl/RawPorts.h>
#include <rtctl/SampleCodec.h>
#include <rtctl/SampleQueue.h>

#include <chrono>
#include <iostream>
#include <thread>

namespace rtctl
{
namespace
{
// Samples waiting to be printed, at most this many bytes (then dropped and counted).
constexpr size_t kPrintQueueBytes = 64u << 20;
// Samples the producer may queue for the printer before the oldest is overwritten.
constexpr size_t kPrintPublisherBuffer = 4096;

// Matches exactly and in lower case; any other name is a UsageError, raised before a port is
// looked up or created.
TextFormat textFormat(const std::string& name)
{
  if (name == "text") return TextFormat::Text;
  if (name == "csv") return TextFormat::Csv;
  if (name == "json") return TextFormat::Json;
  throw UsageError("--format needs text, csv or json, got '" + name + "'");
}

// Creates an in-port of the producer's data type and connects it. The port's handler only queues
// the raw bytes, while this thread decodes and prints them, so a slow terminal holds up this loop
// and not the delivery.
int print(const CommandContext& context, const std::vector<std::string>& args)
{
  const ParsedArgs a = parseArgs(args, {"--count", "--rate", "--format"}, {"--full"});
  if (a.positional.size() != 1) throw UsageError("print needs one <comp>:<port>");
  // 0 stands for "no limit". It can't be confused with a typed count, because positiveCount()
  // refuses anything below 1.
  const long count = a.has("--count") ? positiveCount(a.options.at("--count"), "--count") : 0;
  const double rate = a.has("--rate") ? positiveRate(a.options.at("--rate"), "--rate") : 0.0;
  const TextFormat format = textFormat(a.has("--format") ? a.options.at("--format") : "text");
  const bool full = a.has("--full");

  const PeerPort out = peerPort(context.client, a.positional[0], "DataOutPort");
  const SampleCodec codec(out.data_type);
  SampleQueue queue(kPrintQueueBytes);
  // The handler holds `queue` by reference and returns PORT_OK whatever push() did, so the
  // producer does not learn of samples dropped here; they are reported at the end.
  RawInPort& in = newToolPort<RawInPort>(context.orb, "print", out.data_type,
                                         [&](const std::uint8_t* bytes, size_t size, bool little) {
                                           queue.push(0, bytes, size, little);
                                           return OpenRTM::PORT_OK;
                                         });
  // Declared after `queue`, so it is destroyed first, also when connect() below throws. Closing
  // the handler waits for a running call to finish, and later samples no longer touch the queue.
  struct CloseAtExit
  {
    RawInPort& port;
    ~CloseAtExit()
    {
      port.closeHandler();  // before `queue` goes
      port.deactivate();  // disconnects from the producer
    }
  } close_at_exit{in};
  // --rate: the producer sends the latest sample at that rate; otherwise every sample.
  coil::Properties props = queuedSubscription(kPrintPublisherBuffer);
  // Replaces the queued "new" subscription with a periodic one; the buffer length set above stays
  // in the properties.
  if (rate > 0)
  {
    props.setProperty("dataport.subscription_type", "periodic");
    props.setProperty("dataport.publisher.push_policy", "new");
    props.setProperty("dataport.publisher.push_rate", numberText(rate));
  }
  RtcClient::connect(out.ref, in.getPortRef(), props);

  long printed = 0;
  std::vector<QueuedSample> batch;
  Sample sample;
  std::string lines;
  while (!stopRequested() && (count == 0 || printed < count))
  {
    queue.takeAll(batch, 0.1);
    lines.clear();
    for (const QueuedSample& s : batch)
    {
      // A batch can hold more than is still wanted: with --count 5, three printed and four in the
      // batch, two are printed and the last two discarded.
      if (count > 0 && printed == count) break;
      const double arrival_s = static_cast<double>(s.arrival_ns) * 1e-9;
      // A sample that can't be decoded still gets a line and counts towards --count, so the loop
      // ends even if every sample is malformed.
      if (codec.decode(s.bytes.data(), s.bytes.size(), s.little_endian, sample))
        lines += codec.format(sample, arrival_s, format, full) + "\n";
      else
        lines += "malformed sample of " + std::to_string(s.bytes.size()) + " bytes\n";
      ++printed;
    }
    // Written and flushed once per batch rather than per line, which keeps up better with fast
    // producers and still shows output promptly in a pipe.
    std::cout << lines << std::flush;
  }
  // Index 0 is the number that the handler passes to push(). The count goes to stderr, so csv or
  // json on stdout holds no extra line, and the status stays 0.
  const unsigned long dropped = queue.dropped()[0];
  if (dropped > 0) std::cerr << "rtctl: print: " << dropped << " samples dropped (output too slow)" << std::endl;
  return 0;
}

// Parses the values once, then sends the same sample `count` times (once by default) with a new
// time stamp each time, stopping early on a stop signal or at the first sample not delivered.
int inject(const CommandContext& context, const std::vector<std::string>& args)
{
  const ParsedArgs a = parseArgs(args, {"--count", "--rate"});
  if (a.positional.size() < 1) throw UsageError("inject needs <comp>:<port> and values");
  const long count = a.has("--count") ? positiveCount(a.options.at("--count"), "--count") : 1;
  const double rate = a.has("--rate") ? positiveRate(a.options.at("--rate"), "--rate") : 0.0;

  const PeerPort target = peerPort(context.client, a.positional[0], "DataInPort");
  const SampleCodec codec(target.data_type);
  Sample sample;
  try
  {
    // Everything after the port is a value. A parse error becomes a UsageError, so mistyped values
    // count as a wrong command line and are found before the tool creates a port or connects.
    sample = codec.parse(std::vector<std::string>(a.positional.begin() + 1, a.positional.end()));
  }
  catch (const RtcError& e)
  {
    throw UsageError(std::string("inject: ") + e.what());
  }

  RawOutPort& out = newToolPort<RawOutPort>(context.orb, "inject", target.data_type);
  // Set up before connect(), so the port is deactivated on every way out, including a failed
  // connection.
  const DeactivateAtExit deactivate_at_exit(out);
  RtcClient::connect(out.getPortRef(), target.ref);
  // Asked after connect(), because the answer depends on the connectors that exist. The big-endian
  // copy is encoded only when it is needed.
  const bool big = out.wantsBigEndian();
  std::vector<std::uint8_t> little_bytes, big_bytes;
  // The time between samples: --rate 4 gives 0.25 s. Without a rate, or with the first sample, the
  // loop does not sleep.
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(rate > 0 ? 1.0 / rate : 0.0));
  auto next = std::chrono::steady_clock::now();
  int status = 0;
  for (long i = 0; i < count && !stopRequested(); ++i)
  {
    if (i > 0 && rate > 0)
    {
      // Advances from the planned time and not from the current one, so the time spent in write()
      // does not add up. After a slow write the next sleeps return at once until the schedule is
      // met again.
      next += period;
      std::this_thread::sleep_until(next);
    }
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    // Splits the wall-clock time into seconds and the rest: 1500000000 ns becomes sec 1 and nsec
    // 500000000. The schedule uses the steady clock instead, so a clock change does not disturb
    // the pace.
    sample.sec = static_cast<std::uint32_t>(ns / 1000000000);
    sample.nsec = static_cast<std::uint32_t>(ns % 1000000000);
    codec.encode(sample, true, little_bytes);
    if (big) codec.encode(sample, false, big_bytes);
    const RawOutPort::Delivery d = out.write(little_bytes, big ? &big_bytes : nullptr);
    if (d == RawOutPort::Delivery::Delivered) continue;
    const char* why = d == RawOutPort::Delivery::Full       ? "its buffer is full"
                      : d == RawOutPort::Delivery::Rejected ? "it rejected the sample"
                      : d == RawOutPort::Delivery::NoAnswer ? "it did not answer"
                                                            : "the connection is gone";
    std::cerr << "rtctl: inject: sample " << i + 1 << " not taken by " << target.name << ": " << why << std::endl;
    status = kFailed;
    break;
  }
  return status;
}
}  // namespace

const std::vector<Command>& dataCommands()
{
  static const std::vector<Command> commands = {
      {"print", "print <comp>:<port> [--count N] [--rate HZ] [--format text|csv|json] [--full]", &print, true},
      {"inject", "inject <comp>:<port> VALUES... [--rate HZ] [--count N]", &inject, true},
  };
  return commands;
}
}  // namespace rtctl
