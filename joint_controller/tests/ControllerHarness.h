// Ostra_Controller inside the test process, for tests and benchmarks of its
// step: the model loader registered at the PeerHost's naming service, a run
// tree whose work dir (with log/) becomes the process's working directory, the
// controller and a RobotPeer, both created by the PeerHost manager. The
// controller's callbacks are called directly on the test thread; its execution
// context never runs them because the component stays inactive there.
#pragma once

#include "Ostra_Controller.h"
#include "RobotPeer.h"

#include <testing/ModelLoaderProcess.h>
#include <testing/RunFolder.h>
#include <testing/Samples.h>
#include <testing/Text.h>

#include <functional>
#include <string>
#include <vector>

namespace ostra::test
{
// The controller with the test's view of its members.
class ControllerUnderTest : public Ostra_Controller
{
 public:
  using Ostra_Controller::Ostra_Controller;
  const hrp::Body& robot() const { return *m_robot; }
  // Consumes every unread sample on the four in-ports.
  void drainInputs();
};

class ControllerHarness
{
 public:
  // One per test process (the working directory is process-wide).
  static ControllerHarness& instance();

  ControllerUnderTest& controller() { return *m_controller; }
  RobotPeer& peer() { return *m_peer; }
  RTC::RTObject_ptr controllerRef() const { return m_controller_ref.in(); }
  // "./log/<name>" content, "" when absent.
  std::string log(const std::string& name) const;

 private:
  ControllerHarness();
  ModelLoaderProcess m_loader;
  RunFolder m_run;
  ControllerUnderTest* m_controller = nullptr;
  RobotPeer* m_peer = nullptr;
  RTC::RTObject_var m_controller_ref;
};

// What a call printed on standard output and standard error.
struct Printed
{
  std::string out;
  std::string err;
};
// Runs `call` with std::cout and std::cerr captured. An exception leaving
// `call` propagates after the streams are restored; `printed` then holds what
// was printed up to it.
void capture(Printed& printed, const std::function<void()>& call);
}  // namespace ostra::test
