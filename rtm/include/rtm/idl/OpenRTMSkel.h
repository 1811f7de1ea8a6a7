// Stubs and skeletons generated from OpenRTM.idl, under the include name
// component sources use.
#pragma once

#include <omniORB4/CORBA.h>

#include "OpenRTM.hh"
