// Joskin: hosts one dq_combine under the middleware manager.
#include "ComponentHost.h"
#include "dq_combine.h"

static void MyModuleInit(RTC::Manager* manager)
{
  dq_combineInit(manager);
  ostra::createComponentOrAbort(manager, "dq_combine");
}

int main(int argc, char** argv)
{
  return ostra::runComponentHost(argc, argv, MyModuleInit);
}
