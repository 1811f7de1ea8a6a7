// Quintic joint-space moves sampled at a fixed period: one call of calc
// evaluates the whole move into a position table and a velocity table (one row
// per sample, one column per joint), and getValue hands out one row per call.
// The class knows no units; the arm controller uses rad, rad/s and seconds.
//
// Sampling contract (getValue(i, pos, vel)), with T and dt of the last plan:
//  - before any plan: false for every i (the tables are empty);
//  - i < 0: false;
//  - 0 <= i and (i + 1) * dt <= T and i < N: true, row i, the sample at time
//    t_i = dt + dt + ... (i additions, accumulated, not i * dt); sample i
//    stands for the period [t_i, t_i + dt), so there is no sample at t = T and
//    the last position handed out is one period short of the goal;
//  - (i + 1) * dt > T: false, the normal end of the move;
//  - (i + 1) * dt <= T but i >= N (T / dt rounded just below a whole number,
//    e.g. T = 2.001, dt = 0.001 gives N = 2000): false, never a read outside
//    the table;
//  - after clear(): the sizes and times stay, so every i inside the old move
//    answers true with zero vectors of the old column count;
//  - on false the output vectors are left untouched.
// Planning contract (calc): N = trunc(T / dt) rows.
//  - X0 and XT of different lengths, or V0, A0, VT or AT shorter than X0:
//    "[interpolation] size error!" on standard output, false, and the previous
//    plan (tables and times) stays as it was;
//  - T = 0: an empty move (0 rows), true;
//  - T < 0, dt <= 0, a non-finite T or dt, or more than kMaxSamples rows: an
//    empty move (0 rows, getValue false for every i) replaces the plan, true;
//  - otherwise the tables are replaced whatever their previous size, true.
// Only the first n elements of V0, A0, VT and AT are read.
#pragma once

#include <boost/numeric/ublas/matrix.hpp>
#include <boost/numeric/ublas/vector.hpp>

class Interpolation
{
public:
  typedef boost::numeric::ublas::vector<double> Vector;
  typedef boost::numeric::ublas::matrix<double, boost::numeric::ublas::column_major> Matrix;

  // Longest plan accepted: one hour at 1 kHz. A longer move would need
  // gigabytes of table and is planned as an empty move instead.
  static constexpr double kMaxSamples = 3600000.0;

  // Empty tables (0 x 0), zero times: getValue is false until a plan exists.
  Interpolation();

  // Every element of both tables becomes 0; sizes and times stay.
  void clear();

  // Plans the move from (X0, V0, A0) to (XT, VT, AT) in T seconds sampled
  // every dt seconds. n = X0.size() joints; see the planning contract above.
  bool calc(Vector X0, Vector V0, Vector A0, Vector XT, Vector VT, Vector AT,
            double dt, double T);

  // n x 6 matrix: row j holds joint j's coefficients of t^0 ... t^5 of the
  // quintic meeting X0, V0, A0 at t = 0 and XT, VT, AT at t = T. n is
  // X0.size(); the other vectors need at least n elements. T must be non-zero.
  Matrix quintic_interpolation_coefficient(Vector X0, Vector V0, Vector A0, Vector XT,
                                           Vector VT, Vector AT, double T);

  // Position and velocity of every polynomial row of coef at time t. Both
  // vectors are resized to coef.size1() (elements kept) and then overwritten.
  void calc_quintic_interpolation(Matrix coef, double t, Vector& pos, Vector& vel);

  // Row i of both tables; see the sampling contract above. pos and vel are
  // resized to the column counts (no allocation when already of that size).
  bool getValue(int i, Vector& pos, Vector& vel);

private:
  // The polynomial evaluation of calc_quintic_interpolation, on the caller's
  // coefficients without a copy.
  static void evaluate(const Matrix& coef, double t, Vector& pos, Vector& vel);
  // Whether V0, A0, VT and AT each hold at least n elements.
  static bool boundsCover(std::size_t n, const Vector& V0, const Vector& A0,
                          const Vector& VT, const Vector& AT);

  double m_total_time;  // T of the current plan [s]
  double m_dt;          // sample period of the current plan [s]
  double m_step_num;    // T / dt, not rounded
  Matrix m_pos_table;   // N x n positions
  Matrix m_vel_table;   // N x n velocities
};
