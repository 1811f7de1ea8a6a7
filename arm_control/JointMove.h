// One joint move of the arm controller's joint-move mode: the quintic
// trajectory from the angles measured when the move is planned to its goal,
// one sample per control cycle, then a settling phase that closes the loop on
// position. Angles in rad, velocities in rad/s, joints in path order.
//
// Why the loop is closed only after the samples run out: the measured angles
// a cycle sees lag the commands it sent by the chain's pipeline (combiner,
// joint controller step, robot and back, a few cycles that vary with the
// deployment and the load), so comparing the planned position with the
// measured one during the move would take the commands still in flight for
// error. The trajectory's velocity is zero at its end, so by the time the
// samples run out almost nothing is in flight (with five cycles in flight and
// 2 rad to go: 6e-9 rad for an 8 s move, 3e-6 rad for a 1 s one), and what
// the measured angles still lack is what was lost. During the move each cycle therefore commands the sample exactly;
// in a run that loses nothing the measured angles reach the goal with the
// samples and no correction is ever commanded.
//
// Settling: each cycle commands kSettleGain times the remaining error per
// joint, within the velocity bounds given (the arm's 90 % clamp), until every
// joint is within kTolerance of the goal; then zero. With d cycles of delay in
// the chain the error follows e[k+1] = e[k] - g e[k-d], g = kSettleGain * dt
// = 0.02, which converges without oscillation up to d of about 17 and stays
// stable up to about 75. A proportional correction holds no state that could
// wind up; a joint that does not follow (a robot stopped or gone) is given up
// kGraceCycles after the samples ran out: zero from then on, and step()
// reports it once.
#pragma once

#include "Interpolation.h"

#include <boost/numeric/ublas/vector.hpp>

#include <cstddef>

class JointMove
{
public:
  typedef boost::numeric::ublas::vector<double> Vector;

  static constexpr double kSamplePeriod = 0.001;  // one trajectory sample per cycle [s]
  static constexpr double kSettleGain = 20.0;     // correction [rad/s per rad]
  static constexpr double kTolerance = 2e-6;      // end of settling [rad]
  static constexpr int kGraceCycles = 1000;       // settling cycles before giving up

  // What one cycle did.
  enum class Cycle
  {
    kSample,    // commanded trajectory sample
    kSettling,  // commanded a correction
    kReached,   // every joint within kTolerance: zero, the move is done
    kGaveUp,    // kGraceCycles of settling did not reach the goal: zero, the move is done
    kIdle,      // nothing in force: zero
  };

  // Nothing planned: every cycle is idle.
  JointMove();

  // Velocity bounds of the correction, per joint [rad/s] (lower <= 0 <= upper).
  void setVelocityBounds(const Vector& lower, const Vector& upper);

  // Plans the move from q_start to goal in move_time seconds (Interpolation::calc
  // with zero boundary velocities and accelerations, dt = kSamplePeriod) and
  // settles on goal once its samples run out. A move time that plans no
  // samples (0, negative, not finite) is an empty move with nothing to settle.
  void plan(const Vector& q_start, const Vector& goal, double move_time_s);
  // An empty move with nothing to settle on (a refused target): idle cycles.
  void planNothing(const Vector& q_start);
  // Clears the trajectory and ends the move in force (mode 0, invalid mode).
  void clear();

  // One control cycle at the measured angles q: dq (already sized to n and
  // zero) receives the command of the first n joints; n is the goal's length.
  Cycle step(const Vector& q, Vector& dq);

  // The trajectory sample of the last cycle that had one (for the log); it
  // keeps its values after the samples run out.
  const Vector& samplePosition() const { return m_q_ref; }
  const Vector& sampleVelocity() const { return m_dq_ref; }
  // The goal and, after kGaveUp, goal - q per joint at that cycle.
  const Vector& goal() const { return m_goal; }
  const Vector& offTarget() const { return m_off_target; }
  // Cycles of settling of the move in force (or of the last one).
  int settlingCycles() const { return m_settling_cycles; }

private:
  void startMove(const Vector& q_start, const Vector& goal, double move_time_s, bool settle);

  Interpolation m_interpolation;
  int m_step;            // next trajectory sample
  Vector m_q_ref;        // current trajectory sample, positions [rad]
  Vector m_dq_ref;       // current trajectory sample, velocities [rad/s]
  Vector m_zero;         // zero boundary velocity and acceleration
  Vector m_goal;
  Vector m_lower;        // correction bounds [rad/s]
  Vector m_upper;
  Vector m_off_target;   // goal - q when given up
  bool m_settle;         // the goal is still to be reached
  int m_settling_cycles;
};
