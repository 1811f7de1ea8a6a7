// Time-stamped double sequences for tests: built from and read back into
// std::vector<double>, so cases can be written as plain value lists.
#pragma once

#include <rtm/idl/BasicDataTypeSkel.h>

#include <vector>

namespace ostra::test
{
// A sample of any length holding `values`, stamped (sec, nsec).
inline RTC::TimedDoubleSeq sequence(const std::vector<double>& values, CORBA::ULong sec = 0,
                                    CORBA::ULong nsec = 0)
{
  RTC::TimedDoubleSeq seq;
  seq.tm.sec = sec;
  seq.tm.nsec = nsec;
  seq.data.length(static_cast<CORBA::ULong>(values.size()));
  for (CORBA::ULong i = 0; i < seq.data.length(); ++i)
    seq.data[i] = values[i];
  return seq;
}

// The data of a sample, in order.
inline std::vector<double> values(const RTC::TimedDoubleSeq& sample)
{
  return std::vector<double>(sample.data.get_buffer(), sample.data.get_buffer() + sample.data.length());
}

// The data of each sample, in order.
inline std::vector<std::vector<double>> values(const std::vector<RTC::TimedDoubleSeq>& samples)
{
  std::vector<std::vector<double>> result;
  result.reserve(samples.size());
  for (const RTC::TimedDoubleSeq& sample : samples)
    result.push_back(values(sample));
  return result;
}
}  // namespace ostra::test
