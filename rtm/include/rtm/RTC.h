// Common declarations of the RT layer: the generated RT-component interfaces,
// the data types, and the typedefs component code uses.
#pragma once

#include <omniORB4/CORBA.h>

#include <rtm/idl/BasicDataTypeSkel.h>
#include <rtm/idl/DataPortSkel.h>
#include <rtm/idl/OpenRTMSkel.h>
#include <rtm/idl/RTCSkel.h>
#include <rtm/idl/SDOPackageSkel.h>

namespace RTC
{
// The handle a component gives an execution context it takes part in.
typedef ExecutionContextHandle_t UniqueId;

class Manager;
}  // namespace RTC
