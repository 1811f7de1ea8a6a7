// rtctl config: a component's configuration sets, listed or changed.
#include "Commands.h"

#include <rtm/NVUtil.h>

#include <iostream>

namespace rtctl
{
namespace
{
// Sets named "__...__" hold hints for graphical tools, not values.
bool isHint(const char* id) { return id[0] == '_' && id[1] == '_'; }

// Prints the set's id, marked when `active`, then one indented name=value line per entry, such as
// "default (active)" followed by "  gain=2".
void printSet(const SDOPackage::ConfigurationSet& set, bool active)
{
  std::cout << set.id << (active ? " (active)" : "") << "\n";
  for (CORBA::ULong i = 0; i < set.configuration_data.length(); ++i)
    std::cout << "  " << set.configuration_data[i].name << "="
              << NVUtil::toString(set.configuration_data, set.configuration_data[i].name.in()) << "\n";
}

// The number of arguments picks the form: one lists the sets without the hint sets, two print the
// named set even if it is a hint set, and more write values into it and activate it.
int config(const CommandContext& context, const std::vector<std::string>& args)
{
  if (args.empty()) throw UsageError("config needs <comp>");
  SDOPackage::ConfigurationSet values;
  // Pairs begin after the component and the set. All of them are parsed before the component is
  // looked up, so one bad pair means that nothing is changed.
  for (std::size_t i = 2; i < args.size(); ++i)
  {
    // Splits at the first '=': "a=b=c" sets a to "b=c", "a=" sets an empty value, and "=b" is
    // refused for its empty key.
    const std::string::size_type eq = args[i].find('=');
    if (eq == std::string::npos || eq == 0) throw UsageError("config needs key=value, got '" + args[i] + "'");
    NVUtil::setString(values.configuration_data, args[i].substr(0, eq), args[i].substr(eq + 1));
  }
  RTC::RTObject_var comp = context.client.find(args[0]);
  const std::string what = "config " + args[0] + ": ";
  try
  {
    SDOPackage::Configuration_var configuration = comp->get_configuration();
    if (values.configuration_data.length() > 0)
    {
      // Written into the set, then activated: the component takes the values
      // at the start of its next cycle (and reports any it refuses itself).
      values.id = args[1].c_str();
      configuration->set_configuration_set_values(values);
      configuration->activate_configuration_set(args[1].c_str());
      return 0;
    }
    // Stays empty when the component names no active set; the listing then goes on without a mark.
    std::string active;
    try
    {
      SDOPackage::ConfigurationSet_var set = configuration->get_active_configuration_set();
      active = set->id.in();
    }
    catch (const SDOPackage::NotAvailable&)
    {
      // Changed since its activation: no set is marked.
    }
    if (args.size() == 2)
    {
      SDOPackage::ConfigurationSet_var set = configuration->get_configuration_set(args[1].c_str());
      printSet(set.in(), active == args[1]);
      return 0;
    }
    SDOPackage::ConfigurationSetList_var sets = configuration->get_configuration_sets();
    for (CORBA::ULong i = 0; i < sets->length(); ++i)
      if (!isHint(sets[i].id)) printSet(sets[i], active == sets[i].id.in());
    return 0;
  }
  catch (const SDOPackage::InterfaceNotImplemented&)
  {
    std::cerr << "rtctl: " << what << "the component has no configuration interface" << std::endl;
  }
  catch (const SDOPackage::InternalError&)
  {
    std::cerr << "rtctl: " << what << "no configuration set '" << args[1] << "'" << std::endl;
  }
  catch (const SDOPackage::InvalidParameter& e)
  {
    std::cerr << "rtctl: " << what << e.description << std::endl;
  }
  catch (const CORBA::SystemException& e)
  {
    std::cerr << "rtctl: " << what << "CORBA::" << e._name() << std::endl;
  }
  // Reached only through a handler above, since each successful form returns 0 itself.
  return kFailed;
}
}  // namespace

const std::vector<Command>& configCommands()
{
  static const std::vector<Command> commands = {
      {"config", "config <comp> [<set> [key=value]...]", config, false},
  };
  return commands;
}
}  // namespace rtctl
