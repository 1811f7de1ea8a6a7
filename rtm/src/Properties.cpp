/*
 * Keeps configuration text as a tree of named nodes: a dotted key is a path of child names, and
 * each node holds a value and owns its children in insertion order. Writes go through getNode,
 * which creates the missing nodes on the path, while lookups go through findNode, which creates
 * none. Loading parses into a separate tree and merges it with operator<<, and that merge, size
 * and store all rely on the key list built by collectNames.
 */
#include <coil/Properties.h>

#include <sstream>

namespace coil
{
namespace
{
// getProperty returns a reference to this string for a missing key, so it has to outlive the call.
const std::string kEmpty;
const char* const kBlanks = " \t\r\n";

// The segments of a dotted key; "" gives no segment (the node itself).
vstring keyPath(const std::string& key)
{
  // "a.b" gives "a" and "b"; "a..b" gives an empty middle segment and "a." an empty last one,
  // which load rejects.
  vstring path;
  if (key.empty()) return path;
  std::string::size_type begin = 0;
  for (;;)
  {
    const std::string::size_type dot = key.find('.', begin);
    path.push_back(key.substr(begin, dot == std::string::npos ? std::string::npos : dot - begin));
    if (dot == std::string::npos) return path;
    begin = dot + 1;
  }
}

bool endsInContinuation(const std::string& line)
{
  // An odd number of trailing backslashes: the last one is not escaped.
  std::string::size_type n = 0;
  for (auto it = line.rbegin(); it != line.rend() && *it == '\\'; ++it) ++n;
  return n % 2 == 1;
}

std::string lineError(int line_no, const std::string& what)
{
  return "line " + std::to_string(line_no) + ": " + what;
}
}  // namespace

std::string trim(const std::string& text)
{
  const std::string::size_type first = text.find_first_not_of(kBlanks);
  // For blank text the position is npos, and substr would throw out_of_range on it.
  if (first == std::string::npos) return std::string();
  const std::string::size_type last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

vstring split(const std::string& text, const std::string& delimiter)
{
  vstring items;
  // Empty text gives no items, but empty fields are kept: "a,,b" split at "," gives three items
  // and "a," gives two.
  if (text.empty()) return items;
  std::string::size_type begin = 0;
  for (;;)
  {
    const std::string::size_type at = text.find(delimiter, begin);
    items.push_back(trim(text.substr(begin, at == std::string::npos ? std::string::npos : at - begin)));
    if (at == std::string::npos) return items;
    begin = at + delimiter.size();
  }
}

Properties::Properties(const char* key, const char* value)
  : m_name(key != nullptr ? key : ""), m_value(value != nullptr ? value : "")
{
}

Properties::Properties(const char* const defaults[], long num)
{
  // Keys and values alternate. With num = 5 the pairs at 0 and 2 are read and element 4 is
  // ignored; a null or empty key ends the table earlier.
  for (long i = 0; i + 1 < num && defaults[i] != nullptr && defaults[i][0] != '\0'; i += 2)
  {
    if (defaults[i + 1] == nullptr) break;
    setProperty(trim(defaults[i]), defaults[i + 1]);
  }
}

Properties::Properties(const Properties& other) : m_name(other.m_name), m_value(other.m_value)
{
  for (const auto& c : other.m_children) m_children.push_back(std::make_unique<Properties>(*c));
}

Properties& Properties::operator=(const Properties& other)
{
  if (this == &other) return *this;
  // The copy is finished before any member changes, because other may be a node below this one and
  // would be destroyed when m_children is replaced.
  Properties copy(other);
  m_name = std::move(copy.m_name);
  m_value = std::move(copy.m_value);
  m_children = std::move(copy.m_children);
  return *this;
}

Properties::~Properties() = default;

Properties* Properties::child(const std::string& name) const
{
  for (const auto& c : m_children)
    if (c->m_name == name) return c.get();
  return nullptr;
}

Properties& Properties::ensureChild(const std::string& name)
{
  if (Properties* c = child(name)) return *c;
  // Children are held by pointer, so references to existing nodes stay valid when the vector
  // grows.
  m_children.push_back(std::make_unique<Properties>(name.c_str(), ""));
  return *m_children.back();
}

Properties* Properties::findNode(const std::string& key) const
{
  const Properties* node = this;
  for (const std::string& segment : keyPath(key))
  {
    node = node->child(segment);
    if (node == nullptr) return nullptr;
  }
  return const_cast<Properties*>(node);
}

Properties& Properties::getNode(const std::string& key)
{
  Properties* node = this;
  // An empty key yields this node itself; otherwise even a caller that only reads leaves new empty
  // nodes behind.
  for (const std::string& segment : keyPath(key)) node = &node->ensureChild(segment);
  return *node;
}

std::unique_ptr<Properties> Properties::removeNode(const std::string& name)
{
  for (auto it = m_children.begin(); it != m_children.end(); ++it)
  {
    // Only direct children are compared, and the name is not split at dots. The caller takes
    // ownership of the detached subtree.
    if ((*it)->m_name != name) continue;
    std::unique_ptr<Properties> removed = std::move(*it);
    m_children.erase(it);
    return removed;
  }
  return nullptr;
}

const std::string& Properties::getProperty(const std::string& key) const
{
  const Properties* node = findNode(key);
  return node != nullptr ? node->m_value : kEmpty;
}

const std::string& Properties::getProperty(const std::string& key, const std::string& def) const
{
  const std::string& value = getProperty(key);
  // A key that is present with an empty value also gets the default. The result may refer to def,
  // so it lasts no longer than that argument.
  return value.empty() ? def : value;
}

std::string Properties::setProperty(const std::string& key, const std::string& value)
{
  std::string& slot = getNode(key).m_value;
  std::string old = std::move(slot);
  slot = value;
  return old;
}

std::string& Properties::operator[](const std::string& key)
{
  return getNode(key).m_value;
}

const std::string& Properties::operator[](const std::string& key) const
{
  return getProperty(key);
}

void Properties::collectNames(const std::string& prefix, std::vector<std::string>& names) const
{
  for (const auto& c : m_children)
  {
    const std::string name = prefix.empty() ? c->m_name : prefix + "." + c->m_name;
    // A node with children but no value is only a path: setting "a.b" lists "a.b" alone, and "a"
    // is listed too once it has a value.
    if (!c->m_value.empty() || c->m_children.empty()) names.push_back(name);
    c->collectNames(name, names);
  }
}

std::vector<std::string> Properties::propertyNames() const
{
  std::vector<std::string> names;
  collectNames("", names);
  return names;
}

int Properties::size() const
{
  return static_cast<int>(propertyNames().size());
}

Properties& Properties::operator<<(const Properties& other)
{
  for (const std::string& key : other.propertyNames()) setProperty(key, other.getProperty(key));
  return *this;
}

std::vector<Properties*> Properties::getLeaf() const
{
  std::vector<Properties*> leaves;
  for (const auto& c : m_children) leaves.push_back(c.get());
  return leaves;
}

std::istream& Properties::load(std::istream& in)
{
  // Parsing into a separate tree leaves this one unchanged when a later line throws.
  Properties parsed;
  std::string raw;
  int line_no = 0;
  while (std::getline(in, raw))
  {
    ++line_no;
    const int first_line = line_no;
    std::string line = trim(raw);
    // Comments are recognised before continuations, so a comment ending in a backslash does not
    // swallow the next line.
    if (line.empty() || line[0] == '#' || line[0] == '!') continue;
    while (endsInContinuation(line))
    {
      line.pop_back();
      if (!std::getline(in, raw))
        throw PropertiesParseError(lineError(first_line, "the text ends inside a continued line"));
      ++line_no;
      // Indentation of the continued line is dropped, but blanks before the backslash stay: "a: b
      // \" followed by "  c" becomes "a: b c".
      line += trim(raw);
    }
    const std::string::size_type sep = line.find_first_of(":=");
    if (sep == std::string::npos)
      throw PropertiesParseError(lineError(first_line, "no ':' or '=' after key '" + line + "'"));
    const std::string key = trim(line.substr(0, sep));
    if (key.empty()) throw PropertiesParseError(lineError(first_line, "a value without a key"));
    if (key.find_first_of(kBlanks) != std::string::npos)
      throw PropertiesParseError(lineError(first_line, "blank inside key '" + key + "'"));
    for (const std::string& segment : keyPath(key))
      if (segment.empty())
        throw PropertiesParseError(lineError(first_line, "empty name between dots in key '" + key + "'"));
    parsed.setProperty(key, trim(line.substr(sep + 1)));
  }
  *this << parsed;
  // The loop ends only when getline fails, so the returned stream tests false even after a good
  // load; errors in the text arrive as exceptions.
  return in;
}

std::ostream& Properties::store(std::ostream& out) const
{
  for (const std::string& key : propertyNames()) out << key << ": " << getProperty(key) << "\n";
  return out;
}
}  // namespace coil
