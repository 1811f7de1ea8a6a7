/*
 * Turns a joint move into fifth-degree polynomials and tabulates them once, so that reading a
 * sample later is only a bounds check and a row copy. calc validates its input, solves the
 * coefficients in closed form, then steps through time storing position and velocity per joint.
 * The plan's times and the two tables are shared state: calc writes them together, and getValue
 * tests an index against both.
 */
#include "Interpolation.h"

#include <cmath>
#include <iostream>

Interpolation::Interpolation()
  : m_total_time(0.0), m_dt(0.0), m_step_num(0.0), m_pos_table(0, 0), m_vel_table(0, 0)
{
  clear();
}

void Interpolation::clear()
{
  std::fill(m_pos_table.data().begin(), m_pos_table.data().end(), 0.0);
  std::fill(m_vel_table.data().begin(), m_vel_table.data().end(), 0.0);
}

bool Interpolation::boundsCover(std::size_t n, const Vector& V0, const Vector& A0,
                                const Vector& VT, const Vector& AT)
{
  return V0.size() >= n && A0.size() >= n && VT.size() >= n && AT.size() >= n;
}

bool Interpolation::calc(Vector X0, Vector V0, Vector A0, Vector XT, Vector VT, Vector AT,
                         double dt, double T)
{
  const std::size_t n = X0.size();
  // Checked before any member is written, which is what keeps the earlier plan intact on failure.
  if (XT.size() != n || !boundsCover(n, V0, A0, VT, AT))
  {
    std::cout << "[interpolation] size error!" << std::endl;
    return false;
  }

  // The ratio limit bounds both the table memory and the later cast to an integer. With dt =
  // 0.001, T = 3601 asks for 3601000 samples and becomes an empty move.
  const bool plannable = std::isfinite(T) && std::isfinite(dt) && T > 0.0 && dt > 0.0 &&
                         T / dt <= kMaxSamples;
  if (!plannable)
  {
    // Empty move: no rows, so getValue answers false for every index.
    m_total_time = 0.0;
    m_dt = 0.0;
    m_step_num = 0.0;
    m_pos_table.resize(0, n, false);
    m_vel_table.resize(0, n, false);
    return true;
  }

  m_total_time = T;
  m_dt = dt;
  m_step_num = T / dt;

  const Matrix coef = quintic_interpolation_coefficient(X0, V0, A0, XT, VT, AT, T);

  // The cast drops the fraction: T = 1.0 with dt = 0.3 gives 3.33 and so 3 rows, at t = 0, 0.3 and
  // 0.6.
  const std::size_t rows = static_cast<std::size_t>(m_step_num);
  m_pos_table.resize(rows, n, false);
  m_vel_table.resize(rows, n, false);

  Vector pos(n), vel(n);
  double t = 0.0;
  for (std::size_t i = 0; i < rows; ++i)
  {
    evaluate(coef, t, pos, vel);
    for (std::size_t j = 0; j < n; ++j)
    {
      m_pos_table(i, j) = pos(j);
      m_vel_table(i, j) = vel(j);
    }
    t += dt;  // accumulated, as the sample times are defined
  }
  return true;
}

Interpolation::Matrix Interpolation::quintic_interpolation_coefficient(
    Vector X0, Vector V0, Vector A0, Vector XT, Vector VT, Vector AT, double T)
{
  const std::size_t n = X0.size();
  Matrix coef(n, 6);
  const double T2 = T * T, T3 = T2 * T, T4 = T3 * T, T5 = T4 * T;
  for (std::size_t j = 0; j < n; ++j)
  {
    const double x0 = X0(j), v0 = V0(j), a0 = A0(j);
    const double xt = XT(j), vt = VT(j), at = AT(j);
    coef(j, 0) = x0;
    coef(j, 1) = v0;
    // Halved because differentiating c2 * t^2 twice yields 2 * c2.
    coef(j, 2) = 0.5 * a0;
    // For x0 = 0, xt = 1, T = 1 and zero end velocities and accelerations, the three terms become
    // 10, -15 and 6: the position at T is 10 - 15 + 6 = 1, the velocity 30 - 60 + 30 = 0.
    coef(j, 3) = (20 * xt - 20 * x0 - (8 * vt + 12 * v0) * T - (3 * a0 - at) * T2) / (2 * T3);
    coef(j, 4) = (30 * x0 - 30 * xt + (14 * vt + 16 * v0) * T + (3 * a0 - 2 * at) * T2) / (2 * T4);
    coef(j, 5) = (12 * xt - 12 * x0 - (6 * vt + 6 * v0) * T - (a0 - at) * T2) / (2 * T5);
  }
  return coef;
}

void Interpolation::calc_quintic_interpolation(Matrix coef, double t, Vector& pos, Vector& vel)
{
  evaluate(coef, t, pos, vel);
}

void Interpolation::evaluate(const Matrix& coef, double t, Vector& pos, Vector& vel)
{
  const std::size_t n = coef.size1();
  pos.resize(n, true);
  vel.resize(n, true);
  const double t2 = t * t, t3 = t2 * t, t4 = t3 * t, t5 = t4 * t;
  for (std::size_t j = 0; j < n; ++j)
  {
    const double c0 = coef(j, 0), c1 = coef(j, 1), c2 = coef(j, 2);
    const double c3 = coef(j, 3), c4 = coef(j, 4), c5 = coef(j, 5);
    pos(j) = c0 + c1 * t + c2 * t2 + c3 * t3 + c4 * t4 + c5 * t5;
    vel(j) = c1 + 2 * c2 * t + 3 * c3 * t2 + 4 * c4 * t3 + 5 * c5 * t4;
  }
}

bool Interpolation::getValue(int i, Vector& pos, Vector& vel)
{
  if (i < 0)
    return false;
  // Adding 1 in double keeps i = INT_MAX from overflowing.
  if ((static_cast<double>(i) + 1.0) * m_dt > m_total_time)
    return false;
  const std::size_t row = static_cast<std::size_t>(i);
  if (row >= m_pos_table.size1())
    return false;

  const std::size_t n = m_pos_table.size2();
  pos.resize(n, true);
  vel.resize(m_vel_table.size2(), true);
  for (std::size_t j = 0; j < n; ++j)
    pos(j) = m_pos_table(row, j);
  for (std::size_t j = 0; j < m_vel_table.size2(); ++j)
    vel(j) = m_vel_table(row, j);
  return true;
}
