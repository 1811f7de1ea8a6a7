// Norvane: hosts one RelativePositionControl under the middleware manager.
#include "ComponentHost.h"
#include "RelativePositionControl.h"

static void MyModuleInit(RTC::Manager* manager)
{
  RelativePositionControlInit(manager);
  ostra::createComponentOrAbort(manager, "RelativePositionControl");
}

int main(int argc, char** argv)
{
  return ostra::runComponentHost(argc, argv, MyModuleInit);
}
