// CameraSim: hosts one camera stand-in under the middleware manager.
#include "CameraSim.h"
#include "ComponentHost.h"

static void MyModuleInit(RTC::Manager* manager)
{
  CameraSimInit(manager);
  ostra::createComponentOrAbort(manager, "CameraSim");
}

int main(int argc, char** argv)
{
  return ostra::runComponentHost(argc, argv, MyModuleInit);
}
