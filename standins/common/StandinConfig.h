// Settings shared by the stand-ins: where the robot model file is, and lists
// of numbers given as one "a,b,c" configuration value.
#pragma once

#include <coil/Properties.h>

#include <string>
#include <vector>

namespace standins
{
// The model file as the system's components find it, relative to the working
// directory, unless the configuration names one under `key`.
// Returns "" when the working directory cannot be read.
std::string modelPath(const coil::Properties& config, const std::string& key);

// Parses "v0,v1,...,vn-1" (blanks allowed around the commas) into `out`.
// False, `out` untouched, unless there are exactly `count` finite numbers.
bool parseNumbers(const std::string& text, std::size_t count, std::vector<double>& out);
}  // namespace standins
