// The chain tap as a loadable module (ChainTap.so), so that a benchmark can
// time the chain inside the host process of a co-located deployment.
#include "ProbeComponents.h"

#include <ComponentHost.h>

static const char* chain_tap_spec[] = OSTRA_COMPONENT_PROFILE("ChainTap", "test");

extern "C" void ChainTapInit(RTC::Manager* manager)
{
  coil::Properties profile(chain_tap_spec);
  manager->registerFactory(profile, RTC::Create<ostra::test::ChainTap>, RTC::Delete<ostra::test::ChainTap>);
}
