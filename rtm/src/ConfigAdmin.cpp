/*
 * Turns configuration text into typed values and keeps named sets of such text for a component's
 * parameters. bind() registers a parameter and gives it its value from the "default" set at once.
 * activateSet() only records which set is active and raises a flag; the parameters change when
 * update() is next called, so a new value arrives at a moment the caller of update() chooses.
 * m_mutex guards the sets, the active id and the changed mark. The parameter list is used without
 * it, so bind() and update() must not run at the same time.
 */
#include <rtm/ConfigAdmin.h>

#include <rtm/Settings.h>

#include "RtmInternal.h"

#include <limits>

namespace RTC
{
namespace
{
// Parses as long first and then checks the range of T, leaving value alone on failure. For
// unsigned int, "-1" gives v = -1, which is below the minimum 0 and is refused instead of wrapping
// to a large number.
template <class T>
bool parseWhole(const std::string& text, T& value)
{
  long v = 0;
  if (!parseInteger(text, v) || v < static_cast<long>(std::numeric_limits<T>::min())) return false;
  // The upper bound is compared as unsigned long because the maximum of unsigned int need not fit
  // a long. The v > 0 test keeps negative numbers out of that conversion; an int of -5 would
  // otherwise look enormous and be refused.
  if (v > 0 && static_cast<unsigned long>(v) > static_cast<unsigned long>(std::numeric_limits<T>::max()))
    return false;
  value = static_cast<T>(v);
  return true;
}
}  // namespace

bool parseValue(const std::string& text, int& value) { return parseWhole(text, value); }
bool parseValue(const std::string& text, long& value) { return parseInteger(text, value); }
bool parseValue(const std::string& text, unsigned int& value) { return parseWhole(text, value); }
bool parseValue(const std::string& text, double& value) { return parseNumber(text, value); }
bool parseValue(const std::string& text, bool& value) { return parseFlag(text, value); }
bool parseValue(const std::string& text, std::string& value)
{
  value = text;
  return true;
}
// Parses into a local list and swaps at the end, so one bad item leaves value as it was. Blank
// text is accepted and gives an empty list.
bool parseValue(const std::string& text, std::vector<double>& value)
{
  std::vector<double> parsed;
  if (!coil::trim(text).empty())
  {
    for (const std::string& item : coil::split(text, ","))
    {
      double v = 0;
      if (!parseNumber(item, v)) return false;
      parsed.push_back(v);
    }
  }
  value.swap(parsed);
  return true;
}

// The pointer only selects the overload for a parameter's type and is not read, so a null pointer
// of the right type will do.
const char* acceptedText(const int*) { return "an integer"; }
const char* acceptedText(const long*) { return "an integer"; }
const char* acceptedText(const unsigned int*) { return "a non-negative integer"; }
const char* acceptedText(const double*) { return "a number"; }
const char* acceptedText(const bool*) { return "YES or NO"; }
const char* acceptedText(const std::string*) { return "text"; }
const char* acceptedText(const std::vector<double>*) { return "a comma-separated list of numbers"; }

// The "default" set exists from the start, and bind() dereferences it without a check. Its added
// mark is false, which makes removeSet() refuse it.
ConfigAdmin::ConfigAdmin() { m_sets.push_back(Set{"default", coil::Properties(), false}); }

// Merges each child node into the set of the same name, creating the set when there is none. Sets
// made here are not marked as added, so removeSet() keeps them. A null conf changes nothing.
void ConfigAdmin::loadSets(const coil::Properties* conf)
{
  if (conf == nullptr) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const coil::Properties* node : conf->getLeaf())
  {
    Set* set = findLocked(node->getName());
    if (set == nullptr)
    {
      m_sets.push_back(Set{node->getName(), coil::Properties(), false});
      set = &m_sets.back();
    }
    set->values << *node;
  }
}

// The caller must hold m_mutex. The pointer is good only until m_sets next grows or shrinks.
ConfigAdmin::Set* ConfigAdmin::findLocked(const std::string& id)
{
  for (Set& s : m_sets)
    if (s.id == id) return &s;
  return nullptr;
}

