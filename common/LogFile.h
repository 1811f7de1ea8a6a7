// The log-file convention of the components: one plain-text line per cycle,
// the cycle counter followed by ", value" per logged element, flushed. A
// flushed line reaches the file within kLogWritePeriodMs, written whole and
// in order by the process's one log writer thread together with the lines
// the same log handed over before it, so a control cycle makes no system
// call for its logs and never waits for the filesystem (appending to a page
// under writeback can block for milliseconds).
#pragma once

#include <charconv>
#include <cstddef>
#include <fstream>
#include <ostream>
#include <system_error>
#include <type_traits>

namespace ostra
{
// Significant digits of every log stream except those that keep the default.
constexpr int kLogPrecision = 5;
// Pass as precision to leave the stream's own precision (default 6) alone.
constexpr int kKeepPrecision = 0;
// The log writer writes what the logs handed over this often while lines come.
constexpr int kLogWritePeriodMs = 10;

// Opens `path` for writing with truncation (closing what `log` had open).
// When the file cannot be opened (no "./log/" folder) the stream stays
// failed and later lines are dropped.
void openLog(std::ofstream& log, const char* path);

// Writes every line handed over so far, for a reader in this process that
// must see it at once (the writer thread writes it within kLogWritePeriodMs).
void writePendingLogs();

// Writes what is still pending of `log` and closes its file; later lines are
// dropped until the next openLog.
void closeLog(std::ofstream& log);

// Writes `counter` and values[0 .. count-1]. Element access is the
// container's own: a bounds-checked sequence that is too short raises its
// index error after the elements that exist have been written. The text is
// the stream's general notation (printf "%.<precision>g"), formatted with
// std::to_chars because stream formatting costs several microseconds a line.
template <class Values>
void writeLogLine(std::ostream& log, int counter, const Values& values,
                  std::size_t count, int precision = kLogPrecision)
{
  if (precision != kKeepPrecision)
    log.precision(precision);
  const int digits = static_cast<int>(log.precision());
  char text[64];
  log.write(text, std::to_chars(text, text + sizeof(text), counter).ptr - text);
  for (std::size_t i = 0; i < count; ++i)
  {
    const auto& value = values[i];  // a missing element ends the line before its separator
    text[0] = ',';
    text[1] = ' ';
    std::to_chars_result end;
    if constexpr (std::is_floating_point_v<std::decay_t<decltype(value)>>)
      end = std::to_chars(text + 2, text + sizeof(text), value, std::chars_format::general, digits);
    else
      end = std::to_chars(text + 2, text + sizeof(text), value);
    if (end.ec == std::errc())
      log.write(text, end.ptr - text);
    else
      log << ", " << value;  // more digits than the buffer holds
  }
  log << std::endl;
}
}  // namespace ostra
