// Client of one CORBA naming service, addressed as "host[:port]", with
// helpers that take names as strings: "a.kind/b.rtc" is the path
// [id a, kind kind] / [id b, kind rtc], each component split at its last dot.
#pragma once

#include <omniORB4/CORBA.h>
#include <omniORB4/Naming.hh>

#include <string>

namespace RTC
{
class CorbaNaming
{
 public:
  // `name_server` is "host:port" or "host" (port 2809); a "corbaloc:",
  // "corbaname:" or "IOR:" string is used as it is. Construction does not
  // contact the service: the first operation does, and raises the broker's
  // system exception (CORBA::TRANSIENT, ...) when the service is unreachable.
  CorbaNaming(CORBA::ORB_ptr orb, const char* name_server);

  // The root context; not duplicated, valid while this object lives.
  CosNaming::NamingContext_ptr getRootContext();
  // "host:port" as given, and the corbaloc URL it stands for.
  const std::string& nameServer() const { return m_name_server; }
  const std::string& url() const { return m_url; }

  // The structured form of a string name; throws CosNaming::NamingContext::InvalidName
  // for an empty name or an empty path component.
  static CosNaming::Name toName(const std::string& name);
  // The string form of a structured name ("id.kind" components joined by '/').
  static std::string toString(const CosNaming::Name& name);

  // Binds `obj` at `name`, replacing an existing binding. With force, missing
  // intermediate contexts are created; without, they raise NotFound.
  void rebindByString(const std::string& name, CORBA::Object_ptr obj, bool force = true);
  // Binds like rebindByString but raises AlreadyBound when the name exists.
  void bindByString(const std::string& name, CORBA::Object_ptr obj, bool force = true);
  // The object bound at `name`; raises CosNaming::NamingContext::NotFound.
  CORBA::Object_ptr resolve(const std::string& name);
  // Removes the binding at `name`; raises NotFound when absent.
  void unbind(const std::string& name);
  // The context at `name`, created (with its parents) when absent.
  CosNaming::NamingContext_ptr bindContexts(const CosNaming::Name& name);

 private:
  CosNaming::NamingContext_ptr parentContext(const CosNaming::Name& name, bool force);

  CORBA::ORB_var m_orb;
  std::string m_name_server;
  std::string m_url;
  CosNaming::NamingContext_var m_root;
};
}  // namespace RTC
