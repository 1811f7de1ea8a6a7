// Time of one control cycle of RelativePositionControl in this process
// (outputs unconnected, logs written to a scratch run folder), per mode:
// stopped, joint move, relative position control with a servo step for a
// 10 mm / 5 degree marker error, and the worst case of 50 Newton steps
// without convergence. Prints median and 99th percentile per case.
#include "ArmSamples.h"
#include "RelativePositionControl.h"

#include <ModelLoad.h>

#include <testing/ModelLoaderProcess.h>
#include <testing/PeerHost.h>
#include <testing/RunFolder.h>
#include <testing/Samples.h>

#include <hrpModel/Sensor.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

// Heap allocations through operator new, counted to show what a cycle
// allocates. The replacement pair is malloc/free on both sides, which the
// compiler's pairing check cannot see.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
static std::atomic<long> g_allocations{0};

void* operator new(std::size_t size)
{
  ++g_allocations;
  if (void* p = std::malloc(size ? size : 1))
    return p;
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept
{
  std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
  std::free(p);
}

namespace
{
const int kCycles = 3000;
const double kBent[6] = {0.1, 0.3, 0.6, 0.2, -0.5, 0.1};

// Gives the benchmark the servant and the Marker the component owns.
class CycleUnderTest : public RelativePositionControl
{
public:
  explicit CycleUnderTest(RTC::Manager* manager) : RelativePositionControl(manager) {}
  RelativePositionControlServiceSVC_impl& service() { return m_RelativePositionControlService; }
  Marker& marker() { return m_marker; }
};

// A marker list whose first marker is seen at T_end_marker = offset * (dR, dp)
// from the end link, so that the reference end pose lies (dp, dR) away.
RTC::TimedDoubleSeq markerAt(Marker& marker, const hrp::Sensor& camera,
                             const Marker::Pose& offset, const hrp::Vector3& dp,
                             const hrp::Matrix33& dR)
{
  // end_ref = (R_m R_o^T, p_m - p_o): R_m = R_o dR gives the rotation
  // R_o dR R_o^T (5 degrees about R_o axis) and p_m = p_o + dp the translation dp.
  hrp::Matrix33 R_o;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      R_o(r, c) = offset(r, c);
  const hrp::Vector3 p_o(offset(0, 3), offset(1, 3), offset(2, 3));
  const Marker::Pose end_marker = marker.transform_matrix(p_o + dp, R_o * dR);
  const Marker::Pose camera_pose = marker.transform_matrix(camera.localPos, camera.localR);
  const Marker::Pose in_camera =
      boost::numeric::ublas::prod(marker.inverse_transform_matrix(camera_pose), end_marker);
  hrp::Matrix33 R;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      R(r, c) = in_camera(r, c);
  const hrp::Vector3 p(in_camera(0, 3), in_camera(1, 3), in_camera(2, 3));
  return ostra::test::sequence(arm_test::markerRecord(0.95, R, p));
}

struct Figures
{
  double median_us;
  double p99_us;
  double allocations_per_cycle;  // operator new calls inside the timed part
};

Figures figuresOf(std::vector<double> us, long allocations)
{
  std::sort(us.begin(), us.end());
  return Figures{us[us.size() / 2], us[static_cast<std::size_t>(us.size() * 0.99)],
                 static_cast<double>(allocations) / static_cast<double>(us.size())};
}

// Runs `before` untimed and the cycle timed, kCycles times.
Figures measure(CycleUnderTest& comp, const RTC::TimedDoubleSeq& q,
                const std::function<void()>& before)
{
  const RTC::ConnectorInfo info;
  std::vector<double> us;
  us.reserve(kCycles);
  long allocations = 0;
  for (int k = 0; k < kCycles; ++k)
  {
    before();
    const long allocated_before = g_allocations.load();
    const auto start = std::chrono::steady_clock::now();
    comp.dataTriggeredStep().run([&] {  // as the layer runs it: the outputs sent after the cycle
      comp._update_m_q_cur_in(info, q);
      return true;
    });
    const auto end = std::chrono::steady_clock::now();
    allocations += g_allocations.load() - allocated_before;
    us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  return figuresOf(us, allocations);
}

// Planning of an 8 s move of 6 joints at 1 kHz, repeated.
Figures planningTime()
{
  Interpolation interp;
  Interpolation::Vector start(6, 0.1), goal(6, 0.7), zero(6, 0.0);
  std::vector<double> us;
  const long allocated_before = g_allocations.load();
  for (int k = 0; k < 50; ++k)
  {
    const auto begin = std::chrono::steady_clock::now();
    interp.calc(start, zero, zero, goal, zero, zero, 0.001, 8.0 + 0.001 * (k % 2));
    const auto end = std::chrono::steady_clock::now();
    us.push_back(std::chrono::duration<double, std::micro>(end - begin).count());
  }
  return figuresOf(us, g_allocations.load() - allocated_before);
}

void report(const char* name, const Figures& f, double target_us)
{
  std::printf("%-44s median %8.2f us   p99 %8.2f us   allocations %5.2f", name, f.median_us,
              f.p99_us, f.allocations_per_cycle);
  if (target_us > 0)
    std::printf("   (target median < %.0f us)", target_us);
  std::printf("\n");
}
}  // namespace

int main()
{
  ostra::test::ModelLoaderProcess loader;
  ostra::test::RunFolder run;
  const std::string work = run.workDir("bench", true);
  if (chdir(work.c_str()) != 0)
    return 1;
  CycleUnderTest* comp = ostra::test::PeerHost::instance().create<CycleUnderTest>("RelativePositionControl");
  if (!comp->marker().ready())
  {
    std::fprintf(stderr, "model not loaded\n");
    return 1;
  }
  comp->onActivated(0);

  const RTC::TimedDoubleSeq q = ostra::test::sequence(std::vector<double>(kBent, kBent + 6));
  const RTC::ConnectorInfo info;
  const auto nothing = [] {};
  RelativePositionControlServiceSVC_impl& service = comp->service();

  report("mode 0 (stopped)", measure(*comp, q, nothing), 0);

  doubleseq joints;
  joints.length(6);
  for (CORBA::ULong i = 0; i < 6; ++i)
    joints[i] = 10.0 * i;
  service.setJoints(joints, 8.0);
  service.moveJoints_start();
  const auto t0 = std::chrono::steady_clock::now();
  comp->_update_m_q_cur_in(info, q);  // plans the 8 s move
  const auto t1 = std::chrono::steady_clock::now();
  report("mode 1 (joint move, sample per cycle)", measure(*comp, q, nothing), 0);
  std::printf("%-44s %8.2f us (once per move)\n", "mode 1 planning cycle (8000 samples)",
              std::chrono::duration<double, std::micro>(t1 - t0).count());
  report("Interpolation::calc alone, T = 8 s", planningTime(), 0);

  service.stop();
  comp->_update_m_q_cur_in(info, q);
  doubleseq pose;
  pose.length(12);
  for (CORBA::ULong i = 0; i < 12; ++i)
    pose[i] = service.m_ref_pose(i);
  service.setReferencePose(pose);
  service.RelativePositionControl_start();

  Marker scratch;
  Marker::Vector offset_values(12);
  for (int i = 0; i < 12; ++i)
    offset_values(i) = service.m_ref_pose(i);
  scratch.set_offset(offset_values);
  hrp::BodyPtr body;
  ModelLoad(body, arm_test::modelPath());
  const hrp::Sensor& cam = *body->sensor(hrp::Sensor::VISION, 0);

  const RTC::TimedDoubleSeq typical =
      markerAt(scratch, cam, scratch.offset(), hrp::Vector3(0.006, 0.008, 0.0),
               hrp::rodrigues(hrp::Vector3(0.0, 0.6, 0.8), 5.0 * M_PI / 180.0));
  const auto new_typical_marker = [&] { comp->_update_m_marker_in(info, typical); };
  new_typical_marker();
  comp->_update_m_q_cur_in(info, q);  // first step: identity offset
  report("mode 2 with servo step (10 mm, 5 deg)", measure(*comp, q, new_typical_marker), 50);
  report("mode 2 without a new marker", measure(*comp, q, nothing), 0);

  const RTC::TimedDoubleSeq unreachable =
      markerAt(scratch, cam, scratch.offset(), hrp::Vector3(5.0, 0.0, 0.0), hrp::Matrix33::Identity());
  const auto new_unreachable_marker = [&] { comp->_update_m_marker_in(info, unreachable); };
  report("worst case (50 steps, no convergence)", measure(*comp, q, new_unreachable_marker), 250);

  comp->onDeactivated(0);
  return 0;
}
