// RobotSim: hosts one robot stand-in component under the middleware manager.
#include "ComponentHost.h"
#include "RobotSim.h"

static void MyModuleInit(RTC::Manager* manager)
{
  RobotSimInit(manager);
  ostra::createComponentOrAbort(manager, "RobotSim");
}

int main(int argc, char** argv)
{
  return ostra::runComponentHost(argc, argv, MyModuleInit);
}
