// The step allocates nothing: every operator new on the test thread while
// onExecute runs is counted, across hold steps, normal steps with and without
// new samples on each input, limit reports and a recovery. The controller's
// in-ports are wired to a RobotPeer; its out-ports stay unconnected here (a
// connected out-port sizes its marshalling buffer at its first write), so the
// controller's own work and the port reads are on the count.
#include "ControllerHarness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <streambuf>
#include <new>

namespace
{
thread_local bool g_counting = false;
std::atomic<long> g_allocations{0};

void* countedAllocation(std::size_t size)
{
  if (g_counting)
    ++g_allocations;
  if (void* memory = std::malloc(size == 0 ? 1 : size))
    return memory;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return countedAllocation(size); }
void* operator new[](std::size_t size) { return countedAllocation(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

namespace ostra::test
{
namespace
{
// Allocations made by `call` on this thread.
template <class Call>
long allocationsOf(Call call)
{
  g_allocations = 0;
  g_counting = true;
  call();
  g_counting = false;
  return g_allocations.load();
}

// A stream buffer of fixed capacity, so that what the step prints costs no
// allocation; text beyond the capacity is dropped.
class FixedBuffer : public std::streambuf
{
 public:
  FixedBuffer() { clear(); }
  std::string text() const { return std::string(pbase(), pptr()); }
  void clear() { setp(m_text, m_text + sizeof(m_text)); }

 protected:
  int overflow(int c) override { return c; }

 private:
  char m_text[1 << 16];
};

TEST(ControllerAllocation, StepsAllocateNothing)
{
  ControllerHarness& harness = ControllerHarness::instance();
  ControllerUnderTest& controller = harness.controller();
  RobotPeer& peer = harness.peer();
  peer.connectControllerInputs(harness.controllerRef());

  const hrp::Body& robot = controller.robot();
  std::vector<double> q(9), v(9), beyond(9);
  for (int i = 0; i < 9; ++i)
  {
    q[i] = 0.5 * (robot.joint(i)->llimit + robot.joint(i)->ulimit);
    v[i] = 0.25 * robot.joint(i)->uvlimit;
    beyond[i] = 2.0 * robot.joint(i)->uvlimit;
  }
  RTC::TimedLongSeq image, short_image;
  image.data.length(307200);
  for (CORBA::ULong i = 0; i < image.data.length(); ++i)
    image.data[i] = static_cast<CORBA::Long>(i);
  short_image.data.length(1000);

  FixedBuffer out, err;
  std::streambuf* const cout_buf = std::cout.rdbuf(&out);
  std::streambuf* const cerr_buf = std::cerr.rdbuf(&err);
  peer.sendMeasuredAngles(q);
  controller.onActivated(0);

  // Every fourth step brings a velocity command beyond its limits (nine
  // reports), every third none ("No input data"), every tenth a new angle
  // reference and a new image, and step 205 an image too short to copy
  // (a recovery).
  long allocations = 0;
  for (int step = 0; step < 400; ++step)
  {
    peer.sendMeasuredAngles(q);
    if (step % 3 != 0)
      peer.sendVelocityCommand(step % 4 == 0 ? beyond : v);
    if (step % 10 == 0)
    {
      peer.sendAngleReference(q);
      peer.sendImage(image);
    }
    if (step == 205)
      peer.sendImage(short_image);
    allocations += allocationsOf([&] { controller.onExecute(0); });
  }
  controller.onDeactivated(0);
  std::cout.rdbuf(cout_buf);
  std::cerr.rdbuf(cerr_buf);

  EXPECT_NE(out.text().find("[Controller]joint uvlimit error: joint 8\n"), std::string::npos);
  EXPECT_NE(out.text().find("No input data\n"), std::string::npos);
  EXPECT_NE(err.text().find("an error occured\n"), std::string::npos);
  EXPECT_EQ(allocations, 0);
}
}  // namespace
}  // namespace ostra::test
