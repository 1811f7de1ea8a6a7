// Checks the components apply to arriving joint samples before they use them:
// finiteness of every element, a stand-in for a rejected sample, and one
// report line per run of unusable samples.
#pragma once

#include <rtm/idl/BasicDataTypeSkel.h>

#include <atomic>
#include <cmath>
#include <ostream>
#include <vector>

namespace ostra
{
// Index of the first NaN or infinite element of `sample`, or its length when
// every element is finite.
inline CORBA::ULong firstNonFinite(const RTC::TimedDoubleSeq& sample)
{
  const CORBA::ULong length = sample.data.length();
  const CORBA::Double* data = sample.data.get_buffer();
  for (CORBA::ULong i = 0; i < length; ++i)
    if (!std::isfinite(data[i]))
      return i;
  return length;
}

// The first non-finite element of a rejected sample.
struct NonFinite
{
  CORBA::ULong index = 0;
  double value = 0.0;
};

// "<instance>: <port> sample has a non-finite element (element <i> is <value>); <consequence>"
// and a line end.
void reportNonFinite(std::ostream& out, const char* instance, const char* port, const NonFinite& found,
                     const char* consequence);

// One line per run of unusable samples of one input: the first sample of a run
// (or of a different reason) reports, the rest stay quiet until a sample is
// used again. Safe to call from several delivery threads.
class SampleRunReport
{
 public:
  // True when this sample opens a new run for `reason` (> 0), i.e. the caller
  // should print its line.
  bool opensRun(int reason) { return m_reason.exchange(reason, std::memory_order_relaxed) != reason; }
  void sampleUsed()
  {
    if (m_reason.load(std::memory_order_relaxed) != 0)
      m_reason.store(0, std::memory_order_relaxed);
  }

 private:
  std::atomic<int> m_reason{0};
};

// The last accepted sample of an input, which stands in for a rejected one.
// admitFinite() accepts a sample whose elements are all finite, or puts the
// remembered values back into it. Not thread-safe; one owner per input.
class LastAcceptedSample
{
 public:
  // Remembers up to `capacity` elements without allocating; the first
  // remembered sample is empty.
  explicit LastAcceptedSample(std::size_t capacity) { m_values.reserve(capacity); }

  // Makes `sample` the remembered one (no check), e.g. after the owner reset it.
  void remember(const RTC::TimedDoubleSeq& sample);
  // Gives `sample` the remembered values and length.
  void restore(RTC::TimedDoubleSeq& sample) const;
  // A finite sample is remembered and true returned. Otherwise `found` takes
  // its first non-finite element, `sample` the remembered values (and
  // length), and the result is false.
  bool admitFinite(RTC::TimedDoubleSeq& sample, NonFinite& found);

 private:
  std::vector<CORBA::Double> m_values;
};
}  // namespace ostra
