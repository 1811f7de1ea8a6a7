// Cost of one Ostra_Controller step (the 307200-element image copy and the
// five port writes included) against its floor, a plain memcpy of the same
// 1.2 MB timed in the same loop. The controller runs in this process with a
// RobotPeer feeding its in-ports before every step (outside the timing):
//   - no image consumer: no out-port connected;
//   - the same with a new image_in sample before every step (pass-through read);
//   - image consumer: image_out wired to a second Tellick process, by a flush
//     connection (delivered inside the write) and by a "new" one (a publisher
//     thread delivers the latest sample).
// Beside each step the same loop times the floor, a write of an unconnected
// image out-port and five log lines. Prints median and p99 in microseconds.
#include "ControllerHarness.h"
#include "LogFile.h"

#include <rtctl/RtcClient.h>
#include <testing/Binaries.h>
#include <testing/ChildProcess.h>
#include <testing/Components.h>
#include <testing/PeerHost.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

namespace
{
using namespace ostra::test;
using Clock = std::chrono::steady_clock;

constexpr int kWarmup = 200;
constexpr int kSteps = 3000;
constexpr size_t kImageLength = 307200;

struct Percentiles
{
  double median_us;
  double p99_us;
};

Percentiles percentiles(std::vector<double> samples_us)
{
  std::sort(samples_us.begin(), samples_us.end());
  return {samples_us[samples_us.size() / 2], samples_us[samples_us.size() * 99 / 100]};
}

double microseconds(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Result
{
  Percentiles floor;
  Percentiles step;
  Percentiles image_write;  // the RT layer's write of the image to no connector
  Percentiles log_lines;    // five log lines as the step writes them
};

// Times kSteps normal steps, each beside one memcpy of the image size, one
// write of an unconnected image out-port and five log lines to a file.
Result measure(ControllerUnderTest& controller, RobotPeer& peer, bool new_image_each_step)
{
  const hrp::Body& robot = controller.robot();
  std::vector<double> q(9), v(9);
  for (int i = 0; i < 9; ++i)
  {
    q[i] = 0.5 * (robot.joint(i)->llimit + robot.joint(i)->ulimit);
    v[i] = 0.25 * robot.joint(i)->uvlimit;
  }
  RTC::TimedLongSeq image;
  image.tm.sec = image.tm.nsec = 0;
  image.data.length(kImageLength);
  for (CORBA::ULong i = 0; i < image.data.length(); ++i)
    image.data[i] = static_cast<CORBA::Long>(i);
  std::vector<CORBA::Long> source(image.data.get_buffer(), image.data.get_buffer() + kImageLength);
  std::vector<CORBA::Long> target(kImageLength);
  RTC::TimedLongSeq unconnected_image = image;
  RTC::OutPort<RTC::TimedLongSeq> unconnected("unconnected_image", unconnected_image);
  std::ofstream log_file[5];
  for (std::ofstream& log : log_file)
    ostra::openLog(log, "./log/bench_lines.dat");

  peer.sendMeasuredAngles(q);
  peer.sendImage(image);
  controller.onActivated(0);
  std::vector<double> floor_us, step_us, image_write_us, log_lines_us;
  for (std::vector<double>* samples : {&floor_us, &step_us, &image_write_us, &log_lines_us})
    samples->reserve(kSteps);
  long checksum = 0;
  for (int k = 0; k < kWarmup + kSteps; ++k)
  {
    peer.sendMeasuredAngles(q);
    peer.sendVelocityCommand(v);
    if (new_image_each_step)
      peer.sendImage(image);
    const Clock::time_point t0 = Clock::now();
    std::memcpy(target.data(), source.data(), kImageLength * sizeof(CORBA::Long));
    const Clock::time_point t1 = Clock::now();
    controller.onExecute(0);
    const Clock::time_point t2 = Clock::now();
    unconnected.write();
    const Clock::time_point t3 = Clock::now();
    for (std::ofstream& log : log_file)
      ostra::writeLogLine(log, k, q, q.size());
    const Clock::time_point t4 = Clock::now();
    checksum += target[static_cast<size_t>(k) % kImageLength];
    if (k >= kWarmup)
    {
      floor_us.push_back(microseconds(t1 - t0));
      step_us.push_back(microseconds(t2 - t1));
      image_write_us.push_back(microseconds(t3 - t2));
      log_lines_us.push_back(microseconds(t4 - t3));
    }
  }
  controller.onDeactivated(0);
  if (checksum == 42)  // keeps the copies observable
    std::puts("");
  return {percentiles(floor_us), percentiles(step_us), percentiles(image_write_us), percentiles(log_lines_us)};
}

void print(const char* name, const Result& r)
{
  std::printf("%-46s %9.1f %9.1f %9.1f %9.1f %8.2f\n", name, r.floor.median_us, r.floor.p99_us, r.step.median_us,
              r.step.p99_us, r.step.median_us / r.floor.median_us);
}
}  // namespace

int main()
{
  ControllerHarness& harness = ControllerHarness::instance();
  ControllerUnderTest& controller = harness.controller();
  RobotPeer& peer = harness.peer();
  peer.connectControllerInputs(harness.controllerRef());

  std::printf("one step of Ostra_Controller, %d steps per line, microseconds\n", kSteps);
  std::printf("%-46s %9s %9s %9s %9s %8s\n", "", "memcpy", "memcpy", "step", "step", "step/");
  std::printf("%-46s %9s %9s %9s %9s %8s\n", "", "median", "p99", "median", "p99", "memcpy");
  const Result alone = measure(controller, peer, false);
  print("no image consumer", alone);
  std::printf("  same loop, median / p99: unconnected image write %.1f / %.1f, five log lines %.1f / %.1f\n",
              alone.image_write.median_us, alone.image_write.p99_us, alone.log_lines.median_us,
              alone.log_lines.p99_us);
  print("no image consumer, new image_in every step", measure(controller, peer, true));

  RunFolder run;
  ChildProcess consumer({tellickBinary(), "-f", "/dev/null", "-o",
                         "corba.nameservers:" + PeerHost::instance().naming().address(), "-o",
                         "naming.formats:image_consumer.rtc"},
                        ChildOptions{run.workDir("image_consumer"), {}, false});
  if (!consumer.waitForOutput("---------- on Initialize ----------", 30.0))
  {
    std::fprintf(stderr, "image consumer did not start: %s\n", consumer.describe().c_str());
    return 1;
  }
  rtctl::RtcClient client(PeerHost::instance().orb(), PeerHost::instance().naming().address());
  RTC::RTObject_var consumer_ref = waitForComponent(client, "image_consumer.rtc");
  if (CORBA::is_nil(consumer_ref))
  {
    std::fprintf(stderr, "image consumer not found in the naming service\n");
    return 1;
  }
  RTC::PortService_var image_out = rtctl::RtcClient::port(harness.controllerRef(), "image_out");
  RTC::PortService_var image_in = rtctl::RtcClient::port(consumer_ref.in(), "image_in");
  rtctl::RtcClient::connect(image_out.in(), image_in.in());
  const Result consumed = measure(controller, peer, false);
  print("image consumer in another process (flush)", consumed);

  rtctl::RtcClient::disconnect(image_out.in(), image_in.in());
  coil::Properties asynchronous;
  asynchronous.setProperty("dataport.subscription_type", "new");
  rtctl::RtcClient::connect(image_out.in(), image_in.in(), asynchronous);
  print("image consumer in another process (new)", measure(controller, peer, false));

  const double extra_us = consumed.step.median_us - alone.step.median_us;
  std::printf("flush image consumer: +%.1f us per step (median), %.1f %% of a 1 ms cycle; step p99 %.1f us\n", extra_us,
              extra_us / 10.0, consumed.step.p99_us);
  std::printf("target, no image consumer within 1.5 x memcpy: %.2f x (%s)\n",
              alone.step.median_us / alone.floor.median_us,
              alone.step.median_us <= 1.5 * alone.floor.median_us ? "met" : "missed");
  return 0;
}
