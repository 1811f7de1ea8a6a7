/*
 * Runs the model loader as a child process, its constructor returning only after the ready line
 * was printed.
 */
#include <testing/ModelLoaderProcess.h>

#include <testing/Binaries.h>
#include <testing/PeerHost.h>

#include <stdexcept>

namespace ostra::test
{
ModelLoaderProcess::ModelLoaderProcess(const NamingService& naming, double timeout_s)
    : m_process({modelLoaderBinary(), "-o", "corba.nameservers:" + naming.address()})
{
  // The throw destroys m_process, which ends a loader still running.
  if (!m_process.waitForOutput("ModelLoader ready", timeout_s))
    throw std::runtime_error("model loader did not start: " + m_process.describe());
}

ModelLoaderProcess::ModelLoaderProcess() : ModelLoaderProcess(PeerHost::instance().naming()) {}
}  // namespace ostra::test
