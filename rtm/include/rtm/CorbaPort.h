// A service port: provided interfaces (servants the component owns) and
// required interfaces (consumers) exchanged through the connector profile.
// A provider publishes its IOR under "<instance>.port.<port>.provided.<type>.<name>"
// and "port.<type>.<name>"; a consumer takes the provider named by
// "<instance>.port.<port>.required.<type>.<name>", else "port.<type>.<name>".
// "port.connection.strictness" = best_effort (default: unmatched consumers stay
// nil) or strict (an unmatched consumer fails the connection).
#pragma once

#include <rtm/CorbaConsumer.h>
#include <rtm/PortBase.h>

#include <map>
#include <string>
#include <vector>

namespace RTC
{
class CorbaPort : public PortBase
{
 public:
  explicit CorbaPort(const char* name);
  ~CorbaPort() override;

  // `provider` is activated in the component's POA when the port is added; it
  // must outlive the component's exit(). False when the name pair is taken.
  bool registerProvider(const char* instance_name, const char* type_name,
                        PortableServer::ServantBase& provider);
  // `consumer` must outlive the port.
  bool registerConsumer(const char* instance_name, const char* type_name,
                        CorbaConsumerBase& consumer);

 protected:
  ReturnCode_t publishInterfaces(ConnectorProfile& profile) override;
  ReturnCode_t subscribeInterfaces(const ConnectorProfile& profile) override;
  void unsubscribeInterfaces(const ConnectorProfile& profile) override;
  bool isCompatible(const PortProfile& peer, std::string& reason) const override;
  void activateInterfaces() override;
  void deactivateInterfaces() override;

 private:
  struct Provider
  {
    std::string instance_name, type_name;
    PortableServer::ServantBase* servant;
    PortableServer::ObjectId_var id;
    std::string ior;
  };
  struct Consumer
  {
    std::string instance_name, type_name;
    CorbaConsumerBase* consumer;
    std::string connector_id;  // the connector that set it, "" when unset
  };
  void activateProvider(Provider& p);

  std::mutex m_ifMutex;
  std::vector<Provider> m_providers;
  std::vector<Consumer> m_consumers;
};
}  // namespace RTC
