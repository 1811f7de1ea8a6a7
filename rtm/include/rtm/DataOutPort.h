// Include name of the data out-port for component sources.
#pragma once

#include <rtm/OutPort.h>
