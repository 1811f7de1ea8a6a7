/*
 * Converts a SystemProfile to and from its XML form with libxml2. For output, formatSystemProfile
 * drives one Writer through the components, then the data and service connectors, with each
 * element opened, given its attributes, filled and ended in that order. For input,
 * parseSystemProfile builds a document tree and a Reader copies the values out of its nodes. The
 * names used on both sides must agree, so a change in a write function needs its match in Reader.
 * Failures on either side are thrown as RtcError.
 */
#include "SystemProfile.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlwriter.h>

#include <charconv>
#include <cstring>
#include <ctime>
#include <memory>

namespace rtctl
{
namespace
{
const char kRts[] = "http://www.openrtp.org/namespaces/rts";
const char kRtsExt[] = "http://www.openrtp.org/namespaces/rts_ext";
const char kXsi[] = "http://www.w3.org/2001/XMLSchema-instance";

const xmlChar* x(const char* text) { return reinterpret_cast<const xmlChar*>(text); }
const char* c(const xmlChar* text) { return reinterpret_cast<const char*>(text); }

// ---- writing ----

// `text` as XML 1.0 can hold it: every invalid UTF-8 sequence, control
// character (but tab, LF, CR) and non-character becomes U+FFFD.
std::string xmlText(const std::string& text, int& replaced)
{
  static const char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;)
  {
    const unsigned char b = s[i];
    // The lead byte's high bits give the sequence length: 0xE2 >> 4 is 14, so 3 bytes. A stray
    // continuation byte such as 0x80 matches no pattern and gets 0.
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    unsigned long cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = len > 0 && i + len <= n;
    // Each following byte must have the form 10xxxxxx and adds six bits: E2 82 AC gives 0x2, 0x82
    // and then 0x20AC. The length test above comes first, so no byte past the end is read.
    for (size_t k = 1; ok && k < len; ++k)
    {
      ok = (s[i + k] & 0xC0) == 0x80;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Smallest code point for each length, which rejects overlong forms: C0 80 decodes to 0, below
    // 0x80. The range test rejects UTF-16 surrogates, as with ED A0 80, which decodes to 0xD800.
    static const unsigned long kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    ok = ok && cp >= kSmallest[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF) && cp != 0xFFFE &&
         cp != 0xFFFF && (cp >= 0x20 || cp == '\t' || cp == '\n' || cp == '\r');
    if (ok)
      out.append(text, i, len);
    else
    {
      out += kReplacement;
      ++replaced;
      // A length of 0 would stall the loop, so it advances by one byte there, and also when the
      // sequence would run past the end.
      len = len == 0 || i + len > n ? 1 : len;
    }
    i += len;
  }
  return out;
}

// A rate as the shell writes it (a float with a fraction: "1000.0").
std::string rateText(double hz)
{
  char buf[64];
  // Gives the shortest form that reads back as the same double. 1000 comes out without a fraction
  // and gains .0, while 1e+05 holds an e and stays; the n in the search covers inf and nan.
  const auto result = std::to_chars(buf, buf + sizeof buf, hz);
  std::string text(buf, result.ptr);
  if (text.find_first_of(".en") == std::string::npos) text += ".0";
  return text;
}

// Wraps a libxml2 text writer over a memory buffer. start and end must pair up, and an element's
// attributes must be written before its children, because the start tag closes with the first
// child. finish comes last: it gives up the writer, so nothing can be written after it.
class Writer
{
 public:
  // The writer is created from the buffer, so m_buffer has to stay declared ahead of m_writer.
  Writer() : m_buffer(xmlBufferCreate()), m_writer(xmlNewTextWriterMemory(m_buffer, 0))
  {
    if (m_writer == nullptr) throw RtcError("save: out of memory");
    xmlTextWriterSetIndent(m_writer, 1);
    xmlTextWriterSetIndentString(m_writer, x("    "));
    check(xmlTextWriterStartDocument(m_writer, "1.0", "UTF-8", nullptr));
  }
  ~Writer()
  {
    // The writer goes first, as it still flushes into the buffer when freed.
    if (m_writer != nullptr) xmlFreeTextWriter(m_writer);
    xmlBufferFree(m_buffer);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void start(const char* name) { check(xmlTextWriterStartElement(m_writer, x(name))); }
  void end() { check(xmlTextWriterEndElement(m_writer)); }
  // Empty values are left out, as the shell leaves them out.
  void attribute(const char* name, const std::string& value)
  {
    if (value.empty()) return;
    // libxml2 escapes markup characters in the value; xmlText replaces what escaping cannot
    // express.
    check(xmlTextWriterWriteAttribute(m_writer, x(name), x(xmlText(value, replaced).c_str())));
  }
  // <rtsExt:Properties rtsExt:name=".." rtsExt:value=".."/>
  void property(const std::string& name, const std::string& value)
  {
    start("rtsExt:Properties");
    attribute("rtsExt:name", name);
    attribute("rtsExt:value", value);
    end();
  }
  std::string finish()
  {
    check(xmlTextWriterEndDocument(m_writer));
    // Freeing the writer flushes the rest of the output into the buffer, so it comes before the
    // content is read. The null keeps the destructor from freeing it again.
    xmlFreeTextWriter(m_writer);
    m_writer = nullptr;
    return std::string(c(xmlBufferContent(m_buffer)), static_cast<size_t>(xmlBufferLength(m_buffer)));
  }

  // Running total of U+FFFD substitutions over the attribute values written.
  int replaced = 0;

 private:
  static void check(int rc)
  {
    if (rc < 0) throw RtcError("save: the XML writer failed");
  }

  xmlBufferPtr m_buffer;
  xmlTextWriterPtr m_writer;
};

void writePort(Writer& w, const char* element, const ProfilePortRef& port)
{
  w.start(element);
  w.attribute("xsi:type", "rtsExt:target_port_ext");
  w.attribute("rts:componentId", port.component_id);
  w.attribute("rts:instanceName", port.instance_name);
  w.attribute("rts:portName", port.port_name);
  w.property("COMPONENT_PATH_ID", port.path_uri);
  w.end();
}

void writeComponent(Writer& w, const ProfileComponent& comp)
{
  w.start("rts:Components");
  w.attribute("xsi:type", "rtsExt:component_ext");
  w.attribute("rts:id", comp.id);
  w.attribute("rts:pathUri", comp.path_uri);
  w.attribute("rts:activeConfigurationSet", comp.active_set);
  w.attribute("rts:instanceName", comp.instance_name);
  w.attribute("rts:compositeType", "None");
  w.attribute("rts:isRequired", "true");
  w.attribute("rtsExt:visible", "true");
  for (const std::string& port : comp.data_ports)
  {
    w.start("rts:DataPorts");
    w.attribute("xsi:type", "rtsExt:dataport_ext");
    w.attribute("rts:name", port);
    w.attribute("rtsExt:visible", "true");
    w.end();
  }
  for (const std::string& port : comp.service_ports)
  {
    w.start("rts:ServicePorts");
    w.attribute("xsi:type", "rtsExt:serviceport_ext");
    w.attribute("rts:name", port);
    w.end();
  }
  for (const ProfileConfigurationSet& set : comp.sets)
  {
    w.start("rts:ConfigurationSets");
    w.attribute("rts:id", set.id);
    for (const auto& [name, value] : set.data)
    {
      w.start("rts:ConfigurationData");
      w.attribute("rts:name", name);
      // An empty value leaves rts:data out, and Reader turns the absent attribute back into an
      // empty string.
      w.attribute("rts:data", value);
      w.end();
    }
    w.end();
  }
  for (const ProfileContext& ec : comp.contexts)
  {
    w.start("rts:ExecutionContexts");
    w.attribute("xsi:type", "rtsExt:execution_context_ext");
    w.attribute("rts:id", ec.id);
    w.attribute("rts:kind", ec.kind);
    w.attribute("rts:rate", rateText(ec.rate_hz));
    w.end();
  }
  w.start("rtsExt:Location");
  for (const char* key : {"rtsExt:x", "rtsExt:y", "rtsExt:height", "rtsExt:width"}) w.attribute(key, "0");
  w.attribute("rtsExt:direction", "down");
  w.end();
  w.property("IOR", comp.ior);
  w.end();
}

void writeConnector(Writer& w, const ProfileConnector& conn)
{
  w.start(conn.data ? "rts:DataPortConnectors" : "rts:ServicePortConnectors");
  w.attribute("xsi:type", conn.data ? "rtsExt:dataport_connector_ext" : "rtsExt:serviceport_connector_ext");
  w.attribute("rts:connectorId", conn.id);
  w.attribute("rts:name", conn.name);
  // These four have no counterpart on service connectors, and Reader::connector reads them for
  // data connectors alone.
  if (conn.data)
  {
    w.attribute("rts:dataType", conn.data_type);
    w.attribute("rts:interfaceType", conn.interface_type);
    w.attribute("rts:dataflowType", conn.dataflow_type);
    w.attribute("rts:subscriptionType", conn.subscription_type);
  }
  writePort(w, conn.data ? "rts:sourceDataPort" : "rts:sourceServicePort", conn.source);
  writePort(w, conn.data ? "rts:targetDataPort" : "rts:targetServicePort", conn.target);
  for (const auto& [name, value] : conn.properties) w.property(name, value);
  w.end();
}

// ---- reading ----

struct XmlFree
{
  // xmlGetNsProp returns a copy that the caller must release with xmlFree.
  void operator()(xmlChar* text) const { xmlFree(text); }
};
typedef std::unique_ptr<xmlChar, XmlFree> XmlString;

// Turns tree nodes into profile structs. It holds only the file name, for messages; the strings it
// returns are copies, so the result outlives the document.
class Reader
{
 public:
  explicit Reader(const std::string& file) : m_file(file) {}

