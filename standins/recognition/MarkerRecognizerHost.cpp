// MarkerRecognizer: hosts one marker recognition stand-in under the middleware manager.
#include "ComponentHost.h"
#include "MarkerRecognizer.h"

static void MyModuleInit(RTC::Manager* manager)
{
  MarkerRecognizerInit(manager);
  ostra::createComponentOrAbort(manager, "MarkerRecognizer");
}

int main(int argc, char** argv)
{
  return ostra::runComponentHost(argc, argv, MyModuleInit);
}
