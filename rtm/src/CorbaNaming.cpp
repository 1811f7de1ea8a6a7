/*
 * Binds, looks up and removes objects in a CORBA naming service under names written as text. The
 * constructor turns the server's address into a URL and a root context; each operation then parses
 * its name with toName() and works from that root. Binding first finds the parent context,
 * creating the missing ones on the way if forced. Errors of the naming service reach the caller as
 * CORBA exceptions.
 */
#include <rtm/CorbaNaming.h>

#include <coil/Properties.h>

namespace RTC
{
namespace
{
bool isUrl(const std::string& s)
{
  return s.rfind("corbaloc:", 0) == 0 || s.rfind("corbaname:", 0) == 0 || s.rfind("IOR:", 0) == 0;
}

// The first `length` components of `name`.
CosNaming::Name head(const CosNaming::Name& name, CORBA::ULong length)
{
  CosNaming::Name h;
  h.length(length);
  for (CORBA::ULong i = 0; i < length; ++i) h[i] = name[i];
  return h;
}

// The one-component name made of name[i].
CosNaming::Name component(const CosNaming::Name& name, CORBA::ULong i)
{
  CosNaming::Name c;
  c.length(1);
  c[0] = name[i];
  return c;
}

// The name must not be empty, since the unsigned length would wrap below zero. toName() makes sure
// of that by refusing text without components.
CosNaming::Name last(const CosNaming::Name& name) { return component(name, name.length() - 1); }
}  // namespace

// Anything that isn't a URL is taken as a host with an optional port: "localhost" becomes
// "corbaloc::localhost:2809/NameService" and "localhost:5000" becomes
// "corbaloc::localhost:5000/NameService".
CorbaNaming::CorbaNaming(CORBA::ORB_ptr orb, const char* name_server)
  : m_orb(CORBA::ORB::_duplicate(orb)), m_name_server(coil::trim(name_server != nullptr ? name_server : ""))
{
  if (isUrl(m_name_server))
  {
    m_url = m_name_server;
  }
  else
  {
    const bool has_port = m_name_server.find(':') != std::string::npos;
    m_url = "corbaloc::" + m_name_server + (has_port ? "" : ":2809") + "/NameService";
  }
  CORBA::Object_var obj = m_orb->string_to_object(m_url.c_str());
  // The unchecked narrow does not ask the server for its type. With a corbaloc URL, a server that
  // is down therefore shows only at the first operation.
  m_root = CosNaming::NamingContext::_unchecked_narrow(obj);
}

// The result is borrowed from this object and must not be released by the caller.
CosNaming::NamingContext_ptr CorbaNaming::getRootContext() { return m_root.in(); }

// Components are split at "/" and each at its last dot: "a/b.c.rtc" gives id "a" with an empty
// kind, then id "b.c" with kind "rtc". An empty component, as in "a//b", raises InvalidName.
CosNaming::Name CorbaNaming::toName(const std::string& name)
{
  const coil::vstring parts = coil::split(name, "/");
  if (parts.empty()) throw CosNaming::NamingContext::InvalidName();
  CosNaming::Name n;
  n.length(static_cast<CORBA::ULong>(parts.size()));
  for (CORBA::ULong i = 0; i < n.length(); ++i)
  {
    const std::string& part = parts[i];
    if (part.empty()) throw CosNaming::NamingContext::InvalidName();
    const std::string::size_type dot = part.rfind('.');
    n[i].id = CORBA::string_dup(part.substr(0, dot).c_str());
    n[i].kind = CORBA::string_dup(dot == std::string::npos ? "" : part.substr(dot + 1).c_str());
  }
  return n;
}

// Joins the components again in the form toName() reads. An empty kind adds no dot.
std::string CorbaNaming::toString(const CosNaming::Name& name)
{
  std::string s;
  for (CORBA::ULong i = 0; i < name.length(); ++i)
  {
    if (i > 0) s += "/";
    s += static_cast<const char*>(name[i].id);
    const std::string kind(name[i].kind);
    if (!kind.empty()) s += "." + kind;
  }
  return s;
}

// Walks down from the root one component at a time, entering each context or creating it. The
// caller owns the returned reference; an empty name gives the root.
CosNaming::NamingContext_ptr CorbaNaming::bindContexts(const CosNaming::Name& name)
{
  CosNaming::NamingContext_var context = CosNaming::NamingContext::_duplicate(m_root);
  for (CORBA::ULong i = 0; i < name.length(); ++i)
  {
    const CosNaming::Name step = component(name, i);
    CosNaming::NamingContext_var next;
    try
    {
      CORBA::Object_var obj = context->resolve(step);
      next = CosNaming::NamingContext::_narrow(obj);
    }
    catch (const CosNaming::NamingContext::NotFound&)
    {
      try
      {
        next = context->bind_new_context(step);
      }
      catch (const CosNaming::NamingContext::AlreadyBound&)
      {
        // Created concurrently by another registrant.
        CORBA::Object_var obj = context->resolve(step);
        next = CosNaming::NamingContext::_narrow(obj);
      }
    }
    // Narrowing gives nil when the name is bound to an object that isn't a context, so nothing can
    // be bound below it.
    if (CORBA::is_nil(next))
    {
      CosNaming::NamingContext::NotFound not_context;
      not_context.why = CosNaming::NamingContext::not_context;
      not_context.rest_of_name = head(name, i + 1);
      throw not_context;
    }
    context = next._retn();
  }
  return context._retn();
}

// A name of one component has the root as its parent. Without force, a missing parent makes
// resolve() raise NotFound. The caller owns the result.
CosNaming::NamingContext_ptr CorbaNaming::parentContext(const CosNaming::Name& name, bool force)
{
  const CosNaming::Name parent = head(name, name.length() - 1);
  if (parent.length() == 0) return CosNaming::NamingContext::_duplicate(m_root);
  if (force) return bindContexts(parent);
  CORBA::Object_var obj = m_root->resolve(parent);
  return CosNaming::NamingContext::_narrow(obj);
}

// Replaces an object already bound under the name, whereas bindByString() raises AlreadyBound.
void CorbaNaming::rebindByString(const std::string& name, CORBA::Object_ptr obj, bool force)
{
  const CosNaming::Name n = toName(name);
  CosNaming::NamingContext_var parent = parentContext(n, force);
  parent->rebind(last(n), obj);
}

void CorbaNaming::bindByString(const std::string& name, CORBA::Object_ptr obj, bool force)
{
  const CosNaming::Name n = toName(name);
  CosNaming::NamingContext_var parent = parentContext(n, force);
  parent->bind(last(n), obj);
}

CORBA::Object_ptr CorbaNaming::resolve(const std::string& name)
{
  return m_root->resolve(toName(name));
}

// Removes only the final binding; contexts created for it by a forced bind stay.
void CorbaNaming::unbind(const std::string& name)
{
  m_root->unbind(toName(name));
}
}  // namespace RTC
