// The gripper command servant. It moves nothing: it records the last Open or
// Close, which latches until the other replaces it; the combiner reads the
// record on every arm velocity arrival and drives the gripper joint from it.
#pragma once

#include "GripService.hh"

#include <atomic>

// Values of GripServiceSVC_impl::m_command.
enum GripCommand : CORBA::Long
{
  kGripNoCommand = 0,
  kGripOpen = 1,
  kGripClose = 2,
};

class GripServiceSVC_impl : public virtual POA_GripService,
                            public virtual PortableServer::RefCountServantBase
{
 public:
  GripServiceSVC_impl();
  virtual ~GripServiceSVC_impl();

  // Latches kGripOpen and prints "open gripper". Always returns false.
  CORBA::Boolean Open() override;
  // Latches kGripClose and prints "close gripper". Always returns false.
  CORBA::Boolean Close() override;
  // No effect in this system: `gap` is ignored, nothing is printed. Returns false.
  CORBA::Boolean SetDistance(CORBA::Double gap) override;

  // The last command, a GripCommand. Stored by the operations on broker
  // request threads and loaded whole by the combiner's data callbacks.
  std::atomic<CORBA::Long> m_command;
};
