/*
 * Holds the provider reference of a consumer. A replaced or released reference is kept in
 * m_retired until destruction, so a pointer obtained earlier from getObject() stays usable
 * meanwhile.
 */
#include <rtm/CorbaConsumer.h>

namespace RTC
{
CorbaConsumerBase::~CorbaConsumerBase()
{
  for (CORBA::Object_ptr obj : m_retired) CORBA::release(obj);
}

// A nil obj is refused and the current reference stays; otherwise a duplicate is stored.
bool CorbaConsumerBase::setObject(CORBA::Object_ptr obj)
{
  if (CORBA::is_nil(obj)) return false;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!CORBA::is_nil(m_object)) m_retired.push_back(m_object._retn());
  m_object = CORBA::Object::_duplicate(obj);
  return true;
}

// The result is borrowed: the caller must not release it.
CORBA::Object_ptr CorbaConsumerBase::getObject()
{
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_object.in();
}

void CorbaConsumerBase::releaseObject()
{
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!CORBA::is_nil(m_object)) m_retired.push_back(m_object._retn());
  m_object = CORBA::Object::_nil();
}

// Takes over the caller's reference, which the destructor releases.
void CorbaConsumerBase::retire(CORBA::Object_ptr obj)
{
  std::lock_guard<std::mutex> lock(m_mutex);
  m_retired.push_back(obj);
}
}  // namespace RTC
