#include <rtm/Settings.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace RTC
{
namespace
{
typedef SettingSpec S;

// Rates are bounded so that a period is at least 10 us and fits the clock's
// range: outside it a context or publisher would spin.
const double kMinRateHz = 0.001;
const double kMaxRateHz = 100000;

const std::vector<SettingSpec> kSpecs = {
    // ---- broker and naming ----
    {"corba.nameservers", S::kHostPorts, "localhost"},
    {"corba.endpoint", S::kEndpoints, nullptr},  // obsolete spelling of corba.endpoints
    {"corba.endpoints", S::kEndpoints, ""},
    {"corba.args", S::kText, ""},
    // How long a call or a connection attempt may take before the broker
    // gives up with TIMEOUT / TRANSIENT, so that a hung peer cannot block its
    // callers for ever; 0 disables the limit.
    {"corba.client_call_timeout", S::kInteger, "5000", 0, 3600000, "", "ms"},
    // When set, the broker uses it instead of every other timeout for a call
    // that opens a connection, the push timeouts of data connections
    // included: off by default, so the call timeouts bound those calls too.
    {"corba.client_connect_timeout", S::kInteger, "0", 0, 3600000, "", "ms"},
    // YES: also listen on an owner-only unix socket, which same-host peers use
    // instead of loopback TCP (about a quarter less time per call).
    {"corba.unix_endpoint", S::kFlag, "NO"},
    {"naming.enable", S::kFlag, "YES"},
    {"naming.type", S::kChoice, "corba", 0, 0, "corba"},
    {"naming.formats", S::kNonEmpty, "%h.host_cxt/%n.rtc"},
    {"naming.update.enable", S::kFlag, "YES"},
    {"naming.update.interval", S::kNumber, "10.0", 0.01, 86400, "", "s"},
    // ---- execution context ----
    {"exec_cxt.periodic.type", S::kText, "PeriodicExecutionContext"},
    {"exec_cxt.periodic.rate", S::kNumber, "1000", kMinRateHz, kMaxRateHz, "", "Hz"},
    {"exec_cxt.periodic.rtprio", S::kInteger, "0", 0, 99},
    {"exec_cxt.sync_transition", S::kFlag, "YES"},
    {"exec_cxt.transition_timeout", S::kNumber, "0.5", 0, 3600, "", "s"},
    // NO: the overruns are counted (the profile's "overruns") but not reported
    // at shutdown, for a component whose cycle waits by design.
    {"exec_cxt.periodic.report_overruns", S::kFlag, "YES"},
    // ---- manager ----
    // > 0: every thread of the process (the broker's, which deliver samples and
    // run connector listeners, and the execution contexts') is SCHED_FIFO at
    // this priority. 0: normal scheduling.
    {"manager.rtprio", S::kInteger, "0", 0, 99},
    // Microseconds: the kernel keeps every CPU out of idle states that take
    // longer than this to wake up, while the process lives. -1: not held.
    {"manager.cpu_dma_latency", S::kInteger, "-1", -1, 2000000000, "", "us"},
    {"logger.enable", S::kFlag, "NO"},
    {"manager.name", S::kText, "manager"},
    {"manager.instance_name", S::kText, "manager"},
    {"manager.shutdown_on_nortcs", S::kFlag, "YES"},
    {"manager.components.naming_policy", S::kChoice, "process_unique", 0, 0, "process_unique"},
    // Component modules: folders searched for a module named without a slash,
    // the modules loaded at start, the components created then
    // ("type?key=value&..." each).
    {"manager.modules.load_path", S::kText, "./"},
    {"manager.modules.preload", S::kText, ""},
    {"manager.components.precreate", S::kText, ""},
    // ---- components' own keys ----
    // The viewer's web server: host:port (port 0: any free one), :port for
    // loopback, all:port for every interface; the first entry is used.
    {"viewer.address", S::kEndpoints, "127.0.0.1:8089"},
    // The model loader's answers kept for reuse, in bytes of their data; the
    // least recently used go first (the newest load always stays).
    {"modelloader.cache_bytes", S::kInteger, "536870912", 0, 1e12, "", "bytes"},
    // ---- data connectors (connector profile keys; the policy has the defaults) ----
    // direct: both ports in this process, flush push only (refused otherwise).
    {"dataport.interface_type", S::kChoice, nullptr, 0, 0, "corba_cdr|direct"},
    {"dataport.dataflow_type", S::kChoice, nullptr, 0, 0, "push|pull"},
    {"dataport.subscription_type", S::kChoice, "flush", 0, 0, "flush|new|periodic"},
    {"dataport.serializer.cdr.endian", S::kChoiceList, "little", 0, 0, "little|big"},
    {"dataport.publisher.push_rate", S::kNumber, "1000", kMinRateHz, kMaxRateHz, "", "Hz"},
    // Bound on one push to the peer: a peer that does not answer within it
    // is skipped (and dropped after 1 s without an answer).
    {"dataport.push_timeout", S::kNumber, "0.25", 0.001, 60, "", "s"},
    {"dataport.publisher.push_policy", S::kChoice, "new", 0, 0, "new|all|fifo|skip"},
    {"dataport.publisher.skip_count", S::kInteger, "0", 0, 1000000},
    // new/periodic: how long write() waits for an idle publisher thread to
    // deliver the sample (0: not at all), so a peer that answers at once is
    // served in step with the writer while one that hangs cannot hold it.
    {"dataport.publisher.handover_timeout", S::kNumber, "0", 0, 1, "", "s"},
    // new/periodic: pushes are oneway requests (no reply awaited), but one
    // every 0.1 s, and every one while the peer does not answer, is two-way.
    {"dataport.publisher.oneway", S::kFlag, "NO"},
    // new/periodic: the bytes of samples a publisher queue holds at most
    // (the oldest go first), whatever its length.
    {"dataport.publisher.max_bytes", S::kInteger, "33554432", 4096, 1073741824, "", "bytes"},
    {"dataport.buffer.length", S::kInteger, "8", 1, 65536},
    {"dataport.buffer.write.full_policy", S::kChoice, "overwrite", 0, 0, "overwrite|do_nothing|block"},
    {"dataport.buffer.write.timeout", S::kNumber, "1.0", 0, 3600, "", "s"},
    {"dataport.buffer.read.empty_policy", S::kChoice, "readback", 0, 0, "readback|do_nothing|block"},
    {"dataport.buffer.read.timeout", S::kNumber, "1.0", 0, 3600, "", "s"},
    {"dataport.inport.fan_in", S::kInteger, "100", 1, 100000},
    {"dataport.allow_dup_connection", S::kFlag, "NO"},
    // ---- service connectors ----
    {"port.connection.strictness", S::kChoice, "best_effort", 0, 0, "best_effort|strict"},
};

std::string upper(std::string text)
{
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

std::string formatNumber(double v)
{
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

std::vector<std::string> choicesOf(const SettingSpec& spec)
{
  return coil::split(spec.choices, "|");
}

bool isChoice(const SettingSpec& spec, const std::string& item)
{
  const std::vector<std::string> choices = choicesOf(spec);
  return std::find(choices.begin(), choices.end(), item) != choices.end();
}

bool isPort(const std::string& text, long lo)
{
  long port = 0;
  return parseInteger(text, port) && port >= lo && port <= 65535;
}

bool isHostName(const std::string& host)
{
  return host.find_first_of(" \t/") == std::string::npos;
}

bool isHostPort(const std::string& entry)
{
  if (entry.rfind("corbaloc:", 0) == 0 || entry.rfind("corbaname:", 0) == 0 || entry.rfind("IOR:", 0) == 0)
    return true;
  const std::string::size_type colon = entry.rfind(':');
  const std::string host = entry.substr(0, colon);
  return !host.empty() && isHostName(host) && (colon == std::string::npos || isPort(entry.substr(colon + 1), 1));
}

bool isEndpoint(const std::string& entry)
{
  const std::string::size_type colon = entry.rfind(':');
  const std::string host = entry.substr(0, colon);
  return isHostName(host) && (colon == std::string::npos || entry.size() == colon + 1 ||
                              isPort(entry.substr(colon + 1), 0));
}

bool valid(const SettingSpec& spec, const std::string& text)
{
  switch (spec.type)
  {
    case S::kFlag:
    {
      bool b = false;
      return parseFlag(text, b);
    }
    case S::kNumber:
    {
      double v = 0;
      return parseNumber(text, v) && v >= spec.min && v <= spec.max;
    }
    case S::kInteger:
    {
      long v = 0;
      return parseInteger(text, v) && v >= spec.min && v <= spec.max;
    }
    case S::kChoice: return isChoice(spec, text);
    case S::kChoiceList:
    {
      const std::vector<std::string> items = coil::split(text, ",");
      return !items.empty() && std::all_of(items.begin(), items.end(), [&](const std::string& i) {
        return isChoice(spec, i);
      });
    }
    case S::kText: return true;
    case S::kNonEmpty: return !text.empty();
    case S::kHostPorts:
    case S::kEndpoints:
      for (const std::string& e : coil::split(text, ","))
        if (!e.empty() && !(spec.type == S::kHostPorts ? isHostPort(e) : isEndpoint(e))) return false;
      return true;
  }
  return false;
}

const SettingSpec& specOf(const std::string& key)
{
  const SettingSpec* spec = findSetting(key);
  if (spec == nullptr) throw std::logic_error("configuration key " + key + " is not in the settings table");
  return *spec;
}
}  // namespace

bool parseFlag(const std::string& text, bool& value)
{
  const std::string u = upper(coil::trim(text));
  if (u == "YES" || u == "TRUE" || u == "1")
    value = true;
  else if (u == "NO" || u == "FALSE" || u == "0")
    value = false;
  else
    return false;
  return true;
}

bool parseNumber(const std::string& text, double& value)
{
  const std::string t = coil::trim(text);
  if (t.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(t.c_str(), &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(v)) return false;
  value = v;
  return true;
}

bool parseInteger(const std::string& text, long& value)
{
  const std::string t = coil::trim(text);
  if (t.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(t.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  value = v;
  return true;
}

const std::vector<SettingSpec>& settingSpecs() { return kSpecs; }

const SettingSpec* findSetting(const std::string& key)
{
  for (const SettingSpec& s : kSpecs)
    if (key == s.key) return &s;
  return nullptr;
}

std::string acceptedValues(const SettingSpec& spec)
{
  const std::string unit = *spec.unit != '\0' ? std::string(" (") + spec.unit + ")" : "";
  switch (spec.type)
  {
    case S::kFlag: return "YES or NO";
    case S::kNumber: return "a number from " + formatNumber(spec.min) + " to " + formatNumber(spec.max) + unit;
    case S::kInteger: return "an integer from " + formatNumber(spec.min) + " to " + formatNumber(spec.max) + unit;
    case S::kChoice:
    case S::kChoiceList:
    {
      const std::vector<std::string> choices = choicesOf(spec);
      std::string out = choices.size() == 1 ? "" : spec.type == S::kChoiceList ? "a list of " : "one of ";
      for (size_t i = 0; i < choices.size(); ++i) out += (i == 0 ? "" : ", ") + choices[i];
      return out;
    }
    case S::kText: return "text";
    case S::kNonEmpty: return "empty";
    case S::kHostPorts: return "host[:port]";
    case S::kEndpoints: return "host:port";
  }
  return "";
}

std::string checkSetting(const SettingSpec& spec, const std::string& text)
{
  const std::string t = coil::trim(text);
  if (spec.type == S::kNonEmpty)
    return t.empty() ? std::string(spec.key) + " is empty" : std::string();
  if (t.empty() || valid(spec, t)) return "";
  // A list names the entry that is wrong.
  std::string shown = t;
  if (spec.type == S::kHostPorts || spec.type == S::kEndpoints)
    for (const std::string& e : coil::split(t, ","))
      if (!e.empty() && !valid(spec, e))
      {
        shown = e;
        break;
      }
  return std::string(spec.key) + ": '" + shown + "' is not " + acceptedValues(spec);
}

std::string Settings::value(const SettingSpec& spec) const
{
  const std::string t = coil::trim(m_props.getProperty(spec.key));
  const std::string error = checkSetting(spec, t);
  if (!error.empty()) throw SettingError(error);
  if (t.empty() && spec.type != S::kNonEmpty) return spec.default_value != nullptr ? spec.default_value : "";
  return t;
}

bool Settings::flag(const std::string& key) const
{
  bool b = false;
  parseFlag(value(specOf(key)), b);
  return b;
}

double Settings::number(const std::string& key) const
{
  double v = 0;
  parseNumber(value(specOf(key)), v);
  return v;
}

long Settings::integer(const std::string& key) const
{
  long v = 0;
  parseInteger(value(specOf(key)), v);
  return v;
}

std::string Settings::text(const std::string& key) const
{
  const SettingSpec& spec = specOf(key);
  const std::string v = value(spec);
  if (spec.type != S::kChoiceList) return v;
  const std::vector<std::string> items = coil::split(v, ",");
  return items.empty() ? std::string() : items.front();
}

std::vector<std::string> Settings::list(const std::string& key) const
{
  std::vector<std::string> items;
  for (const std::string& e : coil::split(value(specOf(key)), ","))
    if (!e.empty()) items.push_back(e);
  return items;
}

std::string Settings::check() const
{
  for (const SettingSpec& spec : kSpecs)
  {
    if (m_props.findNode(spec.key) == nullptr) continue;
    const std::string error = checkSetting(spec, m_props.getProperty(spec.key));
    if (!error.empty()) return error;
  }
  return "";
}

coil::Properties Settings::managerDefaults()
{
  coil::Properties props;
  for (const SettingSpec& spec : kSpecs)
  {
    const std::string key = spec.key;
    if (spec.default_value != nullptr && key.compare(0, 9, "dataport.") != 0 && key.compare(0, 5, "port.") != 0)
      props.setProperty(key, spec.default_value);
  }
  return props;
}
}  // namespace RTC
