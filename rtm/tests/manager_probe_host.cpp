// Component host for the manager's tests. Its environment picks the case:
//   PROBE_COUNT=n      creates n instances of "Probe" (default 1)
//   PROBE_FAIL_INIT=1  onInitialize fails
// It prints the factory profile ("profile key=value"), each instance with its
// names ("instance Probe0 name..."), then "ready"; onFinalize prints "finalized <instance>".
#include <ComponentHost.h>

#include <rtm/DataFlowComponentBase.h>
#include <rtm/Manager.h>

#include <cstdlib>
#include <iostream>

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
    std::cout << "instance " << comp->getInstanceName();
    for (const std::string& name : manager->getNames(comp)) std::cout << " " << name;
    std::cout << "\n";
  }
  std::cout << "ready" << std::endl;
}
}  // namespace

int main(int argc, char** argv) { return ostra::runComponentHost(argc, argv, ProbeModuleInit); }
