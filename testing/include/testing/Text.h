// Reading what children printed and what components logged: counting a text
// and splitting into lines.
#pragma once

#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

namespace ostra::test
{
// How often `what` (not empty) stands in `text`, overlapping occurrences included.
inline std::size_t occurrences(const std::string& text, const std::string& what)
{
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

// `text` without the report a sanitizer build (AddressSanitizer,
// LeakSanitizer...) appends to a process's stderr: everything from the report's
// separator line of '=' or its first "==PID==...Sanitizer" line on, and the
// blank lines before it.
inline std::string withoutSanitizerReport(const std::string& text)
{
  std::string::size_type begin = 0;
  while (begin < text.size())
  {
    std::string::size_type end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(begin, end - begin);
    const bool separator = line.size() >= 20 && line.find_first_not_of('=') == std::string::npos;
    const bool report = line.compare(0, 2, "==") == 0 && line.find("Sanitizer") != std::string::npos;
    if (separator || report)
    {
      std::string kept = text.substr(0, begin);
      while (kept.size() >= 2 && kept[kept.size() - 1] == '\n' && kept[kept.size() - 2] == '\n') kept.pop_back();
      return kept;
    }
    begin = end + 1;
  }
  return text;
}

// The lines of `text` without their line ends; the last one also when it was cut.
inline std::vector<std::string> lines(const std::string& text)
{
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    result.push_back(line);
  return result;
}
}  // namespace ostra::test
