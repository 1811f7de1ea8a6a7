/*
 * Reads and writes name/value lists by linear search, where the first entry with a matching name
 * wins. The setters share one find-or-append step, so they replace an existing value and add no
 * duplicate. The getters return an empty string or nil when the name is absent or its value has
 * another type.
 */
#include <rtm/NVUtil.h>

namespace NVUtil
{
CORBA::Long find_index(const SDOPackage::NVList& nv, const std::string& name)
{
  for (CORBA::ULong i = 0; i < nv.length(); ++i)
    if (name == static_cast<const char*>(nv[i].name)) return static_cast<CORBA::Long>(i);
  return -1;
}

std::string toString(const SDOPackage::NVList& nv, const std::string& name)
{
  const CORBA::Long i = find_index(nv, name);
  if (i < 0) return std::string();
  const char* value = nullptr;
  // The extracted text still belongs to the Any, so the return below copies it.
  if (!(nv[i].value >>= value) || value == nullptr) return std::string();
  return value;
}

bool isKey(const SDOPackage::NVList& nv, const std::string& name)
{
  return find_index(nv, name) >= 0;
}

namespace
{
// The reference points into the list's own buffer and may dangle once the list grows; use it at
// once.
CORBA::Any& slot(SDOPackage::NVList& nv, const std::string& name)
{
  CORBA::Long i = find_index(nv, name);
  if (i < 0)
  {
    // With 2 entries, i becomes 2 and the length 3.
    i = static_cast<CORBA::Long>(nv.length());
    nv.length(nv.length() + 1);
    nv[i].name = name.c_str();
  }
  return nv[i].value;
}
}  // namespace

void setString(SDOPackage::NVList& nv, const std::string& name, const std::string& value)
{
  slot(nv, name) <<= value.c_str();
}

void setObject(SDOPackage::NVList& nv, const std::string& name, CORBA::Object_ptr obj)
{
  slot(nv, name) <<= obj;  // copying insertion
}

CORBA::Object_ptr toObject(const SDOPackage::NVList& nv, const std::string& name)
{
  const CORBA::Long i = find_index(nv, name);
  CORBA::Object_ptr obj = CORBA::Object::_nil();
  // to_object hands the caller its own reference.
  if (i < 0 || !(nv[i].value >>= CORBA::Any::to_object(obj))) return CORBA::Object::_nil();
  return obj;
}

void copyFromProperties(SDOPackage::NVList& nv, const coil::Properties& prop)
{
  for (const std::string& key : prop.propertyNames()) setString(nv, key, prop.getProperty(key));
}

void copyToProperties(coil::Properties& prop, const SDOPackage::NVList& nv)
{
  for (CORBA::ULong i = 0; i < nv.length(); ++i)
  {
    const char* value = nullptr;
    // A value that is not a string is skipped, leaving that property as it was.
    if (nv[i].value >>= value) prop.setProperty(static_cast<const char*>(nv[i].name), value ? value : "");
  }
}
}  // namespace NVUtil
