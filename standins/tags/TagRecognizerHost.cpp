// TagRecognizer: hosts one tag recognition stand-in under the middleware manager.
#include "ComponentHost.h"
#include "TagRecognizer.h"

static void MyModuleInit(RTC::Manager* manager)
{
  TagRecognizerInit(manager);
  ostra::createComponentOrAbort(manager, "TagRecognizer");
}

int main(int argc, char** argv)
{
  return ostra::runComponentHost(argc, argv, MyModuleInit);
}
