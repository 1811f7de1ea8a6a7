/*
 * Runs components under the middleware manager and settles which folder their files go to. The
 * module init procedure is set before activation because activation is what calls it.
 */
#include "ComponentHost.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace ostra
{
void createComponentOrAbort(RTC::Manager* manager, const char* type_name)
{
  RTC::RtcBase* comp = manager->createComponent(type_name);
  if (comp == nullptr)
  {
    std::cerr << "Component create failed." << std::endl;
    abort();
  }
}

bool componentWorkingDirectory(const coil::Properties& properties, std::string& directory)
{
  directory = properties.getProperty(kWorkingDirectoryKey);
  if (!directory.empty()) return true;
  char cwd[4096];
  if (getcwd(cwd, sizeof(cwd)) == nullptr)
  {
    perror("getcwd");
    return false;
  }
  directory = cwd;
  return true;
}

std::string componentLogFolder(const coil::Properties& properties)
{
  // An unset property falls back to "." without calling getcwd, so this lookup has no failure to
  // report.
  const std::string directory = properties.getProperty(kWorkingDirectoryKey);
  return (directory.empty() ? std::string(".") : directory) + "/log/";
}

int runComponentHost(int argc, char** argv, RTC::ModuleInitProc module_init)
{
  RTC::Manager* manager = RTC::Manager::init(argc, argv);
  manager->setModuleInitProc(module_init);
  manager->activateManager();
  // Passing false runs the loop on this thread, so the call returns only once the manager stops.
  manager->runManager(false);
  return 0;
}
}  // namespace ostra
