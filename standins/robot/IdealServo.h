// The robot stand-in's mechanics: an ideal position servo that reaches every
// accepted joint angle command at once, never past the joint's angle limits.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace standins
{
class IdealServo
{
 public:
  struct Limits
  {
    double lower;  // rad (m for a slide joint)
    double upper;
  };

  // One entry per joint, in the model's joint order. All angles start at 0
  // clamped into the limits.
  explicit IdealServo(std::vector<Limits> limits);

  std::size_t size() const { return m_limits.size(); }
  const std::vector<double>& angles() const { return m_angles; }
  const Limits& limits(std::size_t joint) const { return m_limits[joint]; }

  // Takes a command of size() values, values[0 .. size()-1], each clamped into
  // its joint's limits. A command of another length, or with a value that is
  // not finite, is refused whole: false, and the angles stay as they are.
  template <class Values>
  bool command(const Values& values, std::size_t length)
  {
    if (length != m_angles.size())
      return false;
    for (std::size_t i = 0; i < length; ++i)
      if (!std::isfinite(static_cast<double>(values[i])))
        return false;
    for (std::size_t i = 0; i < length; ++i)
      m_angles[i] = clamp(i, values[i]);
    return true;
  }

 private:
  double clamp(std::size_t joint, double value) const;

  std::vector<Limits> m_limits;
  std::vector<double> m_angles;
};
}  // namespace standins
