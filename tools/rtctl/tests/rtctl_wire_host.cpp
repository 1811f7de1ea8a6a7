// Component host for the operator tool's tests: one "Wire" component with a
// TimedDoubleSeq in-port "in" and out-port "out", a TimedLongSeq in-port
// "image_in" and a GripService consumer port. While active it writes its cycle
// count on "out" and prints "received <value>" for the first sample on "in".
#include <ComponentHost.h>

#include <GripService.hh>

#include <rtm/CorbaConsumer.h>
#include <rtm/CorbaPort.h>
#include <rtm/DataFlowComponentBase.h>
#include <rtm/DataInPort.h>
#include <rtm/DataOutPort.h>
#include <rtm/Manager.h>

#include <iostream>

namespace
{
class Wire : public RTC::DataFlowComponentBase
{
 public:
  explicit Wire(RTC::Manager* manager)
    : RTC::DataFlowComponentBase(manager),
      m_inIn("in", m_in),
      m_image_inIn("image_in", m_image_in),
      m_outOut("out", m_out),
      m_GripServicePort("GripService")
  {
  }

  RTC::ReturnCode_t onInitialize() override
  {
    addInPort("in", m_inIn);
    addInPort("image_in", m_image_inIn);
    addOutPort("out", m_outOut);
    m_GripServicePort.registerConsumer("GripService", "GripService", m_GripService);
    addPort(m_GripServicePort);
    return RTC::RTC_OK;
  }

  RTC::ReturnCode_t onExecute(RTC::UniqueId) override
  {
    m_out.data.length(1);
    m_out.data[0] = ++m_cycles;
    m_outOut.write();
    if (!m_reported && m_inIn.isNew() && m_inIn.read())
    {
      m_reported = true;
      std::cout << "received " << m_in.data[0] << std::endl;
    }
    return RTC::RTC_OK;
  }

 private:
  RTC::TimedDoubleSeq m_in;
  RTC::InPort<RTC::TimedDoubleSeq> m_inIn;
  RTC::TimedLongSeq m_image_in;
  RTC::InPort<RTC::TimedLongSeq> m_image_inIn;
  RTC::TimedDoubleSeq m_out;
  RTC::OutPort<RTC::TimedDoubleSeq> m_outOut;
  RTC::CorbaPort m_GripServicePort;
  RTC::CorbaConsumer<GripService> m_GripService;
  double m_cycles = 0;
  bool m_reported = false;
};

const char* const wire_spec[] = OSTRA_COMPONENT_PROFILE("Wire", "test");

void WireModuleInit(RTC::Manager* manager)
{
  coil::Properties profile(wire_spec);
  manager->registerFactory(profile, RTC::Create<Wire>, RTC::Delete<Wire>);
  ostra::createComponentOrAbort(manager, "Wire");
  std::cout << "ready" << std::endl;
}
}  // namespace

int main(int argc, char** argv) { return ostra::runComponentHost(argc, argv, WireModuleInit); }
