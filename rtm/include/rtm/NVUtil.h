// Helpers for the name/value lists (SDOPackage::NVList) that carry port and
// connector properties on the wire. String values travel as CORBA strings
// inside an any, object references as objects.
#pragma once

#include <rtm/RTC.h>

#include <coil/Properties.h>

#include <string>

namespace NVUtil
{
// Index of the first entry called `name`, or -1.
CORBA::Long find_index(const SDOPackage::NVList& nv, const std::string& name);
// The string value of `name`; "" when absent or not a string.
std::string toString(const SDOPackage::NVList& nv, const std::string& name);
// True when `name` is present (any value type).
bool isKey(const SDOPackage::NVList& nv, const std::string& name);
// Appends a string entry, or replaces the value of an existing one.
void setString(SDOPackage::NVList& nv, const std::string& name, const std::string& value);
// Appends an object-reference entry, or replaces the value of an existing one.
void setObject(SDOPackage::NVList& nv, const std::string& name, CORBA::Object_ptr obj);
// The object reference held by `name` (duplicated); nil when absent or not an object.
CORBA::Object_ptr toObject(const SDOPackage::NVList& nv, const std::string& name);
// Every key of `prop` as a string entry, in the properties' order.
void copyFromProperties(SDOPackage::NVList& nv, const coil::Properties& prop);
// Every string entry of `nv` as a key of `prop`.
void copyToProperties(coil::Properties& prop, const SDOPackage::NVList& nv);
}  // namespace NVUtil
