// PhysicsRobot: hosts one physics robot stand-in under the middleware manager.
#include "ComponentHost.h"
#include "PhysicsRobot.h"

static void MyModuleInit(RTC::Manager* manager)
{
  PhysicsRobotInit(manager);
  ostra::createComponentOrAbort(manager, "PhysicsRobot");
}

int main(int argc, char** argv)
{
  return ostra::runComponentHost(argc, argv, MyModuleInit);
}
