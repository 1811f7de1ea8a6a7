#include "ComponentHost.h"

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

int runComponentHost(int argc, char** argv, RTC::ModuleInitProc module_init)
{
  RTC::Manager* manager = RTC::Manager::init(argc, argv);
  manager->setModuleInitProc(module_init);
  manager->activateManager();
  manager->runManager(false);
  return 0;
}
}  // namespace ostra
