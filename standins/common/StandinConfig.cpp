#include "StandinConfig.h"

#include <hrpModel/VrmlBodyLoader.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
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
  return std::string(cwd) + "/../../model/Ostra/Ostra3_WithArm_withCamera.wrl";
}

hrp::BodyPtr loadModel(const coil::Properties& config, const std::string& key, const char* who)
{
  const std::string path = modelPath(config, key);
  hrp::BodyPtr body(new hrp::Body);
  std::string error = "no working directory";
  if (!path.empty() && hrp::loadBodyFromVrmlFile(body, path, &error))
  {
    std::cout << who << ": robot model " << path << std::endl;
    return body;
  }
  std::cerr << who << ": cannot load the robot model: " << error << std::endl;
  return nullptr;
}

bool parseNumbers(const std::string& text, std::size_t count, std::vector<double>& out)
{
  std::vector<double> values;
  std::stringstream items(text);
  std::string item;
  while (std::getline(items, item, ','))
  {
    const char* begin = item.c_str();
    char* end = nullptr;
    const double v = std::strtod(begin, &end);
    if (end == begin || !std::isfinite(v))
      return false;
    while (*end == ' ' || *end == '\t')
      ++end;
    if (*end != '\0')
      return false;
    values.push_back(v);
  }
  if (values.size() != count)
    return false;
  out = values;
  return true;
}
}  // namespace standins
