// Building and reading time-stamped double sequences in the combiner's tests.
#pragma once

#include "BasicDataType.hh"

#include <vector>

namespace combiner_test
{
// Sets `s` to `values` with the stamp (sec, nsec); returns it.
inline RTC::TimedDoubleSeq& fill(RTC::TimedDoubleSeq& s, const std::vector<double>& values,
                                 CORBA::ULong sec = 0, CORBA::ULong nsec = 0)
{
  s.tm.sec = sec;
  s.tm.nsec = nsec;
  s.data.length(static_cast<CORBA::ULong>(values.size()));
  for (CORBA::ULong i = 0; i < s.data.length(); ++i)
    s.data[i] = values[i];
  return s;
}

inline std::vector<double> values(const RTC::TimedDoubleSeq& s)
{
  return std::vector<double>(s.data.get_buffer(), s.data.get_buffer() + s.data.length());
}
}  // namespace combiner_test
