// ArmViewer: hosts one Viewer under the middleware manager. An invalid
// "viewer.address" ends the process with status 2 before the manager starts;
// a Viewer that cannot be created (a busy address, a missing page file, no
// model) ends it with status 1 after the component's one line.
#include "Viewer.h"
#include "ViewerSettings.h"

#include <iostream>

int main(int argc, char** argv)
{
  RTC::Manager* manager = RTC::Manager::init(argc, argv);
  viewer::ViewerSettings settings;
  std::string error;
  if (!viewer::ViewerSettings::read(manager->getConfig(), settings, &error))
  {
    std::cerr << "Viewer: " << error << std::endl;
    return 2;
  }
  manager->setModuleInitProc(ViewerInit);
  if (!manager->activateManager() || manager->createComponent("Viewer") == nullptr)
  {
    manager->shutdown();
    return 1;
  }
  manager->runManager(false);
  return 0;
}
