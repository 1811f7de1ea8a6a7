/*
 * Drives one joint move as a small state machine, advanced once per control cycle. startMove fills
 * the trajectory table and decides whether a settling phase follows; step hands out table rows
 * until getValue refuses, then commands bounded corrections until the goal is met, the grace count
 * runs out or clear ends the move. Bounds set beforehand are what let a correction move a joint.
 */
#include "JointMove.h"

#include <algorithm>
#include <cmath>

JointMove::JointMove() : m_step(0), m_settle(false), m_settling_cycles(0) {}

void JointMove::setVelocityBounds(const Vector& lower, const Vector& upper)
{
  m_lower = lower;
  m_upper = upper;
}

void JointMove::plan(const Vector& q_start, const Vector& goal, double move_time_s)
{
  startMove(q_start, goal, move_time_s, true);
}

void JointMove::planNothing(const Vector& q_start)
{
  startMove(q_start, q_start, 0.0, false);
}

void JointMove::startMove(const Vector& q_start, const Vector& goal, double move_time_s, bool settle)
{
  m_step = 0;
  m_interpolation.clear();
  if (m_zero.size() != q_start.size())
    m_zero = boost::numeric::ublas::zero_vector<double>(q_start.size());
  m_interpolation.calc(q_start, m_zero, m_zero, goal, m_zero, m_zero, kSamplePeriod, move_time_s);
  m_goal = goal;
  // A move without samples (no time, or one not finite) ends at once, as
  // it always did: settling at the clamp instead would be a move the
  // caller never asked for.
  m_settle = settle && m_interpolation.getValue(0, m_q_ref, m_dq_ref);
  m_settling_cycles = 0;
}

void JointMove::clear()
{
  m_interpolation.clear();
  m_settle = false;
}

JointMove::Cycle JointMove::step(const Vector& q, Vector& dq)
{
  const std::size_t n = std::min(m_goal.size(), dq.size());
  m_q_ref.resize(n, true);
  m_dq_ref.resize(n, true);
  if (m_interpolation.getValue(m_step, m_q_ref, m_dq_ref))
  {
    for (std::size_t i = 0; i < n && i < m_dq_ref.size(); ++i)
      dq(i) = m_dq_ref(i);
    ++m_step;
    return Cycle::kSample;
  }
  m_interpolation.clear();
  // Too few measured angles leave m_settle and the count as they are, so settling resumes once a
  // full vector arrives.
  if (!m_settle || q.size() < n)
    return Cycle::kIdle;

  bool off = false;
  // The comparison is negated so that a NaN error counts as off target instead of as reached.
  for (std::size_t i = 0; i < n; ++i)
    off = off || !(std::abs(m_goal(i) - q(i)) <= kTolerance);
  if (!off)
  {
    m_settle = false;
    return Cycle::kReached;
  }
  if (m_settling_cycles >= kGraceCycles)
  {
    m_settle = false;
    m_off_target.resize(n, false);
    for (std::size_t i = 0; i < n; ++i)
      m_off_target(i) = m_goal(i) - q(i);
    return Cycle::kGaveUp;
  }
  ++m_settling_cycles;
  for (std::size_t i = 0; i < n; ++i)
  {
    const double correction = kSettleGain * (m_goal(i) - q(i));
    // Without a bound both limits are 0 and the joint stays still. With bounds of -1 and 1, an
    // error of 0.1 rad asks for 2 rad/s and gets 1.
    const double lower = i < m_lower.size() ? m_lower(i) : 0.0;
    const double upper = i < m_upper.size() ? m_upper(i) : 0.0;
    dq(i) = std::isfinite(correction) ? std::min(std::max(correction, lower), upper) : 0.0;
  }
  return Cycle::kSettling;
}
