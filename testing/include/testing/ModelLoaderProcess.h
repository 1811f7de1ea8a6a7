// The robot model loader for tests and benchmarks: a ModelLoader child process
// bound as "ModelLoader" at a naming service, by default the PeerHost's (so
// model loading in the test process finds it). Stopped when the object goes.
#pragma once

#include <testing/ChildProcess.h>
#include <testing/NamingService.h>

#include <gtest/gtest.h>

#include <memory>

namespace ostra::test
{
class ModelLoaderProcess
{
 public:
  // Starts the loader against `naming` and returns once it reports
  // "ModelLoader ready"; throws std::runtime_error after timeout_s seconds or
  // when the loader ends first.
  explicit ModelLoaderProcess(const NamingService& naming, double timeout_s = 20.0);
  // The same at PeerHost::instance().naming().
  ModelLoaderProcess();

  ChildProcess& process() { return m_process; }

 private:
  ChildProcess m_process;
};

// One loader at the PeerHost's naming service for a whole test executable:
// ::testing::AddGlobalTestEnvironment(new ModelLoaderEnvironment).
class ModelLoaderEnvironment : public ::testing::Environment
{
 public:
  void SetUp() override { m_loader = std::make_unique<ModelLoaderProcess>(); }
  void TearDown() override { m_loader.reset(); }

 private:
  std::unique_ptr<ModelLoaderProcess> m_loader;
};
}  // namespace ostra::test