// Returns false for a name already bound, and also when the starting value is refused. In the
// second case the parameter stays registered, so a later update() can still set it. on_change is
// not called here.
bool ConfigAdmin::bind(const std::string& name, const std::string& default_value,
                       std::function<bool(const std::string&)> assign, const std::string& accepted,
                       std::function<void()> on_change)
{
  for (const Parameter& p : m_params)
    if (p.name == name) return false;
  std::string value;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    Set& defaults = *findLocked("default");
    // A value already loaded wins over default_value, so configuration has to be loaded before the
    // parameters are bound to count here.
    if (defaults.values.findNode(name) == nullptr) defaults.values.setProperty(name, default_value);
    value = defaults.values.getProperty(name);
  }
  m_params.push_back(Parameter{name, std::move(assign), accepted, std::move(on_change)});
  if (m_params.back().assign(value)) return true;
  detail::printLine(m_owner + ": configuration parameter " + name + ": '" + value + "' is not " + accepted);
  return false;
}

void ConfigAdmin::assign(Parameter& p, const std::string& text)
{
  if (!p.assign(text))
  {
    detail::printLine(m_owner + ": configuration parameter " + p.name + ": '" + text + "' is not " + p.accepted +
                      "; it keeps its value");
    return;
  }
  if (p.on_change) p.on_change();
}

void ConfigAdmin::update()
{
  // The flag is cleared before the values are read, so an activation that comes in meanwhile
  // raises it again and the next call picks it up.
  if (!m_pending.exchange(false)) return;
  coil::Properties values;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const Set* active = findLocked(m_active);
    if (active == nullptr) return;
    // The values are copied so that the assign and on_change functions run without m_mutex and may
    // call back into this object.
    values = active->values;
  }
  // A parameter the active set doesn't mention keeps its current value; it does not fall back to
  // the "default" set.
  for (Parameter& p : m_params)
    if (values.findNode(p.name) != nullptr) assign(p, values.getProperty(p.name));
}

std::vector<ConfigAdmin::Set> ConfigAdmin::sets() const
{
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_sets;
}

bool ConfigAdmin::findSet(const std::string& id, Set& set) const
{
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const Set& s : m_sets)
    if (s.id == id)
    {
      set = s;
      return true;
    }
  return false;
}

std::string ConfigAdmin::activeId() const
{
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_active;
}

bool ConfigAdmin::valuesChangedSinceActivation() const
{
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_changed;
}

bool ConfigAdmin::addSet(const std::string& id, const coil::Properties& values)
{
  std::lock_guard<std::mutex> lock(m_mutex);
  if (id.empty() || findLocked(id) != nullptr) return false;
  m_sets.push_back(Set{id, values, true});
  return true;
}

// Creates the set if it is missing. The change is marked even if the set is not the active one,
// and no parameter moves until activateSet() and then update() are called.
void ConfigAdmin::setValues(const std::string& id, const coil::Properties& values)
{
  std::lock_guard<std::mutex> lock(m_mutex);
  Set* set = findLocked(id);
  if (set == nullptr)
  {
    m_sets.push_back(Set{id, coil::Properties(), true});
    set = &m_sets.back();
  }
  set->values << values;
  m_changed = true;
}

// Removes only sets made by addSet() or setValues(), and not the active one, which update() still
// has to find.
bool ConfigAdmin::removeSet(const std::string& id)
{
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto it = m_sets.begin(); it != m_sets.end(); ++it)
  {
    if (it->id != id) continue;
    if (!it->added || id == m_active) return false;
    m_sets.erase(it);
    return true;
  }
  return false;
}

// An unknown id leaves the active set as it was. Activating the set that is already active is
// useful too: it makes update() apply values edited since.
bool ConfigAdmin::activateSet(const std::string& id)
{
  std::lock_guard<std::mutex> lock(m_mutex);
  if (findLocked(id) == nullptr) return false;
  m_active = id;
  m_changed = false;
  m_pending = true;
  return true;
}
}  // namespace RTC
