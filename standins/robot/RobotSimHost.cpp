// RobotSim: hosts one robot stand-in component under the middleware manager.
#include "ComponentHost.h"
#include "RobotSim.h"

static const char* robotsim_spec[] = OSTRA_COMPONENT_PROFILE("RobotSim", "Simulator");

extern "C" void RobotSimInit(RTC::Manager* manager)
{
  coil::Properties profile(robotsim_spec);
  manager->registerFactory(profile, RTC::Create<RobotSim>, RTC::Delete<RobotSim>);
}

static void MyModuleInit(RTC::Manager* manager)
{
  RobotSimInit(manager);
  ostra::createComponentOrAbort(manager, "RobotSim");
}

int main(int argc, char** argv)
{
  return ostra::runComponentHost(argc, argv, MyModuleInit);
}
