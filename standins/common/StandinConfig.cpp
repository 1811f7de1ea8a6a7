/*
 * Finds and loads the robot model named by a configuration key or by a default path, and converts
 * between number lists and text. loadModel gets its path from modelPath, and failures come back as
 * an empty string, null or false for the caller to check.
 */
#include "StandinConfig.h"

#include <hrpModel/VrmlBodyLoader.h>
#include <rtm/ConfigAdmin.h>

#include <unistd.h>

#include <iostream>
#include <sstream>

namespace standins
{
std::string modelPath(const coil::Properties& config, const std::string& key)
{
  const std::string& configured = config.getProperty(key);
  if (!configured.empty())
    return configured;
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr)
    return "";
  // The default lies two levels above the working directory: run from /a/b/c, it resolves to
  // /a/model/Ostra.
  return std::string(cwd) + "/../../model/Ostra/Ostra3_WithArm_withCamera.wrl";
}

hrp::BodyPtr loadModel(const coil::Properties& config, const std::string& key, const char* who)
{
  const std::string path = modelPath(config, key);
  hrp::BodyPtr body(new hrp::Body);
  // This text is printed only when the path is empty, because the loader is then not called.
  std::string error = "no working directory";
  if (!path.empty() && hrp::loadBodyFromVrmlFile(body, path, &error))
  {
    std::cout << who << ": robot model " << path << std::endl;
    return body;
  }
  std::cerr << who << ": cannot load the robot model: " << error << std::endl;
  return nullptr;
}

const hrp::VisionSensor* modelCamera(const hrp::Body& body, const char* who)
{
  const hrp::VisionSensor* camera = body.sensor<hrp::VisionSensor>(0);
  if (camera == nullptr)
    std::cerr << who << ": the robot model has no vision sensor 0" << std::endl;
  return camera;
}

bool parseNumbers(const std::string& text, std::size_t count, std::vector<double>& out)
{
  std::vector<double> values;
  // Parsing into a local list keeps the caller's values intact on failure.
  if (!RTC::parseValue(text, values) || values.size() != count)
    return false;
  out = values;
  return true;
}

std::string joinNumbers(const std::vector<double>& values)
{
  std::ostringstream out;
  // Seventeen significant digits identify any double exactly.
  out.precision(17);
  for (std::size_t i = 0; i < values.size(); ++i)
    out << (i == 0 ? "" : ",") << values[i];
  return out.str();
}
}  // namespace standins
