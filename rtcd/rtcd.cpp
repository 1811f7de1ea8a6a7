// rtcd: the generic component host. Loads the modules of
// manager.modules.preload (found in manager.modules.load_path), creates the
// components of manager.components.precreate and serves them until shutdown.
// A module or component that cannot be had: one line on stderr, status 1.
#include <rtm/Manager.h>

int main(int argc, char** argv)
{
  RTC::Manager* manager = RTC::Manager::init(argc, argv);
  if (!manager->activateManager())
  {
    manager->shutdown();
    return 1;
  }
  manager->runManager(false);
  return 0;
}
