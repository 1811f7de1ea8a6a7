// What the robot's encoders and its link to the controller make of the true
// joint angles: a transport delay of whole cycles and Gaussian measurement
// noise. Allocates nothing after construction.
#pragma once

#include <cstddef>
#include <random>
#include <vector>

namespace standins
{
class MeasuredAngles
{
 public:
  // delay_cycles: how many cycles old the published angles are (0: this
  // cycle's); noise_sd: standard deviation added to each angle (rad or m; 0
  // for none); seed of the noise.
  MeasuredAngles(std::size_t joints, unsigned delay_cycles, double noise_sd, unsigned seed);

  // Forgets the history: until delay_cycles more calls, measure() gives q.
  void reset(const std::vector<double>& q);
  // Takes this cycle's true angles (joints values) and returns the angles
  // published this cycle: those of delay_cycles calls ago, plus noise. The
  // reference stays valid until the next call.
  const std::vector<double>& measure(const std::vector<double>& q);

 private:
  std::vector<std::vector<double>> m_history;  // ring of delay_cycles + 1
  std::size_t m_next = 0;
  double m_noise_sd;
  std::mt19937 m_random;
  std::normal_distribution<double> m_gauss{0.0, 1.0};
  std::vector<double> m_out;
};
}  // namespace standins
