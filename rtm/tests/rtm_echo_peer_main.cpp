// rtm_echo_peer: hosts one RtmEchoPeer (rtm_echo_peer.cpp) in a process of its own.
#include <ComponentHost.h>

extern "C" void RtmEchoPeerInit(RTC::Manager* manager);

static void moduleInit(RTC::Manager* manager)
{
  RtmEchoPeerInit(manager);
  ostra::createComponentOrAbort(manager, "RtmEchoPeer");
}

int main(int argc, char** argv)
{
  return ostra::runComponentHost(argc, argv, moduleInit);
}
