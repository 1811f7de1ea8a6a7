/*
 * Builds one shared pair of controller and peer on the first call of instance(), inside a prepared
 * run folder, and keeps it for the life of the process. Samples, port wiring and logs therefore
 * carry over between tests, which drainInputs() and log() help to handle. capture() wraps a call
 * to collect its console text.
 */
#include "ControllerHarness.h"

#include <LogFile.h>

#include <testing/PeerHost.h>

#include <unistd.h>

#include <iostream>
#include <sstream>
#include <stdexcept>

namespace ostra::test
{
void ControllerUnderTest::drainInputs()
{
  while (m_q_cur_inIn.isNew())
    m_q_cur_inIn.read();
  while (m_dq_ref_inIn.isNew())
    m_dq_ref_inIn.read();
  while (m_q_ref_inIn.isNew())
    m_q_ref_inIn.read();
  while (m_image_inIn.isNew())
  {
    m_image_passed = false;
    m_image_inIn.read();
  }
}

ControllerHarness& ControllerHarness::instance()
{
  static ControllerHarness harness;
  return harness;
}

ControllerHarness::ControllerHarness()
{
  // The controller finds its model and its log folder from the working directory.
  if (chdir(m_run.workDir("tellick", true).c_str()) != 0)
    throw std::runtime_error("cannot enter the run folder");
  // Creation must follow chdir, since the controller looks up its files relative to it.
  PeerHost& host = PeerHost::instance();
  m_controller = host.create<ControllerUnderTest>("Ostra_Controller");
  m_peer = host.create<RobotPeer>("RobotPeer");
  m_controller_ref = m_controller->getObjRef();
}

std::string ControllerHarness::log(const std::string& name) const
{
  // Pending log lines are written out first, so an active controller's log can be read too.
  ostra::writePendingLogs();
  return readFile("./log/" + name);
}

void capture(Printed& printed, const std::function<void()>& call)
{
  std::ostringstream out, err;
  std::streambuf* const cout_buf = std::cout.rdbuf(out.rdbuf());
  std::streambuf* const cerr_buf = std::cerr.rdbuf(err.rdbuf());
  struct Restore
  {
    Printed& printed;
    std::ostringstream& out;
    std::ostringstream& err;
    std::streambuf* cout_buf;
    std::streambuf* cerr_buf;
    // Runs on return and on exception alike, before the two string streams declared above it are
    // destroyed.
    ~Restore()
    {
      std::cout.rdbuf(cout_buf);
      std::cerr.rdbuf(cerr_buf);
      printed.out = out.str();
      printed.err = err.str();
    }
  } restore{printed, out, err, cout_buf, cerr_buf};
  call();
}
}  // namespace ostra::test
