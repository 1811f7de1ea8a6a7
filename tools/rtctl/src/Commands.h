// The subcommands of rtctl, in groups with a source file each, and the
// command-line helpers they share.
#pragma once

#include <rtctl/RtcClient.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace rtctl
{
constexpr int kFailed = 1;
constexpr int kBadUsage = 2;

// A wrong command line: one line, shown with a hint to the usage (status 2).
class UsageError : public std::runtime_error
{
 public:
  explicit UsageError(const std::string& what) : std::runtime_error(what) {}
};

struct CommandContext
{
  CORBA::ORB_ptr orb;
  const RtcClient& client;
};

struct Command
{
  const char* name;
  const char* usage;  // the lines after "usage: rtctl [-n host:port] ", one per form
  // `args` excludes the command name; returns the exit status.
  int (*run)(const CommandContext& context, const std::vector<std::string>& args);
  // The command stops cleanly on SIGINT, SIGTERM and SIGHUP (waitForStop);
  // other commands end at once on them.
  bool stops_on_signal;
};

const std::vector<Command>& lifeCycleCommands();
const std::vector<Command>& dataCommands();
const std::vector<Command>& recordingCommands();
const std::vector<Command>& configCommands();
const std::vector<Command>& profileCommands();

// Options ("--name" with or without a value) and positional arguments of a
// command line. An unknown option or a missing value is a UsageError.
struct ParsedArgs
{
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;  // a flag without value maps to ""
  bool has(const std::string& option) const { return options.count(option) > 0; }
};
// `with_value` and `flags` name the accepted options ("--count", "-o").
// Other arguments that begin with "--" are unknown options; the rest
// (a negative number included) are positional.
ParsedArgs parseArgs(const std::vector<std::string>& args, const std::vector<std::string>& with_value,
                     const std::vector<std::string>& flags = {});
// A whole number >= 1, else UsageError "<option> needs a positive count, got '...'".
long positiveCount(const std::string& text, const std::string& option);
// A finite number > 0 (>= 0 when `zero_allowed`), else UsageError.
double positiveRate(const std::string& text, const std::string& option, bool zero_allowed = false);

// Blocks the stop signals in every thread started after it (call first in main).
void blockStopSignals();
// Gives the stop signals their default action again in the calling thread.
void unblockStopSignals();
// Waits up to timeout_s for a stop signal; true when one came (then and later).
bool waitForStop(double timeout_s);
bool stopRequested();
}  // namespace rtctl
