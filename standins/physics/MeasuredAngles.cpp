/*
 * Delays joint angles through a ring of past samples and adds noise to the one it returns; each
 * call to measure advances the delay by one.
 */
#include "MeasuredAngles.h"

namespace standins
{
MeasuredAngles::MeasuredAngles(std::size_t joints, unsigned delay_cycles, double noise_sd, unsigned seed)
    : m_history(delay_cycles + 1, std::vector<double>(joints, 0.0)),
      m_noise_sd(noise_sd),
      m_random(seed),
      m_out(joints, 0.0)
{
}

void MeasuredAngles::reset(const std::vector<double>& q)
{
  for (std::vector<double>& past : m_history)
    past = q;
  m_next = 0;
}

const std::vector<double>& MeasuredAngles::measure(const std::vector<double>& q)
{
  m_history[m_next] = q;
  // The oldest entry of the ring is the one written delay_cycles calls ago.
  m_next = (m_next + 1) % m_history.size();
  // With a delay of 2 the ring has three slots: after writing slot 0, slot 1 is the oldest. With
  // no delay the index wraps to the sample just written.
  const std::vector<double>& past = m_history[m_next];
  for (std::size_t i = 0; i < m_out.size(); ++i)
    m_out[i] = past[i] + (m_noise_sd > 0.0 ? m_noise_sd * m_gauss(m_random) : 0.0);
  return m_out;
}
}  // namespace standins
