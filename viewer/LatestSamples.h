// The newest sample of each of the viewer's inputs with the time it arrived.
// The in-port listeners store (a copy under a short lock, nothing else), the
// viewer's cycle takes a snapshot; neither waits for the other longer than
// that copy.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <vector>

namespace viewer
{
struct Sample
{
  std::vector<double> values;
  double age_s = -1.0;        // since it arrived; -1 before the first one
  unsigned long rejected = 0; // samples of an unusable length or with non-finite values
};

struct Samples
{
  Sample joints;   // the 9 measured joint angles [rad, m]
  Sample end_pose; // one 20-value end pose record
  Sample markers;  // 20 values per marker
  Sample reference; // one 20-value reference end pose record
};

class LatestSamples
{
 public:
  enum Input { kJoints = 0, kEndPose, kMarkers, kReference, kInputs };

  // `joint_count`: the length a joint sample must have.
  explicit LatestSamples(std::size_t joint_count);

  // Keeps values[0..n) as the newest sample of `input` when it has a usable
  // length (joints: joint_count; end pose and reference: 20; markers: a
  // multiple of 20) and only finite values; otherwise counts it as rejected.
  void store(Input input, const double* values, std::size_t n);
  // Copies the newest samples with their ages into `out` (reusing its storage).
  void snapshot(Samples& out) const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Slot
  {
    std::vector<double> values;
    Clock::time_point arrived;
    bool seen = false;
    unsigned long rejected = 0;
  };
  bool usable(Input input, const double* values, std::size_t n) const;

  const std::size_t m_joint_count;
  mutable std::mutex m_mutex;
  Slot m_slots[kInputs];
};
}  // namespace viewer
