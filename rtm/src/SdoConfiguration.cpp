/*
 * Serves configuration requests by translating between CORBA structures and the property sets held
 * by the ConfigAdmin it refers to. Reads copy a set out of the admin and convert it to wire form;
 * writes convert the incoming list to properties and hand it over. The device profile and
 * organizations live here instead, under a mutex that is not held during calls to the admin. Bad
 * ids and refused activations are mostly reported as SDO exceptions, and returned structures are
 * heap-allocated for the caller to own.
 */
#include "SdoConfiguration.h"

#include <rtm/NVUtil.h>

namespace RTC
{
namespace detail
{
namespace
{
// Builds an independent copy: assigning a const char* to a CORBA string member duplicates the
// text, so the result may outlive `set`.
SDOPackage::ConfigurationSet toWire(const ConfigAdmin::Set& set)
{
  SDOPackage::ConfigurationSet out;
  out.id = set.id.c_str();
  out.description = "";
  NVUtil::copyFromProperties(out.configuration_data, set.values);
  return out;
}

// The string entries of `nv`; other anys are dropped.
coil::Properties fromWire(const SDOPackage::NVList& nv)
{
  coil::Properties values;
  NVUtil::copyToProperties(values, nv);
  return values;
}

// Tests for null first, which lets callers pass an id straight from a request before making a
// std::string of it.
bool isEmpty(const char* id) { return id == nullptr || *id == '\0'; }
}  // namespace

bool SdoConfiguration::deviceProfile(SDOPackage::DeviceProfile& profile) const
{
  std::lock_guard<std::mutex> lock(m_mutex);
  // When no profile was set, the caller's `profile` is left untouched and only the false result
  // tells.
  if (m_hasDeviceProfile) profile = m_deviceProfile;
  return m_hasDeviceProfile;
}

SDOPackage::OrganizationList* SdoConfiguration::organizations() const
{
  std::lock_guard<std::mutex> lock(m_mutex);
  SDOPackage::OrganizationList* list = new SDOPackage::OrganizationList;
  list->length(static_cast<CORBA::ULong>(m_organizations.size()));
  for (CORBA::ULong i = 0; i < list->length(); ++i)
    (*list)[i] = SDOPackage::Organization::_duplicate(m_organizations[i]);
  return list;
}

CORBA::Boolean SdoConfiguration::set_device_profile(const SDOPackage::DeviceProfile& dProfile)
{
  std::lock_guard<std::mutex> lock(m_mutex);
  // Replaces any earlier profile as a whole. The flag changes under the same lock, so a reader
  // never sees it set with a half-copied profile.
  m_deviceProfile = dProfile;
  m_hasDeviceProfile = true;
  return true;
}

CORBA::Boolean SdoConfiguration::add_service_profile(const SDOPackage::ServiceProfile&)
{
  return false;  // no SDO services are served
}

CORBA::Boolean SdoConfiguration::add_organization(SDOPackage::Organization_ptr organization_object)
{
  std::lock_guard<std::mutex> lock(m_mutex);
  // The caller keeps ownership of an `in` reference, so the vector stores its own duplicate.
  // Nothing checks for repeats: adding the same organization twice yields two entries.
  m_organizations.push_back(SDOPackage::Organization::_duplicate(organization_object));
  return true;
}

CORBA::Boolean SdoConfiguration::remove_service_profile(const char*)
{
  return false;
}

CORBA::Boolean SdoConfiguration::remove_organization(const char* organization_id)
{
  throw SDOPackage::InternalError((std::string("no organization ") + (organization_id ? organization_id : "")).c_str());
}

SDOPackage::ParameterList* SdoConfiguration::get_configuration_parameters()
{
  // An empty list rather than null, since the CORBA C++ mapping does not allow a null pointer as
  // the result here.
  return new SDOPackage::ParameterList;
}

SDOPackage::NVList* SdoConfiguration::get_configuration_parameter_values()
{
  return new SDOPackage::NVList;
}

CORBA::Any* SdoConfiguration::get_configuration_parameter_value(const char* name)
{
  if (isEmpty(name)) throw SDOPackage::InvalidParameter("empty parameter name");
  // Any non-empty name gets an any holding no value; the name is not looked up.
  return new CORBA::Any;
}

CORBA::Boolean SdoConfiguration::set_configuration_parameter(const char*, const CORBA::Any&)
{
  return true;  // parameters are set through configuration sets
}

SDOPackage::ConfigurationSetList* SdoConfiguration::get_configuration_sets()
{
  // Works on a local copy of the sets, so the length and the elements converted below agree even
  // if the admin changes meanwhile.
  const std::vector<ConfigAdmin::Set> sets = m_admin.sets();
  SDOPackage::ConfigurationSetList* list = new SDOPackage::ConfigurationSetList;
  list->length(static_cast<CORBA::ULong>(sets.size()));
  for (CORBA::ULong i = 0; i < list->length(); ++i) (*list)[i] = toWire(sets[i]);
  return list;
}

SDOPackage::ConfigurationSet* SdoConfiguration::get_configuration_set(const char* config_id)
{
  ConfigAdmin::Set set;
  // The empty check short-circuits, so findSet is never given a null id; the message guards
  // against null separately.
  if (isEmpty(config_id) || !m_admin.findSet(config_id, set))
    throw SDOPackage::InternalError((std::string("no configuration set '") + (config_id ? config_id : "") + "'").c_str());
  return new SDOPackage::ConfigurationSet(toWire(set));
}

CORBA::Boolean SdoConfiguration::set_configuration_set_values(const SDOPackage::ConfigurationSet& configuration_set)
{
  if (isEmpty(configuration_set.id)) throw SDOPackage::InvalidParameter("empty configuration set id");
  // The conversion runs first, so the admin receives only the entries that fromWire kept.
  m_admin.setValues(configuration_set.id.in(), fromWire(configuration_set.configuration_data));
  return true;
}

SDOPackage::ConfigurationSet* SdoConfiguration::get_active_configuration_set()
{
  // Checked before the lookup: once values have changed, the stored set may differ from what was
  // last activated, so the request is refused until the admin no longer reports a change.
  if (m_admin.valuesChangedSinceActivation())
    throw SDOPackage::NotAvailable("configuration values changed since the last activation");
  ConfigAdmin::Set set;
  if (!m_admin.findSet(m_admin.activeId(), set)) throw SDOPackage::InternalError("no active configuration set");
  return new SDOPackage::ConfigurationSet(toWire(set));
}

CORBA::Boolean SdoConfiguration::add_configuration_set(const SDOPackage::ConfigurationSet& configuration_set)
{
  return m_admin.addSet(configuration_set.id.in(), fromWire(configuration_set.configuration_data));
}

CORBA::Boolean SdoConfiguration::remove_configuration_set(const char* config_id)
{
  if (isEmpty(config_id)) throw SDOPackage::InvalidParameter("empty configuration set id");
  // An unusable id raises an exception, whereas the admin's own refusal comes back as the plain
  // result.
  return m_admin.removeSet(config_id);
}

CORBA::Boolean SdoConfiguration::activate_configuration_set(const char* config_id)
{
  // Sets named "__...__" hold tool hints (widgets, constraints), not values.
  if (isEmpty(config_id) || std::string(config_id).compare(0, 2, "__") == 0 || !m_admin.activateSet(config_id))
    throw SDOPackage::InvalidParameter((std::string("cannot activate configuration set '") +
                                        (config_id ? config_id : "") + "'").c_str());
  return true;
}
}  // namespace detail
}  // namespace RTC
