// Joskin: hosts one dq_combine under the middleware manager.
#include "ComponentHost.h"
#include "dq_combine.h"

static const char* dq_combine_spec[] = OSTRA_COMPONENT_PROFILE("dq_combine", "test");

// Registers the dq_combine factory; exported under its plain name so that the
// middleware's module loader can find it too.
extern "C" void dq_combineInit(RTC::Manager* manager)
{
  coil::Properties profile(dq_combine_spec);
  manager->registerFactory(profile, RTC::Create<dq_combine>, RTC::Delete<dq_combine>);
}

static void MyModuleInit(RTC::Manager* manager)
{
  dq_combineInit(manager);
  ostra::createComponentOrAbort(manager, "dq_combine");
}

int main(int argc, char** argv)
{
  return ostra::runComponentHost(argc, argv, MyModuleInit);
}
