// Tellick: hosts one Ostra_Controller under the middleware manager.
#include "ComponentHost.h"
#include "Ostra_Controller.h"

static void MyModuleInit(RTC::Manager* manager)
{
  Ostra_ControllerInit(manager);
  ostra::createComponentOrAbort(manager, "Ostra_Controller");
}

int main(int argc, char** argv)
{
  return ostra::runComponentHost(argc, argv, MyModuleInit);
}
