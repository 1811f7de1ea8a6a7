// MarkerRecognizer: hosts one marker recognition stand-in under the middleware manager.
#include "ComponentHost.h"
#include "MarkerRecognizer.h"

static const char* markerrecognizer_spec[] = OSTRA_COMPONENT_PROFILE("MarkerRecognizer", "Simulator");

extern "C" void MarkerRecognizerInit(RTC::Manager* manager)
{
  coil::Properties profile(markerrecognizer_spec);
  manager->registerFactory(profile, RTC::Create<MarkerRecognizer>, RTC::Delete<MarkerRecognizer>);
}

static void MyModuleInit(RTC::Manager* manager)
{
  MarkerRecognizerInit(manager);
  ostra::createComponentOrAbort(manager, "MarkerRecognizer");
}

int main(int argc, char** argv)
{
  return ostra::runComponentHost(argc, argv, MyModuleInit);
}
