// The servant of a component's SDO Configuration interface: the
// configuration sets of its ConfigAdmin as tools see them (every value a
// string in an any), plus the device profile and organizations a tool may set.
#pragma once

#include <rtm/ConfigAdmin.h>
#include <rtm/RTC.h>

#include <mutex>
#include <vector>

namespace RTC
{
namespace detail
{
class SdoConfiguration : public virtual POA_SDOPackage::Configuration,
                         public virtual PortableServer::RefCountServantBase
{
 public:
  explicit SdoConfiguration(ConfigAdmin& admin) : m_admin(admin) {}

  // The device profile set by a tool; false when none was set.
  bool deviceProfile(SDOPackage::DeviceProfile& profile) const;
  SDOPackage::OrganizationList* organizations() const;

  CORBA::Boolean set_device_profile(const SDOPackage::DeviceProfile& dProfile) override;
  CORBA::Boolean add_service_profile(const SDOPackage::ServiceProfile& sProfile) override;
  CORBA::Boolean add_organization(SDOPackage::Organization_ptr organization_object) override;
  CORBA::Boolean remove_service_profile(const char* id) override;
  CORBA::Boolean remove_organization(const char* organization_id) override;
  SDOPackage::ParameterList* get_configuration_parameters() override;
  SDOPackage::NVList* get_configuration_parameter_values() override;
  CORBA::Any* get_configuration_parameter_value(const char* name) override;
  CORBA::Boolean set_configuration_parameter(const char* name, const CORBA::Any& value) override;
  SDOPackage::ConfigurationSetList* get_configuration_sets() override;
  SDOPackage::ConfigurationSet* get_configuration_set(const char* config_id) override;
  CORBA::Boolean set_configuration_set_values(const SDOPackage::ConfigurationSet& configuration_set) override;
  SDOPackage::ConfigurationSet* get_active_configuration_set() override;
  CORBA::Boolean add_configuration_set(const SDOPackage::ConfigurationSet& configuration_set) override;
  CORBA::Boolean remove_configuration_set(const char* config_id) override;
  CORBA::Boolean activate_configuration_set(const char* config_id) override;

 private:
  ConfigAdmin& m_admin;
  mutable std::mutex m_mutex;  // the two below
  bool m_hasDeviceProfile = false;
  SDOPackage::DeviceProfile m_deviceProfile;
  std::vector<SDOPackage::Organization_var> m_organizations;
};
}  // namespace detail
}  // namespace RTC
