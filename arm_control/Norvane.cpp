// Norvane: hosts one RelativePositionControl under the middleware manager.
#include "ComponentHost.h"
#include "RelativePositionControl.h"

static const char* relativepositioncontrol_spec[] =
    OSTRA_COMPONENT_PROFILE("RelativePositionControl", "test");

// Registers the RelativePositionControl factory; exported under its plain
// name so that the middleware's module loader can find it too.
extern "C" void RelativePositionControlInit(RTC::Manager* manager)
{
  coil::Properties profile(relativepositioncontrol_spec);
  manager->registerFactory(profile, RTC::Create<RelativePositionControl>,
                           RTC::Delete<RelativePositionControl>);
}

static void MyModuleInit(RTC::Manager* manager)
{
  RelativePositionControlInit(manager);
  ostra::createComponentOrAbort(manager, "RelativePositionControl");
}

int main(int argc, char** argv)
{
  return ostra::runComponentHost(argc, argv, MyModuleInit);
}
