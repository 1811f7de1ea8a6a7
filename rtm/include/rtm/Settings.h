// The typed configuration layer: every key the RT layer reads (manager,
// execution context and connector keys) is declared once in a table with its
// type, accepted range and default, and parsed here and nowhere else. An
// invalid value gives one line: "<key>: '<value>' is not <what is accepted>".
//
// Adding a key is one table entry in Settings.cpp, for example
//   {"manager.cpu_dma_latency", SettingSpec::kInteger, "-1", -1, 2000000000},
// and code then reads it with Settings(props).integer("manager.cpu_dma_latency").
#pragma once

#include <coil/Properties.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace RTC
{
// The type and accepted values of one configuration key.
struct SettingSpec
{
  enum Type
  {
    kFlag,       // YES/NO, TRUE/FALSE, 1/0 (any case)
    kNumber,     // finite decimal number in [min, max]
    kInteger,    // whole decimal number in [min, max]
    kChoice,     // one of `choices` ("a|b|c")
    kChoiceList, // comma-separated items of `choices`; the first one is used
    kText,       // any text
    kNonEmpty,   // any text but the empty one
    kHostPorts,  // comma-separated host[:port] (port 1..65535), or corbaloc:/corbaname:/IOR: entries
    kEndpoints,  // comma-separated host:port, :port, host, all or all:port (port 0..65535)
  };
  const char* key;
  Type type;
  // The value of an absent or empty key; nullptr: the key has none (absent
  // stays absent, readers give "" / false / 0).
  const char* default_value;
  double min = 0;
  double max = 0;
  const char* choices = "";
  const char* unit = "";  // shown after a range: "Hz", "s", "ms"
};

// A value that does not parse as its key's type; what() is the one line.
class SettingError : public std::runtime_error
{
 public:
  explicit SettingError(const std::string& line) : std::runtime_error(line) {}
};

// Every key of the table, in table order.
const std::vector<SettingSpec>& settingSpecs();
// The entry of `key`, or nullptr when the key is not in the table.
const SettingSpec* findSetting(const std::string& key);
// "" when `text` is a valid value of `spec` (the empty text stands for the
// default, except for kNonEmpty), else the one line naming key, value and
// what is accepted.
std::string checkSetting(const SettingSpec& spec, const std::string& text);
// What `spec` accepts, as the error line puts it ("YES or NO", "a number from
// 0.001 to 100000 (Hz)", "one of flush, new, periodic").
std::string acceptedValues(const SettingSpec& spec);

// The parsers the table uses, for values that are not configuration keys
// (configuration parameters of components, command-line arguments).
bool parseFlag(const std::string& text, bool& value);
bool parseNumber(const std::string& text, double& value);
bool parseInteger(const std::string& text, long& value);

// Typed reads of table keys from one set of properties; an absent or empty
// key gives the table's default. Each getter throws SettingError for an
// invalid value and std::logic_error for a key not in the table.
class Settings
{
 public:
  explicit Settings(const coil::Properties& props) : m_props(props) {}

  bool flag(const std::string& key) const;
  double number(const std::string& key) const;
  long integer(const std::string& key) const;
  // kText, kNonEmpty and kChoice keys; for kChoiceList the first item.
  std::string text(const std::string& key) const;
  // The comma-separated items of the value (blanks trimmed, empty items dropped).
  std::vector<std::string> list(const std::string& key) const;

  // "" when every table key set in the properties is valid, else the first
  // error line (table order).
  std::string check() const;

  // Defaults of the manager's keys (all but the connector keys) that have
  // one, in table order: the manager's configuration before rtc.conf and -o.
  static coil::Properties managerDefaults();

 private:
  std::string value(const SettingSpec& spec) const;
  const coil::Properties& m_props;
};
}  // namespace RTC
