// The pinhole camera of the model's vision sensor: image size and intrinsics
// in pixels. Pixel (row i, column j) covers [j, j+1) x [i, i+1) of the image
// plane, so its centre is (j + 0.5, i + 0.5); the principal point is the
// image centre. The camera frame is the sensor's: it looks along -Z, +Y up,
// +X to the right of the image.
#pragma once

#include <hrpModel/Sensor.h>
#include <hrpUtil/Eigen3d.h>

#include <cmath>

namespace standins
{
struct CameraModel
{
  int width = 0;   // pixels
  int height = 0;
  double fx = 0.0;  // focal lengths [pixel]
  double fy = 0.0;
  double cx = 0.0;  // principal point [pixel]
  double cy = 0.0;
  double near_m = 0.0;  // clip distances along -Z [m]
  double far_m = 0.0;

  // The field of view is the vertical one (as the marker scene takes it);
  // pixels are square.
  static CameraModel of(const hrp::VisionSensor& sensor)
  {
    CameraModel c;
    c.width = sensor.width;
    c.height = sensor.height;
    c.fy = sensor.height / (2.0 * std::tan(sensor.fovy / 2.0));
    c.fx = c.fy;
    c.cx = sensor.width / 2.0;
    c.cy = sensor.height / 2.0;
    c.near_m = sensor.near;
    c.far_m = sensor.far;
    return c;
  }

  // Image position of a point in the camera frame (precondition: p.z() < 0).
  void project(const hrp::Vector3& p, double& u, double& v) const
  {
    u = cx + fx * p.x() / -p.z();
    v = cy - fy * p.y() / -p.z();
  }
};
}  // namespace standins
