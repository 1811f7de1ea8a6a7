// Brimmel: hosts one DummyPlanner, the operator console, under the middleware
// manager.
#include "ComponentHost.h"
#include "DummyPlanner.h"

static void MyModuleInit(RTC::Manager* manager)
{
  DummyPlannerInit(manager);
  ostra::createComponentOrAbort(manager, "DummyPlanner");
}

int main(int argc, char** argv)
{
  return ostra::runComponentHost(argc, argv, MyModuleInit);
}
