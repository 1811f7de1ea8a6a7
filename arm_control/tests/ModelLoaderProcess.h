// The robot model loader for the arm controller's tests and benchmarks: one
// loader process registered at the test process's own naming service (the
// one the PeerHost manager uses, so ModelLoad in this process finds it).
#pragma once

#include <testing/Binaries.h>
#include <testing/ChildProcess.h>
#include <testing/PeerHost.h>

#include <omniORB4/CORBA.h>
#include <omniORB4/Naming.hh>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace arm_test
{
inline std::string modelPath()
{
  return std::string(OSTRA_SOURCE_DIR) + "/model/Ostra/Ostra3_WithArm_withCamera.wrl";
}

class ModelLoaderProcess
{
public:
  // Starts the loader and waits (at most 20 s) until "ModelLoader" is bound.
  ModelLoaderProcess()
  {
    ostra::test::PeerHost& host = ostra::test::PeerHost::instance();
    const std::string naming = host.naming().corbaloc();
    m_process.reset(new ostra::test::ChildProcess(
        {ostra::test::modelLoaderBinary(), "-o", "corba.nameservers:" + host.naming().address()}));

    CORBA::Object_var object = host.orb()->string_to_object(naming.c_str());
    CosNaming::NamingContext_var root = CosNaming::NamingContext::_narrow(object);
    CosNaming::Name name;
    name.length(1);
    name[0].id = CORBA::string_dup("ModelLoader");
    name[0].kind = CORBA::string_dup("");
    for (int attempt = 0; attempt < 400; ++attempt)
    {
      try
      {
        CORBA::Object_var loader = root->resolve(name);
        if (!CORBA::is_nil(loader))
          return;
      }
      catch (const CORBA::Exception&)
      {
      }
      if (!m_process->running())
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("model loader did not register: " + m_process->describe());
  }

private:
  std::unique_ptr<ostra::test::ChildProcess> m_process;
};

// One loader for the whole test executable.
class LoaderEnvironment : public ::testing::Environment
{
public:
  void SetUp() override { m_loader.reset(new ModelLoaderProcess()); }
  void TearDown() override { m_loader.reset(); }

private:
  std::unique_ptr<ModelLoaderProcess> m_loader;
};
}  // namespace arm_test