  [[noreturn]] void fail(const xmlNode* node, const std::string& why) const
  {
    throw RtcError(m_file + ": line " + std::to_string(node->line) + ": " + why);
  }

  static bool is(const xmlNode* node, const char* ns, const char* local)
  {
    // The type test comes first, so text and comment nodes are passed over. An element in no
    // namespace matches only when ns is null.
    return node->type == XML_ELEMENT_NODE && std::strcmp(c(node->name), local) == 0 &&
           (ns == nullptr || (node->ns != nullptr && std::strcmp(c(node->ns->href), ns) == 0));
  }

  // The children named `local` in namespace `ns` (any namespace when null).
  static std::vector<const xmlNode*> children(const xmlNode* parent, const char* ns, const char* local)
  {
    std::vector<const xmlNode*> found;
    for (const xmlNode* n = parent->children; n != nullptr; n = n->next)
      if (is(n, ns, local)) found.push_back(n);
    return found;
  }

  // The attribute `local` of namespace `ns` ("" when absent).
  static std::string attribute(const xmlNode* node, const char* ns, const char* local)
  {
    XmlString value(xmlGetNsProp(node, x(local), x(ns)));
    return value == nullptr ? std::string() : std::string(c(value.get()));
  }

  std::string required(const xmlNode* node, const char* local) const
  {
    std::string value = attribute(node, kRts, local);
    // An empty attribute counts as missing, since attribute returns the same for both.
    if (value.empty()) fail(node, "rts:" + std::string(c(node->name)) + " without rts:" + local);
    return value;
  }

