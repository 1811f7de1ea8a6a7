// String key/value configuration as a tree of dotted keys ("corba.nameservers"
// is node "corba" with child "nameservers"). Children keep their insertion
// order, so a profile or an rtc.conf file reads back in the order it was written.
#pragma once

#include <climits>
#include <istream>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace coil
{
typedef std::vector<std::string> vstring;

// A malformed line of an rtc.conf-style text; what() is one plain line such as
// "line 3: no ':' or '=' after key 'corba.nameservers'".
class PropertiesParseError : public std::runtime_error
{
 public:
  explicit PropertiesParseError(const std::string& what) : std::runtime_error(what) {}
};

class Properties
{
 public:
  // A root node (key "") or a single node named `key` holding `value`.
  Properties(const char* key = "", const char* value = "");
  // Key/value pairs taken from `defaults` until an empty key (the terminator) or
  // until `num` strings have been read; a key without its value is ignored.
  Properties(const char* const defaults[], long num = LONG_MAX);
  Properties(const Properties& other);
  Properties& operator=(const Properties& other);
  ~Properties();

  // The value at the dotted `key`; "" (or `def`) when the key is absent or empty.
  const std::string& getProperty(const std::string& key) const;
  const std::string& getProperty(const std::string& key, const std::string& def) const;
  // Sets the value at `key`, creating the nodes on the way; returns the old value.
  std::string setProperty(const std::string& key, const std::string& value);
  // The value at `key`, created empty when absent.
  std::string& operator[](const std::string& key);
  // The value at `key`, "" when absent.
  const std::string& operator[](const std::string& key) const;

  // Every key of this tree as a full dotted name relative to this node, in
  // insertion order. A key is a node holding a value or a node without children.
  std::vector<std::string> propertyNames() const;
  // Number of keys, as listed by propertyNames().
  int size() const;

  // The node at `key` (for example "dataport.inport"), or nullptr.
  Properties* findNode(const std::string& key) const;
  // The node at `key`, created when absent.
  Properties& getNode(const std::string& key);
  // Detaches the direct child `name` and hands it to the caller; nullptr when absent.
  std::unique_ptr<Properties> removeNode(const std::string& name);
  // Copies every key of `other` into this tree (existing keys are overwritten).
  Properties& operator<<(const Properties& other);

  const std::string& getName() const { return m_name; }
  const std::string& getValue() const { return m_value; }
  // Direct children in insertion order (owned by this node).
  std::vector<Properties*> getLeaf() const;

  // Reads rtc.conf syntax: one "key: value" or "key = value" per line, the key
  // a dotted name without blanks; blanks around key and value are dropped;
  // blank lines and lines starting with '#' or '!' are comments; a '\' at the
  // end of a line continues the value on the next line. The first malformed
  // line throws PropertiesParseError and leaves this tree unchanged.
  std::istream& load(std::istream& in);
  // Writes every key as "key: value", one per line, in insertion order.
  std::ostream& store(std::ostream& out) const;

 private:
  Properties* child(const std::string& name) const;
  Properties& ensureChild(const std::string& name);
  void collectNames(const std::string& prefix, std::vector<std::string>& names) const;

  std::string m_name;
  std::string m_value;
  std::vector<std::unique_ptr<Properties>> m_children;
};

// Splits `text` at every `delimiter`, trimming blanks from each item; an empty
// text gives no items.
vstring split(const std::string& text, const std::string& delimiter);
// `text` without leading and trailing blanks (spaces, tabs, CR, LF).
std::string trim(const std::string& text);
}  // namespace coil
