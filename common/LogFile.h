// The log-file convention of the components: one plain-text line per cycle,
// the cycle counter followed by ", value" per logged element, flushed.
#pragma once

#include <cstddef>
#include <fstream>
#include <ostream>

namespace ostra
{
// Significant digits of every log stream except those that keep the default.
constexpr int kLogPrecision = 5;
// Pass as precision to leave the stream's own precision (default 6) alone.
constexpr int kKeepPrecision = 0;

// Opens `path` for writing with truncation. When the file cannot be opened
// (no "./log/" folder) the stream stays failed and later lines are dropped.
void openLog(std::ofstream& log, const char* path);

// Writes `counter` and values[0 .. count-1]. Element access is the
// container's own: a bounds-checked sequence that is too short raises its
// index error after the elements that exist have been written.
template <class Values>
void writeLogLine(std::ostream& log, int counter, const Values& values,
                  std::size_t count, int precision = kLogPrecision)
{
  if (precision != kKeepPrecision)
    log.precision(precision);
  log << counter;
  for (std::size_t i = 0; i < count; ++i)
  {
    const auto& value = values[i];  // a missing element ends the line before its separator
    log << ", " << value;
  }
  log << std::endl;
}
}  // namespace ostra
