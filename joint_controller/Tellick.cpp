// Tellick: hosts one Ostra_Controller under the middleware manager.
#include "ComponentHost.h"
#include "Ostra_Controller.h"

static const char* ostra_controller_spec[] = OSTRA_COMPONENT_PROFILE("Ostra_Controller", "Generic");

// Registers the Ostra_Controller factory; exported under its plain name so
// that the middleware's module loader can find it too.
extern "C" void Ostra_ControllerInit(RTC::Manager* manager)
{
  coil::Properties profile(ostra_controller_spec);
  manager->registerFactory(profile, RTC::Create<Ostra_Controller>, RTC::Delete<Ostra_Controller>);
}

static void MyModuleInit(RTC::Manager* manager)
{
  Ostra_ControllerInit(manager);
  ostra::createComponentOrAbort(manager, "Ostra_Controller");
}

int main(int argc, char** argv)
{
  return ostra::runComponentHost(argc, argv, MyModuleInit);
}
