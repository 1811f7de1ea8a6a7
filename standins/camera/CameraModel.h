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

  // A camera of that image size, vertical field of view [rad] and clip
  // distances [m], with square pixels.
  static CameraModel pinhole(int width, int height, double fovy_rad, double near_m, double far_m)
  {
    CameraModel c;
    c.width = width;
    c.height = height;
    c.fy = height / (2.0 * std::tan(fovy_rad / 2.0));
    c.fx = c.fy;
    c.cx = width / 2.0;
    c.cy = height / 2.0;
    c.near_m = near_m;
    c.far_m = far_m;
    return c;
  }
  // The sensor's field of view taken as the vertical one, as the marker scene takes it.
  static CameraModel of(const hrp::VisionSensor& sensor)
  {
    return pinhole(sensor.width, sensor.height, sensor.fovy, sensor.near, sensor.far);
  }

  // Image position of a point in the camera frame (precondition: p.z() < 0).
  void project(const hrp::Vector3& p, double& u, double& v) const
  {
    u = cx + fx * p.x() / -p.z();
    v = cy - fy * p.y() / -p.z();
  }
};
}  // namespace standins
