// Stubs and skeletons generated from RTC.idl, under the include name
// component sources use.
#pragma once

#include <omniORB4/CORBA.h>

#include "RTC.hh"
