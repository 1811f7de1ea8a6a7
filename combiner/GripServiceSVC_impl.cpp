/*
 * Open and Close each end in one atomic store made before the line is printed, so a reader may see
 * the new command before the output appears.
 */
#include "GripServiceSVC_impl.h"

#include <iostream>

GripServiceSVC_impl::GripServiceSVC_impl() : m_command(kGripNoCommand) {}

GripServiceSVC_impl::~GripServiceSVC_impl()
{
  m_command = kGripNoCommand;
}

CORBA::Boolean GripServiceSVC_impl::Open()
{
  m_command = kGripOpen;
  std::cout << "open gripper" << std::endl;
  return false;
}

CORBA::Boolean GripServiceSVC_impl::Close()
{
  m_command = kGripClose;
  std::cout << "close gripper" << std::endl;
  return false;
}

CORBA::Boolean GripServiceSVC_impl::SetDistance(CORBA::Double /*gap*/)
{
  return false;
}
