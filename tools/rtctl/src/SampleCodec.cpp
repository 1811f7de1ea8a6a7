/*
 * Converts samples of the RTC timed data types between CDR bytes, command-line words and printed
 * lines. The SampleCodec constructor looks its type name up in kTypes once and keeps an element
 * kind and a sequence flag; the other methods choose their work from that pair. A Sample carries
 * the time stamp and its values in one of two vectors: numbers for numeric and boolean kinds,
 * texts for characters and strings. decode() walks the bytes with a Reader and encode() mirrors
 * the same layout with a Writer, so swapByteOrder() is just one after the other. parse() builds a
 * Sample from words, and format() and appendCsvValues() print one.
 */
#include <rtctl/SampleCodec.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace rtctl
{
namespace
{
// One row of the type table: the bare name left after findType() has stripped the module, and how
// the data member is laid out on the wire.
struct TypeEntry
{
  const char* name;
  ElementKind kind;
  bool sequence;
};

// A type listed here needs nothing more as long as its element kind exists. TimedState shares the
// layout of TimedShort, so both map to Short.
const TypeEntry kTypes[] = {
    {"TimedState", ElementKind::Short, false},      {"TimedShort", ElementKind::Short, false},
    {"TimedLong", ElementKind::Long, false},        {"TimedUShort", ElementKind::UShort, false},
    {"TimedULong", ElementKind::ULong, false},      {"TimedFloat", ElementKind::Float, false},
    {"TimedDouble", ElementKind::Double, false},    {"TimedChar", ElementKind::Char, false},
    {"TimedBoolean", ElementKind::Boolean, false},  {"TimedOctet", ElementKind::Octet, false},
    {"TimedString", ElementKind::String, false},    {"TimedShortSeq", ElementKind::Short, true},
    {"TimedLongSeq", ElementKind::Long, true},      {"TimedUShortSeq", ElementKind::UShort, true},
    {"TimedULongSeq", ElementKind::ULong, true},    {"TimedFloatSeq", ElementKind::Float, true},
    {"TimedDoubleSeq", ElementKind::Double, true},  {"TimedCharSeq", ElementKind::Char, true},
    {"TimedBooleanSeq", ElementKind::Boolean, true}, {"TimedOctetSeq", ElementKind::Octet, true},
    {"TimedStringSeq", ElementKind::String, true},
};

// "IDL:RTC/TimedLong:1.0", "RTC/TimedLong", "RTC::TimedLong" and "TimedLong"
// all name RTC::TimedLong; other modules do not.
const TypeEntry* findType(const std::string& type)
{
  std::string t = type;
  // Comparing from position 0 is valid on short and empty strings too, so an empty type name runs
  // through to the nullptr at the end.
  if (t.compare(0, 4, "IDL:") == 0)
  {
    const size_t colon = t.rfind(':');
    // In "IDL:RTC/TimedLong:1.0" the last colon is at 17, so the 13 characters from 4 on are the
    // name. A last colon at 3 is the one of "IDL:" itself, which means that there is no version
    // part.
    if (colon == 3 || t.compare(colon, std::string::npos, ":1.0") != 0) return nullptr;
    t = t.substr(4, colon - 4);
  }
  for (const char* prefix : {"RTC/", "RTC::"})
    if (t.compare(0, std::strlen(prefix), prefix) == 0) t = t.substr(std::strlen(prefix));
  for (const TypeEntry& e : kTypes)
    if (t == e.name) return &e;
  return nullptr;
}

// Samples can come in either byte order; Reader and Writer swap bytes only where the sample's
// order differs from this one.
constexpr bool kHostLittle = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// Reads CDR with alignment relative to the start of the buffer.
class Reader
{
 public:
  // The bytes are not copied, so the buffer must outlive the Reader. m_pos never passes m_n, which
  // keeps the unsigned m_n - m_pos from wrapping.
  Reader(const std::uint8_t* bytes, size_t size, bool little) : m_b(bytes), m_n(size), m_swap(little != kHostLittle) {}

  bool align(size_t a)
  {
    // Rounds up to the next multiple of a: position 13 with a = 8 gives 20 / 8 * 8 = 16, and 16
    // stays 16.
    const size_t p = (m_pos + a - 1) / a * a;
    if (p > m_n) return false;
    m_pos = p;
    return true;
  }
  template <class T>
  bool read(T& value)
  {
    // CDR aligns a primitive to its own size. A failed read leaves value unset but may already
    // have skipped padding, so the caller has to give up on the buffer.
    if (!align(sizeof(T)) || m_n - m_pos < sizeof(T)) return false;
    std::uint8_t raw[sizeof(T)];
    // Copying through raw avoids an unaligned access, since bytes itself may start at any address.
    // For one-byte types the swap loop runs zero times.
    std::memcpy(raw, m_b + m_pos, sizeof(T));
    if (m_swap)
      for (size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(raw[i], raw[sizeof(T) - 1 - i]);
    std::memcpy(&value, raw, sizeof(T));
    m_pos += sizeof(T);
    return true;
  }
  bool readString(std::string& text)
  {
    std::uint32_t len = 0;
    // The length counts the closing NUL, so "abc" has length 4 and even an empty string has length
    // 1. The check against the bytes left must come before the look at the last byte, which could
    // otherwise lie outside the buffer.
    if (!read(len) || len == 0 || m_n - m_pos < len || m_b[m_pos + len - 1] != 0) return false;
    text.assign(reinterpret_cast<const char*>(m_b + m_pos), len - 1);
    // A NUL inside the text is refused, matching parse(), which does not accept one either.
    if (text.find('\0') != std::string::npos) return false;
    m_pos += len;
    return true;
  }
  size_t remaining() const { return m_n - m_pos; }
  bool atEnd() const { return m_pos == m_n; }

 private:
  const std::uint8_t* m_b;
  size_t m_n;
  size_t m_pos = 0;
  bool m_swap;
};

class Writer
{
 public:
  // Clears the target because alignment is counted from the start of the vector: bytes already
  // there would shift the padding. The Writer keeps a reference, so the vector must outlive it.
  Writer(std::vector<std::uint8_t>& out, bool little) : m_out(out), m_swap(little != kHostLittle) { m_out.clear(); }
  template <class T>
  void write(T value)
  {
    // Pads with zeros up to a multiple of the value's size: a double after 12 bytes starts at (12
    // + 7) / 8 * 8 = 16.
    m_out.resize((m_out.size() + sizeof(T) - 1) / sizeof(T) * sizeof(T), 0);
    std::uint8_t raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    if (m_swap)
      for (size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(raw[i], raw[sizeof(T) - 1 - i]);
    m_out.insert(m_out.end(), raw, raw + sizeof(T));
  }
  void writeString(const std::string& text)
  {
    write(static_cast<std::uint32_t>(text.size() + 1));
    m_out.insert(m_out.end(), text.begin(), text.end());
    m_out.push_back(0);
  }

 private:
  std::vector<std::uint8_t>& m_out;
  bool m_swap;
};

// Appends one element to the vector that fits its kind. A double holds each of these integer kinds
// and float exactly, so a value survives decoding and encoding again.
bool readElement(Reader& r, ElementKind kind, Sample& s)
{
  switch (kind)
  {
    case ElementKind::Short: { std::int16_t v; if (!r.read(v)) return false; s.numbers.push_back(v); return true; }
    case ElementKind::UShort: { std::uint16_t v; if (!r.read(v)) return false; s.numbers.push_back(v); return true; }
    case ElementKind::Long: { std::int32_t v; if (!r.read(v)) return false; s.numbers.push_back(v); return true; }
    case ElementKind::ULong: { std::uint32_t v; if (!r.read(v)) return false; s.numbers.push_back(v); return true; }
    case ElementKind::Float: { float v; if (!r.read(v)) return false; s.numbers.push_back(v); return true; }
    case ElementKind::Double: { double v; if (!r.read(v)) return false; s.numbers.push_back(v); return true; }
    case ElementKind::Octet: { std::uint8_t v; if (!r.read(v)) return false; s.numbers.push_back(v); return true; }
    case ElementKind::Boolean:
    {
      std::uint8_t v;
      // A CDR boolean is 0 or 1; another value means that the bytes are not what the type says.
      if (!r.read(v) || v > 1) return false;
      s.numbers.push_back(v);
      return true;
    }
    case ElementKind::Char:
    {
      char v;
      if (!r.read(v)) return false;
      // Built with an explicit length of 1, so that a NUL character is kept as a one-character
      // text rather than an empty one.
      s.texts.emplace_back(1, v);
      return true;
    }
    case ElementKind::String:
    {
      std::string v;
      if (!r.readString(v)) return false;
      s.texts.push_back(std::move(v));
      return true;
    }
  }
  return false;
}

// Writes element i, which must exist in the vector of its kind. The casts need a number within the
// target's range, as readElement() and parseNumber() deliver; converting an out-of-range double to
// an integer is undefined, so code that fills a Sample itself must keep to the range.
void writeElement(Writer& w, ElementKind kind, const Sample& s, size_t i)
{
  switch (kind)
  {
    case ElementKind::Short: w.write(static_cast<std::int16_t>(s.numbers[i])); break;
    case ElementKind::UShort: w.write(static_cast<std::uint16_t>(s.numbers[i])); break;
    case ElementKind::Long: w.write(static_cast<std::int32_t>(s.numbers[i])); break;
    case ElementKind::ULong: w.write(static_cast<std::uint32_t>(s.numbers[i])); break;
    case ElementKind::Float: w.write(static_cast<float>(s.numbers[i])); break;
    case ElementKind::Double: w.write(s.numbers[i]); break;
    case ElementKind::Octet:
    case ElementKind::Boolean: w.write(static_cast<std::uint8_t>(s.numbers[i])); break;
    case ElementKind::Char: w.write(s.texts[i].empty() ? '\0' : s.texts[i][0]); break;
    case ElementKind::String: w.writeString(s.texts[i]); break;
  }
}

// Accepts a word only if all of it is a value of the kind and within range. value counts only when
// the result is true. Characters and strings do not come here, as parse() handles them first.
bool parseNumber(const std::string& text, ElementKind kind, double& value)
{
  if (kind == ElementKind::Boolean)
  {
    if (text == "true" || text == "1") value = 1;
    else if (text == "false" || text == "0") value = 0;
    else return false;
    return true;
  }
  if (kind == ElementKind::Float || kind == ElementKind::Double)
  {
    // strtod skips leading white space by itself, so " 1" has to be refused here.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
    // fail a good number. "1e999" is refused this way, while a literal "inf" or "nan" is accepted.
    errno = 0;
    value = std::strtod(text.c_str(), &end);
    if (*end != '\0' || errno == ERANGE) return false;
    // A number such as 1e39 is a fine double but too large for a float. Infinity and NaN exist in
    // both and pass.
    if (kind == ElementKind::Float && std::isfinite(value) && std::fabs(value) > std::numeric_limits<float>::max())
      return false;
    return true;
  }
  long long v = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  // from_chars takes a minus sign but no plus sign, so the plus of "+7" is skipped by hand.
  if (first != last && *first == '+') ++first;
  const std::from_chars_result r = std::from_chars(first, last, v);
  // Requiring the parse to reach the end refuses "1.5" for an integer, where it stops at the
  // point.
  if (text.empty() || r.ec != std::errc() || r.ptr != last) return false;
  // Parsing as long long first leaves room for the full unsigned 32-bit range; the limits of the
  // kind are applied afterwards, so 40000 parses but fails for a short.
  long long lo = 0, hi = 0;
  switch (kind)
  {
    case ElementKind::Short: lo = -32768; hi = 32767; break;
    case ElementKind::UShort: lo = 0; hi = 65535; break;
    case ElementKind::Long: lo = std::numeric_limits<std::int32_t>::min(); hi = std::numeric_limits<std::int32_t>::max(); break;
    case ElementKind::ULong: lo = 0; hi = std::numeric_limits<std::uint32_t>::max(); break;
    default: lo = 0; hi = 255; break;  // octet
  }
  if (v < lo || v > hi) return false;
  value = static_cast<double>(v);
  return true;
}

const char* kindName(ElementKind kind)
{
  switch (kind)
  {
    case ElementKind::Short: return "short";
    case ElementKind::UShort: return "unsigned short";
    case ElementKind::Long: return "long";
    case ElementKind::ULong: return "unsigned long";
    case ElementKind::Float: return "float";
    case ElementKind::Double: return "double";
    case ElementKind::Char: return "char";
    case ElementKind::Boolean: return "boolean";
    case ElementKind::Octet: return "octet";
    case ElementKind::String: return "string";
  }
  return "?";
}

std::string timeText(std::uint32_t sec, std::uint32_t nsec)
{
  char buf[32];
  // The nanoseconds need all nine digits: 100 s and 5 ns is "100.000000005", where an unpadded 5
  // would read as half a second.
  std::snprintf(buf, sizeof buf, "%u.%09u", sec, nsec);
  return buf;
}

std::string arrivalText(double arrival_s)
{
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6f", arrival_s);
  return buf;
}
}  // namespace

std::string numberText(double value)
{
  // Fixed spellings, without a sign on NaN; the JSON branch of format() compares against exactly
  // these three words.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[32];
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

std::string jsonQuoted(const std::string& text)
{
  std::string out = "\"";
  for (const char c : text)
  {
    // Where char is signed, bytes from 0x80 up are negative and would count as control characters
    // below. As unsigned they are copied unchanged.
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\')
    {
      out += '\\';
      out += c;
    }
    else if (u < 0x20)
    {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      out += buf;
    }
    else
    {
      out += c;
    }
  }
  return out + "\"";
}

// Quotes a field only when it holds a comma, a quote or a line break, and doubles inner quotes:
// a"b becomes "a""b". A line break stays in the field, so one sample can span several lines.
std::string csvField(const std::string& text)
{
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (const char c : text)
  {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Throws RtcError for an unknown type, so a constructed codec has a valid kind.
SampleCodec::SampleCodec(const std::string& data_type) : m_dataType(data_type)
{
  const TypeEntry* e = findType(data_type);
  if (e == nullptr) throw RtcError("cannot decode data type " + (data_type.empty() ? "<none>" : data_type));
  m_kind = e->kind;
  m_sequence = e->sequence;
}

// Returns false for short, malformed or overlong input. The sample may then be partly filled and
// must not be used. Clearing the vectors keeps their capacity, so reusing one Sample saves
// allocations.
bool SampleCodec::decode(const std::uint8_t* bytes, size_t size, bool little_endian, Sample& sample) const
{
  Reader r(bytes, size, little_endian);
  sample.numbers.clear();
  sample.texts.clear();
  if (!r.read(sample.sec) || !r.read(sample.nsec)) return false;
  std::uint32_t count = 1;
  if (m_sequence)
  {
    if (!r.read(count)) return false;
    // Every element takes at least one byte: a count beyond the bytes left is malformed.
    if (count > r.remaining()) return false;
  }
  // By now count is at most the number of bytes left, so a corrupt count cannot make this reserve
  // ask for gigabytes.
  if (isText())
    sample.texts.reserve(count);
  else
    sample.numbers.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i)
    if (!readElement(r, m_kind, sample)) return false;
  // Bytes left over mean that the data is not of this type. Nine doubles take 4 + 4 for the time,
  // 4 for the count, 4 of padding and 72 of values, 88 in all.
  return r.atEnd();
}

void SampleCodec::encode(const Sample& sample, bool little_endian, std::vector<std::uint8_t>& bytes) const
{
  Writer w(bytes, little_endian);
  w.write(sample.sec);
  w.write(sample.nsec);
  const size_t n = length(sample);
  if (m_sequence) w.write(static_cast<std::uint32_t>(n));
  // For a single-valued type only the first value is written. An empty sequence ends right after
  // its count, without padding, which is also what decode() expects.
  for (size_t i = 0; i < (m_sequence ? n : std::min<size_t>(n, 1)); ++i) writeElement(w, m_kind, sample, i);
}

// Swapping needs the type, because the width of each field decides which bytes change places. On a
// failed decode swapped is left untouched.
bool SampleCodec::swapByteOrder(const std::uint8_t* bytes, size_t size, bool little_endian,
                                std::vector<std::uint8_t>& swapped) const
{
  Sample s;
  if (!decode(bytes, size, little_endian, s)) return false;
  encode(s, !little_endian, swapped);
  return true;
}

// Throws RtcError naming the position, counted from 1, of the first bad value. The time stamp is
// not set here; it is up to the caller.
Sample SampleCodec::parse(const std::vector<std::string>& values) const
{
  const std::string type = m_dataType;
  if (!m_sequence && values.size() != 1)
    throw RtcError(type + " takes exactly one value, got " + std::to_string(values.size()));
  if (m_sequence && values.empty()) throw RtcError(type + " takes at least one value, got none");
  Sample s;
  for (size_t i = 0; i < values.size(); ++i)
  {
    const std::string& v = values[i];
    if (m_kind == ElementKind::String)
    {
      if (v.find('\0') != std::string::npos) throw RtcError("value " + std::to_string(i + 1) + " holds a NUL");
      s.texts.push_back(v);
      continue;
    }
    if (m_kind == ElementKind::Char)
    {
      // The size is in bytes, so a character that takes two bytes in UTF-8 is refused.
      if (v.size() != 1) throw RtcError("value " + std::to_string(i + 1) + " '" + v + "' is not one character");
      s.texts.push_back(v);
      continue;
    }
    double number = 0;
    if (!parseNumber(v, m_kind, number))
      throw RtcError("value " + std::to_string(i + 1) + " '" + v + "' is not a " + kindName(m_kind));
    s.numbers.push_back(number);
  }
  return s;
}

// Puts a comma before each value, so line must already hold its leading columns. Sequences are not
// shortened, and booleans appear as 1 and 0, unlike in format().
void SampleCodec::appendCsvValues(const Sample& sample, std::string& line) const
{
  if (isText())
  {
    for (const std::string& t : sample.texts) line += "," + csvField(t);
    return;
  }
  for (const double v : sample.numbers)
  {
    line += ',';
    line += numberText(v);
  }
}

// Expects a sample of this codec's type; for a single-valued type it must hold its value, since
// element 0 is read without a check. No line end is added.
std::string SampleCodec::format(const Sample& sample, double arrival_s, TextFormat format, bool full) const
{
  const size_t n = length(sample);
  const bool cut = m_sequence && !full && n > kShortened;
  // A sequence of exactly kShortened values is still printed whole. A longer one shows two fewer
  // than that limit, and the total count follows.
  const size_t shown = cut ? kShortened - 2 : n;
  auto value = [&](size_t i, bool quoted) {
    if (!isText()) return m_kind == ElementKind::Boolean ? std::string(sample.numbers[i] != 0 ? "true" : "false")
                                                         : numberText(sample.numbers[i]);
    return quoted ? jsonQuoted(sample.texts[i]) : csvField(sample.texts[i]);
  };
  std::string line;
  switch (format)
  {
    case TextFormat::Text:
    {
      line = arrivalText(arrival_s) + "  tm " + timeText(sample.sec, sample.nsec) + "  ";
      if (!m_sequence) return line + value(0, true);
      line += "[";
      for (size_t i = 0; i < shown; ++i) line += (i ? ", " : "") + value(i, true);
      if (cut) line += ", ... " + std::to_string(n) + " values";
      return line + "]";
    }
    case TextFormat::Csv:
    {
      line = arrivalText(arrival_s) + "," + timeText(sample.sec, sample.nsec);
      for (size_t i = 0; i < shown; ++i) line += "," + value(i, false);
      if (cut) line += ",... " + std::to_string(n) + " values";
      return line;
    }
    case TextFormat::Json:
    {
      line = "{\"arrival\":" + arrivalText(arrival_s) + ",\"tm\":{\"sec\":" + std::to_string(sample.sec) +
             ",\"nsec\":" + std::to_string(sample.nsec) + "},\"data\":";
      auto json = [&](size_t i) {
        const std::string v = value(i, true);
        // A string sample with the text nan arrives here with its quotes, so it does not match and
        // stays a string.
        return (v == "nan" || v == "inf" || v == "-inf") ? "null" : v;  // JSON has no such numbers
      };
      if (!m_sequence) return line + json(0) + "}";
      line += "[";
      for (size_t i = 0; i < shown; ++i) line += (i ? "," : "") + json(i);
      line += "]";
      // Tells a JSON consumer that data is incomplete and how many values there were.
      if (cut) line += ",\"length\":" + std::to_string(n) + ",\"shortened\":true";
      return line + "}";
    }
  }
  return line;
}
}  // namespace rtctl
