// Arguments of the relative position control service built from value lists,
// for the arm controller's tests.
#pragma once

#include "RelativePositionControlService.hh"

#include <vector>

namespace arm_test
{
inline doubleseq doubles(const std::vector<double>& values)
{
  doubleseq seq;
  seq.length(static_cast<CORBA::ULong>(values.size()));
  for (CORBA::ULong i = 0; i < seq.length(); ++i)
    seq[i] = values[i];
  return seq;
}
}  // namespace arm_test
