// Settings shared by the stand-ins: the robot model file, and lists of
// numbers given as one "a,b,c" configuration value.
#pragma once

#include <coil/Properties.h>
#include <hrpModel/Body.h>
#include <hrpModel/Sensor.h>

#include <string>
#include <vector>

namespace standins
{
// The model file as the system's components find it, relative to the working
// directory, unless the configuration names one under `key`.
// Returns "" when the working directory cannot be read.
std::string modelPath(const coil::Properties& config, const std::string& key);

// Loads the model file of modelPath(config, key) with the model library's
// direct file loader. On failure writes "<who>: cannot load the robot model:
// <reason>" on standard error and returns null.
hrp::BodyPtr loadModel(const coil::Properties& config, const std::string& key, const char* who);

// The model's vision sensor 0, the camera the stand-ins look through. Null,
// after "<who>: the robot model has no vision sensor 0" on standard error,
// when it has none.
const hrp::VisionSensor* modelCamera(const hrp::Body& body, const char* who);

// Parses "v0,v1,...,vn-1" (blanks allowed around the commas) into `out`.
// False, `out` untouched, unless there are exactly `count` finite numbers.
bool parseNumbers(const std::string& text, std::size_t count, std::vector<double>& out);
// "v0,v1,..." with every digit needed to read the same numbers back.
std::string joinNumbers(const std::vector<double>& values);
}  // namespace standins
