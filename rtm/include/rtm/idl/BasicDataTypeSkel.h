// Stubs and skeletons generated from BasicDataType.idl, under the include name
// component sources use.
#pragma once

#include <omniORB4/CORBA.h>

#include "BasicDataType.hh"
