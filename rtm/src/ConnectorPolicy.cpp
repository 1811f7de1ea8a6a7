#include <rtm/ConnectorPolicy.h>

#include <rtm/NVUtil.h>
#include <rtm/Settings.h>

#include <coil/Properties.h>

namespace RTC
{
namespace
{
// The profile's string entries with "dataport.<side>.*" copied over "dataport.*".
coil::Properties sideView(const SDOPackage::NVList& nv, const std::string& side)
{
  coil::Properties props;
  NVUtil::copyToProperties(props, nv);
  // For side "inport", a "dataport.inport.buffer.length" of 16 replaces a "dataport.buffer.length"
  // of 8.
  if (coil::Properties* own = props.findNode("dataport." + side))
  {
    coil::Properties& common = props.getNode("dataport");
    for (const std::string& key : own->propertyNames())
      if (findSetting("dataport." + key) != nullptr) common.setProperty(key, own->getProperty(key));
  }
  return props;
}

// The order must follow the values of EmptyPolicy, because both choice() and name() use the index
// as the enum value.
const char* const kEmpty[] = {"readback", "do_nothing", "block"};

// Returns the position of the text in names as the enum value, so "periodic" among the three
// subscription names gives 2. Text that isn't listed gives 0, the first name. count must not
// exceed the length of names.
template <class Enum>
Enum choice(const Settings& s, const char* key, const char* const names[], int count)
{
  const std::string v = s.text(key);
  for (int i = 0; i < count; ++i)
    if (v == names[i]) return static_cast<Enum>(i);
  return static_cast<Enum>(0);
}
}  // namespace

bool ConnectorPolicy::read(const SDOPackage::NVList& nv, const char* side, ConnectorPolicy& policy,
                           std::string& error)
{
  static const char* const kSubscriptions[] = {"flush", "new", "periodic"};
  static const char* const kFull[] = {"overwrite", "do_nothing", "block"};
  static const char* const kPushPolicies[] = {"new", "all", "fifo", "skip"};
  const coil::Properties props = sideView(nv, side);
  const Settings s(props);
  try
  {
    // Both are required; an absent one is refused like a wrong one.
    for (const char* key : {"dataport.interface_type", "dataport.dataflow_type"})
      if (s.text(key).empty())
        throw SettingError(std::string(key) + ": '' is not " + acceptedValues(*findSetting(key)));
    ConnectorPolicy p;
    p.interface_type = s.text("dataport.interface_type") == "direct" ? kDirect : kCorbaCdr;
    p.dataflow = s.text("dataport.dataflow_type") == "pull" ? kPull : kPush;
    if (p.interface_type == kDirect && p.dataflow == kPull)
      throw SettingError("dataport.interface_type: 'direct' is served for push connections only");
    p.subscription = choice<Subscription>(s, "dataport.subscription_type", kSubscriptions, 3);
    p.little_endian = s.text("dataport.serializer.cdr.endian") == "little";
    p.push_rate_hz = s.number("dataport.publisher.push_rate");
    p.push_timeout_s = s.number("dataport.push_timeout");
    p.push_policy = choice<PushPolicy>(s, "dataport.publisher.push_policy", kPushPolicies, 4);
    p.skip_count = s.integer("dataport.publisher.skip_count");
    p.handover_timeout_s = s.number("dataport.publisher.handover_timeout");
    p.oneway = s.flag("dataport.publisher.oneway");
    p.max_bytes = static_cast<size_t>(s.integer("dataport.publisher.max_bytes"));
    p.buffer_length = static_cast<size_t>(s.integer("dataport.buffer.length"));
    p.full_policy = choice<FullPolicy>(s, "dataport.buffer.write.full_policy", kFull, 3);
    p.write_timeout_s = s.number("dataport.buffer.write.timeout");
    p.empty_policy = choice<EmptyPolicy>(s, "dataport.buffer.read.empty_policy", kEmpty, 3);
    p.read_timeout_s = s.number("dataport.buffer.read.timeout");
    p.fan_in = s.integer("dataport.inport.fan_in");
    p.allow_dup_connection = s.flag("dataport.allow_dup_connection");
    policy = p;
    return true;
  }
  catch (const SettingError& e)
  {
    error = std::string("connection refused: ") + e.what();
    return false;
  }
}

// Indexes the table without a range check, so policy must be one of the three listed values.
const char* ConnectorPolicy::name(EmptyPolicy policy)
{
  return kEmpty[policy];
}
}  // namespace RTC