  // rtsExt:Properties children, as name/value pairs.
  static NamedValues properties(const xmlNode* parent)
  {
    NamedValues values;
    // Any namespace is accepted for the element, but its name and value are read from rtsExt.
    // Pairs keep document order and duplicates stay.
    for (const xmlNode* p : children(parent, nullptr, "Properties"))
      values.emplace_back(attribute(p, kRtsExt, "name"), attribute(p, kRtsExt, "value"));
    return values;
  }

  ProfileComponent component(const xmlNode* node) const
  {
    ProfileComponent comp;
    comp.line = node->line;
    comp.id = required(node, "id");
    comp.path_uri = required(node, "pathUri");
    comp.instance_name = required(node, "instanceName");
    comp.active_set = attribute(node, kRts, "activeConfigurationSet");
    for (const xmlNode* p : children(node, kRts, "DataPorts")) comp.data_ports.push_back(required(p, "name"));
    for (const xmlNode* p : children(node, kRts, "ServicePorts")) comp.service_ports.push_back(required(p, "name"));
    for (const xmlNode* s : children(node, kRts, "ConfigurationSets"))
    {
      ProfileConfigurationSet set;
      set.id = required(s, "id");
      for (const xmlNode* d : children(s, kRts, "ConfigurationData"))
        set.data.emplace_back(required(d, "name"), attribute(d, kRts, "data"));
      comp.sets.push_back(std::move(set));
    }
    for (const xmlNode* e : children(node, kRts, "ExecutionContexts"))
    {
      ProfileContext ec;
      ec.id = required(e, "id");
      ec.kind = attribute(e, kRts, "kind");
      // atof gives 0 when the rate is absent or not a number, so neither is an error here; 1000.0
      // reads as 1000.
      ec.rate_hz = std::atof(attribute(e, kRts, "rate").c_str());
      comp.contexts.push_back(ec);
    }
    // If IOR occurs more than once, the last one is kept.
    for (const auto& [name, value] : properties(node))
      if (name == "IOR") comp.ior = value;
    return comp;
  }

