// The configuration sets of one component and its configuration parameters
// bound to member variables. Sets are kept in order; "default" always exists
// and is active at first. Activating a set (or changing the active one and
// activating it again) marks it pending; update(), which the component's
// execution context calls at the start of its next cycle (before onExecute,
// onError, or onActivated), writes the set's values into the bound variables.
// Only the set's own keys are written. A value that does not parse as its
// parameter's type is refused: the variable keeps its value and one line
// "<owner>: configuration parameter <name>: '<value>' is not <accepted>"
// goes to standard error; the set keeps the text.
//
// A component binds its parameters in onInitialize:
//   bindParameter("rate", m_rate, "30");              // a double
//   bindParameter("posture", m_posture, "0,0,0");     // std::vector<double>
// The default set's value of a parameter is the component's property
// "conf.default.<name>" when given, else the bind default; further sets come
// from "conf.<set>.<name>" properties.
#pragma once

#include <coil/Properties.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace RTC
{
// The parsers of the bindable types: false, `value` untouched, unless the
// whole text is a value of the type (numbers in the type's range; a vector is
// comma-separated numbers, "" the empty vector).
bool parseValue(const std::string& text, int& value);
bool parseValue(const std::string& text, long& value);
bool parseValue(const std::string& text, unsigned int& value);
bool parseValue(const std::string& text, double& value);
bool parseValue(const std::string& text, bool& value);
bool parseValue(const std::string& text, std::string& value);
bool parseValue(const std::string& text, std::vector<double>& value);
// What the parser of the type accepts, as the error line puts it.
const char* acceptedText(const int*);
const char* acceptedText(const long*);
const char* acceptedText(const unsigned int*);
const char* acceptedText(const double*);
const char* acceptedText(const bool*);
const char* acceptedText(const std::string*);
const char* acceptedText(const std::vector<double>*);

class ConfigAdmin
{
 public:
  struct Set
  {
    std::string id;
    coil::Properties values;
    bool added;  // by a tool (removable), not from the component's properties
  };

  ConfigAdmin();
  // `owner` names the component in error lines.
  void setOwner(const std::string& owner) { m_owner = owner; }
  // The sets given as "conf.<set>.<name>" properties (`conf` is the "conf" node or null).
  void loadSets(const coil::Properties* conf);

  // Binds `name` to `var` and gives it the default set's value now. False
  // (one line) when the name is bound already or that value does not parse.
  template <class T>
  bool bindParameter(const std::string& name, T& var, const std::string& default_value,
                     std::function<void()> on_change = {})
  {
    return bind(
        name, default_value,
        [&var](const std::string& text) {
          T parsed = var;
          if (!parseValue(text, parsed)) return false;
          var = parsed;
          return true;
        },
        acceptedText(&var), std::move(on_change));
  }
  // The general form: `assign` parses and stores a text, false (storing
  // nothing) when it does not parse; `accepted` says what it takes. `on_change`
  // runs on the execution context's thread after a new value was stored.
  bool bind(const std::string& name, const std::string& default_value, std::function<bool(const std::string&)> assign,
            const std::string& accepted, std::function<void()> on_change = {});

  // Writes the pending set's values into the variables (on the component's
  // execution context thread); nothing when no set is pending.
  void update();

  // ---- the set operations of the SDO configuration interface --------------
  std::vector<Set> sets() const;
  // False when there is no such set.
  bool findSet(const std::string& id, Set& set) const;
  std::string activeId() const;
  // True from a set_configuration_set_values until the next activation.
  bool valuesChangedSinceActivation() const;
  // False when `id` is empty or taken.
  bool addSet(const std::string& id, const coil::Properties& values);
  // Merges `values` into the set (creating it when unknown); applies nothing.
  void setValues(const std::string& id, const coil::Properties& values);
  // False unless `id` was added and is not active.
  bool removeSet(const std::string& id);
  // False when there is no such set; the set's values are applied at the next update().
  bool activateSet(const std::string& id);

 private:
  struct Parameter
  {
    std::string name;
    std::function<bool(const std::string&)> assign;
    std::string accepted;
    std::function<void()> on_change;
  };
  Set* findLocked(const std::string& id);
  void assign(Parameter& p, const std::string& text);

  std::string m_owner;
  mutable std::mutex m_mutex;  // the sets, the active id and the flags
  std::vector<Set> m_sets;
  std::string m_active = "default";
  bool m_changed = false;
  std::atomic<bool> m_pending{false};
  std::vector<Parameter> m_params;  // bound in onInitialize, then read on the context's thread only
};
}  // namespace RTC
