// Stubs and skeletons generated from SDOPackage.idl, under the include name
// component sources use.
#pragma once

#include <omniORB4/CORBA.h>

#include "SDOPackage.hh"
