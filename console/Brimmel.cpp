// Brimmel: hosts one DummyPlanner, the operator console, under the middleware
// manager.
#include "ComponentHost.h"
#include "DummyPlanner.h"

static const char* dummyplanner_spec[] = OSTRA_COMPONENT_PROFILE("DummyPlanner", "test");

// Registers the DummyPlanner factory; exported under its plain name so that
// the middleware's module loader can find it too.
extern "C" void DummyPlannerInit(RTC::Manager* manager)
{
  coil::Properties profile(dummyplanner_spec);
  manager->registerFactory(profile, RTC::Create<DummyPlanner>, RTC::Delete<DummyPlanner>);
}

static void MyModuleInit(RTC::Manager* manager)
{
  DummyPlannerInit(manager);
  ostra::createComponentOrAbort(manager, "DummyPlanner");
}

int main(int argc, char** argv)
{
  return ostra::runComponentHost(argc, argv, MyModuleInit);
}
