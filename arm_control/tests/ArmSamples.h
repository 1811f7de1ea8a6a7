// Inputs of the arm controller's tests and benchmark: the robot model file,
// and marker records as the recognition side writes them.
#pragma once

#include <hrpUtil/Eigen3d.h>

#include <string>
#include <vector>

namespace arm_test
{
inline std::string modelPath()
{
  return std::string(OSTRA_SOURCE_DIR) + "/model/Ostra/Ostra3_WithArm_withCamera.wrl";
}

// One 20-value record: integer fields (elements 0-3, 5-7), confidence
// (element 4), and the pose (R, p [m]) in the camera frame as a 3 x 4
// row-major block with the translation in millimetres.
inline std::vector<double> markerRecord(double conf, const hrp::Matrix33& R, const hrp::Vector3& p,
                                        const std::vector<double>& fields = std::vector<double>(7, 0.0))
{
  std::vector<double> r(20, 0.0);
  const int at[7] = {0, 1, 2, 3, 5, 6, 7};
  for (int f = 0; f < 7; ++f)
    r[at[f]] = fields[f];
  r[4] = conf;
  for (int row = 0; row < 3; ++row)
  {
    for (int c = 0; c < 3; ++c)
      r[8 + 4 * row + c] = R(row, c);
    r[11 + 4 * row] = 1000.0 * p(row);
  }
  return r;
}
}  // namespace arm_test
