// Stubs and skeletons generated from DataPort.idl, under the include name
// component sources use.
#pragma once

#include <omniORB4/CORBA.h>

#include "DataPort.hh"
