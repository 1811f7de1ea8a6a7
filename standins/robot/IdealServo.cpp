/*
 * Starts each joint at zero and bounds values with the lower limit first, so the upper limit wins
 * should they cross.
 */
#include "IdealServo.h"

#include <algorithm>

namespace standins
{
IdealServo::IdealServo(std::vector<Limits> limits) : m_limits(std::move(limits)), m_angles(m_limits.size())
{
  for (std::size_t i = 0; i < m_angles.size(); ++i)
    m_angles[i] = clamp(i, 0.0);
}

double IdealServo::clamp(std::size_t joint, double value) const
{
  return std::min(std::max(value, m_limits[joint].lower), m_limits[joint].upper);
}
}  // namespace standins
