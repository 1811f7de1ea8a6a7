/*
 * Holds one slot per input, which store() overwrites and snapshot() copies out under the same
 * mutex. Samples are checked before the lock is taken, so the scan of the values does not hold up
 * the other side.
 */
#include "LatestSamples.h"

#include <cmath>

namespace viewer
{
namespace
{
const std::size_t kRecordSize = 20;
}

LatestSamples::LatestSamples(std::size_t joint_count) : m_joint_count(joint_count)
{
}

bool LatestSamples::usable(Input input, const double* values, std::size_t n) const
{
  // Zero markers is a valid sample that clears the previous ones; 40 values are two markers, 30
  // are refused.
  const bool length_ok = input == kJoints    ? n == m_joint_count
                         : input == kMarkers ? n % kRecordSize == 0
                                             : n == kRecordSize;
  if (!length_ok)
    return false;
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isfinite(values[i]))
      return false;
  return true;
}

void LatestSamples::store(Input input, const double* values, std::size_t n)
{
  const bool ok = usable(input, values, n);
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(m_mutex);
  Slot& slot = m_slots[input];
  // The last good values and their arrival time stay, so their age keeps growing while bad samples
  // come in.
  if (!ok)
  {
    ++slot.rejected;
    return;
  }
  slot.values.assign(values, values + n);
  slot.arrived = now;
  slot.seen = true;
}

void LatestSamples::snapshot(Samples& out) const
{
  // Must follow the order of the Input enumerators, which index m_slots.
  Sample* const targets[kInputs] = {&out.joints, &out.end_pose, &out.markers, &out.reference};
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(m_mutex);
  for (int i = 0; i < kInputs; ++i)
  {
    const Slot& slot = m_slots[i];
    Sample& target = *targets[i];
    target.values.assign(slot.values.begin(), slot.values.end());
    target.age_s = slot.seen ? std::chrono::duration<double>(now - slot.arrived).count() : -1.0;
    target.rejected = slot.rejected;
  }
}
}  // namespace viewer
