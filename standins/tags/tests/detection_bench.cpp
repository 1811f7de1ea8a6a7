// Detection and pose estimation per 640 x 480 frame on one core, p50/p99,
// beside the camera's rendering of the same frames: the frames the camera
// sees along a servo approach to the marker scene's marker 0, clean, as the
// physics deployment renders them, and noisier.
#include "TagDetector.h"
#include "TagRenderer.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> v, double p)
{
  std::sort(v.begin(), v.end());
  return v.empty() ? NAN : v[std::min(v.size() - 1, static_cast<std::size_t>(p / 100.0 * v.size()))];
}

// The model's camera: 640 x 480, 0.8 rad vertical field of view.
standins::CameraModel camera() { return standins::CameraModel::pinhole(640, 480, 0.8, 0.05, 2.0); }
}  // namespace

int main()
{
  // One core: this thread stays on the CPU it starts on.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0)
    std::printf("could not pin the benchmark to one CPU\n");

  struct Condition
  {
    const char* name;
    standins::ImageEffects effects;
  } conditions[3] = {{"clean", {}}, {"blur 0.7 px, noise 2 (physics.deploy)", {}}, {"blur 1 px, noise 6", {}}};
  conditions[1].effects.blur_sd_px = 0.7;
  conditions[1].effects.noise_sd = 2.0;
  conditions[2].effects.blur_sd_px = 1.0;
  conditions[2].effects.noise_sd = 6.0;

  const int kFrames = 400;
  std::printf("%-40s %10s %10s %10s %10s %10s\n", "frames (400 each, one core)", "detect p50", "p99", "max",
              "render p50", "p99");
  for (const Condition& c : conditions)
  {
    standins::TagRenderer renderer(camera(), standins::kTagSize_m, c.effects);
    standins::TagDetector detector(camera(), standins::kTagSize_m);
    std::vector<std::int32_t> image(640 * 480);
    std::vector<standins::TagDetection> found;
    std::vector<double> detect_ms, render_ms;
    int missed = 0;
    for (int i = 0; i < kFrames; ++i)
    {
      // From 0.6 m to 0.08 m ahead, turning and tilting on the way, a second
      // tag beside the first.
      const double s = double(i) / (kFrames - 1);
      const double distance = 0.6 - 0.52 * s;
      const hrp::Matrix33 R = hrp::rotFromRpy(0.6 * (1 - s) * std::sin(7 * s), 0.5 * (1 - s), 1.5 * s);
      const std::vector<standins::TagInCamera> tags = {
          {0, hrp::Vector3(0.01 * std::sin(5 * s), 0.005, -distance), R},
          {1, hrp::Vector3(-0.08, 0.005, -distance), R},
      };
      const auto t0 = Clock::now();
      renderer.render(tags, image.data());
      const auto t1 = Clock::now();
      detector.detect(image.data(), image.size(), found);
      const auto t2 = Clock::now();
      render_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      detect_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
      missed += found.empty() || found[0].id != 0;
    }
    std::printf("%-40s %8.2f ms %7.2f ms %7.2f ms %7.2f ms %7.2f ms   (tag 0 missed in %d)\n", c.name,
                percentile(detect_ms, 50), percentile(detect_ms, 99), percentile(detect_ms, 100),
                percentile(render_ms, 50), percentile(render_ms, 99), missed);
  }
  return 0;
}
