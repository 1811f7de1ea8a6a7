// Component host for the manager's tests. Its environment picks the case:
//   PROBE_COUNT=n      creates n instances of "Probe" (default 1)
//   PROBE_FAIL_INIT=1  onInitialize fails
//   PROBE_BLOCK_S=s    the instances are activated and their first onExecute
//                      prints "execute blocked", blocks s seconds, then prints
//                      "execute ended"; the destructor prints "destroyed <instance>"
// It prints the factory profile ("profile key=value"), each instance with its
// names ("instance Probe0 name..."), then "ready"; onFinalize prints "finalized <instance>".
#include <ComponentHost.h>

#include <rtm/DataFlowComponentBase.h>
#include <rtm/Manager.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

namespace
{
class Probe : public RTC::DataFlowComponentBase
{
 public:
  explicit Probe(RTC::Manager* manager) : RTC::DataFlowComponentBase(manager) {}

  RTC::ReturnCode_t onInitialize() override
  {
    return std::getenv("PROBE_FAIL_INIT") != nullptr ? RTC::RTC_ERROR : RTC::RTC_OK;
  }

  RTC::ReturnCode_t onFinalize() override
  {
    std::cout << "finalized " << getInstanceName() << std::endl;
    return RTC::RTC_OK;
  }

  RTC::ReturnCode_t onExecute(RTC::UniqueId) override
  {
    if (m_block_s <= 0.0 || m_blocked)
      return RTC::RTC_OK;
    m_blocked = true;
    std::cout << "execute blocked" << std::endl;
    std::this_thread::sleep_for(std::chrono::duration<double>(m_block_s));
    std::cout << "execute ended " << getInstanceName() << std::endl;
    return RTC::RTC_OK;
  }

  ~Probe() override
  {
    if (m_block_s > 0.0)
      std::cout << "destroyed " << getInstanceName() << std::endl;
  }

 private:
  const double m_block_s = std::getenv("PROBE_BLOCK_S") != nullptr ? std::atof(std::getenv("PROBE_BLOCK_S")) : 0.0;
  bool m_blocked = false;
};

const char* const probe_spec[] = OSTRA_COMPONENT_PROFILE("Probe", "test");

void ProbeModuleInit(RTC::Manager* manager);
}  // namespace

extern "C" void ProbeInit(RTC::Manager* manager)
{
  coil::Properties profile(probe_spec);
  manager->registerFactory(profile, RTC::Create<Probe>, RTC::Delete<Probe>);
}

namespace
{
void ProbeModuleInit(RTC::Manager* manager)
{
  ProbeInit(manager);
  for (const coil::Properties& profile : manager->getFactoryProfiles())
    for (const std::string& key : profile.propertyNames())
      std::cout << "profile " << key << "=" << profile.getProperty(key) << "\n";
  const char* count = std::getenv("PROBE_COUNT");
  for (int i = 0; i < (count != nullptr ? std::atoi(count) : 1); ++i)
    ostra::createComponentOrAbort(manager, "Probe");
  for (RTC::RTObject_impl* comp : manager->getComponents())
  {
    if (std::getenv("PROBE_BLOCK_S") != nullptr)
    {
      RTC::ExecutionContextList_var contexts = comp->get_owned_contexts();
      RTC::RTObject_var self = comp->getObjRef();
      contexts[0]->activate_component(self);
    }
    std::cout << "instance " << comp->getInstanceName();
    for (const std::string& name : manager->getNames(comp)) std::cout << " " << name;
    std::cout << "\n";
  }
  std::cout << "ready" << std::endl;
}
}  // namespace

int main(int argc, char** argv) { return ostra::runComponentHost(argc, argv, ProbeModuleInit); }
