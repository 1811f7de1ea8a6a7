// The servant of one RT component (most-derived type
// IDL:openrtm.aist.go.jp/OpenRTM/DataFlowComponent:1.0): its profile, its
// ports, the execution contexts it owns or takes part in, and the exception-safe
// dispatch of the lifecycle callbacks that component classes override.
//
// What the manager does with a component, in order:
//   comp = new T(manager);              // ORB, POA and configuration come from the manager
//   comp->setInstanceName("T0");
//   comp->setProperties(profile);       // the factory profile (type_name, vendor, ...)
//   comp->setExitHandler(handler);      // optional: told when a peer calls exit()
//   if (comp->initialize() != RTC::RTC_OK) { comp->exit(); delete comp; }  // onInitialize failed
//   RTC::RTObject_var ref = comp->getObjRef();  // bound in the naming service
//   ...
//   comp->exit();  // at shutdown: deactivates, stops the owned context, onFinalize,
//   delete comp;   // disconnects and deactivates every servant; safe to call twice
#pragma once

#include <rtm/ConfigAdmin.h>
#include <rtm/DataTriggeredStep.h>
#include <rtm/RTC.h>

#include <coil/Properties.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace RTC
{
class PortBase;
class InPortBase;
class OutPortBase;
class PeriodicExecutionContext;
namespace detail
{
class SdoConfiguration;
}

class RTObject_impl : public virtual POA_OpenRTM::DataFlowComponent,
                      public virtual PortableServer::RefCountServantBase
{
 public:
  // ORB, POA and the exec_cxt.* configuration are taken from `manager`.
  explicit RTObject_impl(Manager* manager);
  // Without a manager (tests, tools): the given ORB and POA; exec_cxt.* keys are
  // read from the properties given with setProperties().
  RTObject_impl(CORBA::ORB_ptr orb, PortableServer::POA_ptr poa);
  // The owner must have called exit() (or finalize()) before deleting the
  // component: until then the execution context thread calls into the derived
  // class. The destructor only stops what exit() would have stopped.
  virtual ~RTObject_impl();

  // ---- called by the manager -------------------------------------------------
  void setInstanceName(const char* name);
  // Merged over the current properties (instance_name is kept).
  void setProperties(const coil::Properties& profile);
  // Called once, on the thread that ran exit(), after the component has been
  // finalized; it must not delete the component synchronously.
  void setExitHandler(std::function<void(RTObject_impl*)> handler);
  // The component's own object reference (duplicated: the caller releases it).
  RTObject_ptr getObjRef() const;
  // True when exit() had to leave one of the component's callbacks running on
  // its execution context's thread (it did not return within 1 s): the
  // component must then not be deleted, as that thread still calls into it.
  bool callbackLeftRunning() const { return m_callbackLeftRunning.load(); }

  // ---- component-side API ---------------------------------------------------
  // Lifecycle callbacks; each defaults to doing nothing and returning RTC_OK.
  // Returning RTC_ERROR or throwing (CORBA or std exceptions or anything else)
  // from onActivated/onExecute/onStateUpdate moves the component to Error.
  virtual ReturnCode_t onInitialize();
  virtual ReturnCode_t onFinalize();
  virtual ReturnCode_t onStartup(UniqueId exec_handle);
  virtual ReturnCode_t onShutdown(UniqueId exec_handle);
  virtual ReturnCode_t onActivated(UniqueId exec_handle);
  virtual ReturnCode_t onDeactivated(UniqueId exec_handle);
  virtual ReturnCode_t onAborting(UniqueId exec_handle);
  virtual ReturnCode_t onError(UniqueId exec_handle);
  virtual ReturnCode_t onReset(UniqueId exec_handle);
  virtual ReturnCode_t onExecute(UniqueId exec_handle);
  virtual ReturnCode_t onStateUpdate(UniqueId exec_handle);
  virtual ReturnCode_t onRateChanged(UniqueId exec_handle);

  // Registers a port under "<instance>.<name>" and activates its servant. The
  // port must outlive the component's exit(). False when a port of that name
  // exists already.
  bool addInPort(const char* name, InPortBase& inport);
  bool addOutPort(const char* name, OutPortBase& outport);
  // Service ports (RTC::CorbaPort): the port's own name is prefixed likewise.
  bool addPort(PortBase& port);

  // Binds a configuration parameter to a member (see rtm/ConfigAdmin.h); call
  // it in onInitialize. New values reach the member at the start of a cycle.
  template <class T>
  bool bindParameter(const char* name, T& var, const char* default_value, std::function<void()> on_change = {})
  {
    return m_configsets.bindParameter(name, var, default_value, std::move(on_change));
  }
  // The configuration sets, as the SDO configuration interface serves them.
  ConfigAdmin& configuration() { return m_configsets; }
  // The component's data-triggered step (see rtm/DataTriggeredStep.h): once
  // it has a trigger, the lifecycle callbacks below run in it too.
  DataTriggeredStep& dataTriggeredStep() { return m_step; }

  const char* getInstanceName();
  const char* getTypeName();
  coil::Properties& getProperties();
  // A count the component profile shows as "counts.<name>" (rtctl show lists
  // them), read at each get_component_profile() on a request thread: the
  // component keeps `count` alive as long as itself and only adds to it.
  // Counts appear in the order they were added; call it in onInitialize.
  void addProfileCount(const char* name, const std::atomic<uint64_t>& count);
  // The execution context created by initialize() (handle 0), or null.
  PeriodicExecutionContext* getOwnedExecutionContext();

  // ---- LightweightRTObject / ComponentAction (CORBA) ------------------------
  ReturnCode_t initialize() override;
  ReturnCode_t finalize() override;
  ReturnCode_t exit() override;
  CORBA::Boolean is_alive(ExecutionContext_ptr exec_context) override;
  ExecutionContextHandle_t attach_context(ExecutionContext_ptr exec_context) override;
  ReturnCode_t detach_context(ExecutionContextHandle_t exec_handle) override;
  ExecutionContext_ptr get_context(ExecutionContextHandle_t exec_handle) override;
  ExecutionContextList* get_owned_contexts() override;
  ExecutionContextList* get_participating_contexts() override;
  ExecutionContextHandle_t get_context_handle(ExecutionContext_ptr cxt) override;

  // Each catches whatever the callback throws, reports it in one line on
  // standard error ("<instance>: onExecute raised CORBA::BAD_PARAM") and
  // returns RTC_ERROR; each runs in the data-triggered step once it is declared.
  ReturnCode_t on_initialize() override;
  ReturnCode_t on_finalize() override;
  ReturnCode_t on_startup(ExecutionContextHandle_t exec_handle) override;
  ReturnCode_t on_shutdown(ExecutionContextHandle_t exec_handle) override;
  ReturnCode_t on_activated(ExecutionContextHandle_t exec_handle) override;
  ReturnCode_t on_deactivated(ExecutionContextHandle_t exec_handle) override;
  ReturnCode_t on_aborting(ExecutionContextHandle_t exec_handle) override;
  ReturnCode_t on_error(ExecutionContextHandle_t exec_handle) override;
  ReturnCode_t on_reset(ExecutionContextHandle_t exec_handle) override;
  ReturnCode_t on_execute(ExecutionContextHandle_t exec_handle) override;
  ReturnCode_t on_state_update(ExecutionContextHandle_t exec_handle) override;
  ReturnCode_t on_rate_changed(ExecutionContextHandle_t exec_handle) override;

  // ---- RTObject --------------------------------------------------------------
  ComponentProfile* get_component_profile() override;
  PortServiceList* get_ports() override;

  // ---- SDO: identification, configuration; no services, no monitoring ------
  SDOPackage::OrganizationList* get_owned_organizations() override;
  char* get_sdo_id() override;    // the instance name
  char* get_sdo_type() override;  // the profile's description
  SDOPackage::DeviceProfile* get_device_profile() override;
  SDOPackage::ServiceProfileList* get_service_profiles() override;
  SDOPackage::ServiceProfile* get_service_profile(const char* id) override;
  SDOPackage::SDOService_ptr get_sdo_service(const char* id) override;
  SDOPackage::Configuration_ptr get_configuration() override;
  SDOPackage::Monitoring_ptr get_monitoring() override;
  SDOPackage::OrganizationList* get_organizations() override;
  SDOPackage::NVList* get_status_list() override;
  CORBA::Any* get_status(const char* nme) override;

 private:
  enum Callback
  {
    kInitialize, kFinalize, kStartup, kShutdown, kActivated, kDeactivated, kAborting,
    kError, kReset, kExecute, kStateUpdate, kRateChanged, kCallbackCount
  };
  template <class F>
  ReturnCode_t guarded(Callback which, F&& call);
  void reportFailure(Callback which, const std::string& what);
  bool registerPort(PortBase& port, const std::string& port_name);
  void shutdownServants();

  Manager* m_manager;
  CORBA::ORB_var m_orb;
  PortableServer::POA_var m_poa;
  coil::Properties m_config;  // manager configuration (copy), empty without a manager
  coil::Properties m_properties;
  RTObject_var m_objref;
  PortableServer::ObjectId_var m_objid;
  std::function<void(RTObject_impl*)> m_exitHandler;

  mutable std::mutex m_mutex;  // ports, contexts, flags below
  std::vector<PortBase*> m_ports;
  std::vector<std::pair<std::string, const std::atomic<uint64_t>*>> m_counts;
  PeriodicExecutionContext* m_ownedEC;  // servant, reference-counted
  ExecutionContext_var m_ownedRef;
  std::vector<ExecutionContext_var> m_participating;  // handle = 1000 + index
  bool m_initialized;
  bool m_finalized;
  std::atomic<bool> m_callbackLeftRunning{false};
  std::atomic<bool> m_reported[kCallbackCount];  // one stderr line until a call succeeds
  std::atomic<bool> m_serving{false};  // active: service providers answer
  ConfigAdmin m_configsets;
  DataTriggeredStep m_step;
  detail::SdoConfiguration* m_sdoConfig = nullptr;  // servant, made on first request (under m_mutex)
  SDOPackage::Configuration_var m_sdoConfigRef;
};

}  // namespace RTC