  ProfilePortRef port(const xmlNode* parent, const char* local) const
  {
    const std::vector<const xmlNode*> found = children(parent, kRts, local);
    // Exactly one element must match. A data connector without a target fails with "needs one
    // rts:targetDataPort, has 0".
    if (found.size() != 1)
      fail(parent, "rts:" + std::string(c(parent->name)) + " needs one rts:" + local + ", has " +
                       std::to_string(found.size()));
    ProfilePortRef ref;
    ref.component_id = required(found[0], "componentId");
    ref.instance_name = required(found[0], "instanceName");
    ref.port_name = required(found[0], "portName");
    for (const auto& [name, value] : properties(found[0]))
      if (name == "COMPONENT_PATH_ID") ref.path_uri = value;
    return ref;
  }

  ProfileConnector connector(const xmlNode* node, bool data) const
  {
    ProfileConnector conn;
    conn.data = data;
    conn.line = node->line;
    // Unlike a component's id, these may be absent and then stay empty.
    conn.id = attribute(node, kRts, "connectorId");
    conn.name = attribute(node, kRts, "name");
    if (data)
    {
      conn.data_type = attribute(node, kRts, "dataType");
      conn.interface_type = attribute(node, kRts, "interfaceType");
      conn.dataflow_type = attribute(node, kRts, "dataflowType");
      conn.subscription_type = attribute(node, kRts, "subscriptionType");
    }
    conn.source = port(node, data ? "sourceDataPort" : "sourceServicePort");
    conn.target = port(node, data ? "targetDataPort" : "targetServicePort");
    conn.properties = properties(node);
    return conn;
  }

 private:
  std::string m_file;
};
}  // namespace

std::string formatSystemProfile(const SystemProfile& profile, int& replaced)
{
  Writer w;
  w.start("rts:RtsProfile");
  // Element names carry their prefixes as plain text, so the root must declare all three for the
  // elements that use them.
  w.attribute("xmlns:rts", kRts);
  w.attribute("xmlns:rtsExt", kRtsExt);
  w.attribute("xmlns:xsi", kXsi);
  w.attribute("rts:id", profile.id);
  w.attribute("rts:abstract", profile.abstract);
  w.attribute("rts:creationDate", profile.created);
  w.attribute("rts:updateDate", profile.updated);
  w.attribute("rts:version", "0.2");
  for (const ProfileComponent& comp : profile.components) writeComponent(w, comp);
  // Two passes group the connectors by kind. parseSystemProfile collects them in the same
  // grouping, so a mixed list comes back with data connectors first.
  for (const ProfileConnector& conn : profile.connectors)
    if (conn.data) writeConnector(w, conn);
  for (const ProfileConnector& conn : profile.connectors)
    if (!conn.data) writeConnector(w, conn);
  w.end();
  std::string text = w.finish();
  replaced = w.replaced;
  return text;
}

SystemProfile parseSystemProfile(const std::string& text, const std::string& file)
{
  // No network, no entity loading; errors come back here, none is printed.
  std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)> context(xmlNewParserCtxt(), &xmlFreeParserCtxt);
  if (context == nullptr) throw RtcError(file + ": out of memory");
  // The tree must live until the profile is filled, since root and the nodes below point into it.
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
      xmlCtxtReadMemory(context.get(), text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                        XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
      &xmlFreeDoc);
  // Malformed XML gives no tree. The error belongs to the context, which must therefore still
  // exist here; libxml2 ends its messages with a newline, trimmed below.
  if (doc == nullptr)
  {
    const xmlError* e = xmlCtxtGetLastError(context.get());
    std::string why = e != nullptr && e->message != nullptr ? e->message : "not XML";
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    throw RtcError(file + ": line " + std::to_string(e != nullptr ? e->line : 0) + ": " + why);
  }
  // Refusing a document type also rules out entities the file would define itself.
  if (doc->intSubset != nullptr) throw RtcError(file + ": not a system profile (it declares a document type)");
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (root == nullptr || !Reader::is(root, kRts, "RtsProfile"))
    throw RtcError(file + ": not a system profile (the root element is not rts:RtsProfile)");

  Reader reader(file);
  SystemProfile profile;
  profile.id = Reader::attribute(root, kRts, "id");
  profile.abstract = Reader::attribute(root, kRts, "abstract");
  profile.created = Reader::attribute(root, kRts, "creationDate");
  profile.updated = Reader::attribute(root, kRts, "updateDate");
  for (const xmlNode* n : Reader::children(root, kRts, "Components")) profile.components.push_back(reader.component(n));
  for (const xmlNode* n : Reader::children(root, kRts, "DataPortConnectors"))
    profile.connectors.push_back(reader.connector(n, true));
  for (const xmlNode* n : Reader::children(root, kRts, "ServicePortConnectors"))
    profile.connectors.push_back(reader.connector(n, false));
  return profile;
}
}  // namespace rtctl
