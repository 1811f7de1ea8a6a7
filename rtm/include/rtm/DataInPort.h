// Include name of the data in-port for component sources.
#pragma once

#include <rtm/InPort.h>
