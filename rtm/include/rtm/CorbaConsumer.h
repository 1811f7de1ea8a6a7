// The object reference a service port hands to a component for one required
// interface. It is nil until the port is connected; a call through a nil
// consumer raises the ORB's system exception. References replaced by a later
// connection stay alive until the consumer is destroyed, so a call already in
// progress through operator-> never uses a released reference.
#pragma once

#include <rtm/RTC.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace RTC
{
class CorbaConsumerBase
{
 public:
  CorbaConsumerBase() = default;
  virtual ~CorbaConsumerBase();
  CorbaConsumerBase(const CorbaConsumerBase&) = delete;
  CorbaConsumerBase& operator=(const CorbaConsumerBase&) = delete;

  // Takes a duplicate of `obj`; false (reference unchanged) when it is nil or
  // not of the consumer's interface.
  virtual bool setObject(CORBA::Object_ptr obj);
  // The current reference (not duplicated), nil when unconnected.
  CORBA::Object_ptr getObject();
  // Back to unconnected.
  virtual void releaseObject();

 protected:
  // Keeps `obj` alive until destruction (it may be in use by a call).
  void retire(CORBA::Object_ptr obj);

  std::mutex m_mutex;
  CORBA::Object_var m_object;

 private:
  std::vector<CORBA::Object_ptr> m_retired;
};

template <class ObjectType, class ObjectTypePtr = typename ObjectType::_ptr_type>
class CorbaConsumer : public CorbaConsumerBase
{
 public:
  CorbaConsumer() = default;
  ~CorbaConsumer() override
  {
    ObjectTypePtr p = m_typed.exchange(nullptr);
    if (p != nullptr) CORBA::release(p);
  }

  bool setObject(CORBA::Object_ptr obj) override
  {
    if (CORBA::is_nil(obj)) return false;
    ObjectTypePtr typed = ObjectType::_narrow(obj);
    if (CORBA::is_nil(typed)) return false;
    if (!CorbaConsumerBase::setObject(obj))
    {
      CORBA::release(typed);
      return false;
    }
    ObjectTypePtr old = m_typed.exchange(typed);
    if (old != nullptr) retire(old);
    return true;
  }
  void releaseObject() override
  {
    CorbaConsumerBase::releaseObject();
    ObjectTypePtr old = m_typed.exchange(nullptr);
    if (old != nullptr) retire(old);
  }

  // The typed reference (not duplicated); nil when unconnected.
  ObjectTypePtr _ptr()
  {
    ObjectTypePtr p = m_typed.load(std::memory_order_acquire);
    return p != nullptr ? p : ObjectType::_nil();
  }
  ObjectTypePtr operator->() { return _ptr(); }

 private:
  std::atomic<ObjectTypePtr> m_typed{nullptr};
};
}  // namespace RTC
