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
