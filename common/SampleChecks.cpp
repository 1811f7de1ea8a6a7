/*
 * Screens joint samples for NaN and infinity and puts the last accepted values in place of a
 * rejected sample. admitFinite also fills the finding that reportNonFinite prints.
 */
#include "SampleChecks.h"

#include <algorithm>

namespace ostra
{
void reportNonFinite(std::ostream& out, const char* instance, const char* port, const NonFinite& found,
                     const char* consequence)
{
  out << instance << ": " << port << " sample has a non-finite element (element " << found.index << " is "
      << found.value << "); " << consequence << std::endl;
}

void LastAcceptedSample::remember(const RTC::TimedDoubleSeq& sample)
{
  m_values.assign(sample.data.get_buffer(), sample.data.get_buffer() + sample.data.length());
}

void LastAcceptedSample::restore(RTC::TimedDoubleSeq& sample) const
{
  // Only the data changes; the time stamp stays the rejected sample's own.
  sample.data.length(static_cast<CORBA::ULong>(m_values.size()));
  std::copy(m_values.begin(), m_values.end(), sample.data.get_buffer());
}

bool LastAcceptedSample::admitFinite(RTC::TimedDoubleSeq& sample, NonFinite& found)
{
  const CORBA::ULong index = firstNonFinite(sample);
  // An empty sample gives 0 == 0, so it is accepted and remembered.
  if (index == sample.data.length())
  {
    remember(sample);
    return true;
  }
  // Read the bad element before restore overwrites it.
  found.index = index;
  found.value = sample.data[index];
  restore(sample);
  return false;
}
}  // namespace ostra
