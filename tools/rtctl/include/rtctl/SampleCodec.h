// Decodes, encodes, parses and formats samples of the Timed data types
// (`RTC::TimedDouble` ... `RTC::TimedStringSeq`) in their wire form: the whole
// struct in plain CDR from offset 0, no byte-order octet, in the byte order of
// the connector. The type comes from a port's `dataport.data_type` (a
// repository id, "IDL:RTC/TimedDoubleSeq:1.0", or the bare name).
#pragma once

#include <rtctl/RtcClient.h>

#include <cstdint>
#include <string>
#include <vector>

namespace rtctl
{
enum class ElementKind { Short, Long, UShort, ULong, Float, Double, Char, Boolean, Octet, String };

// One decoded sample. Numbers hold every numeric, boolean (0/1) and octet
// element; texts hold the elements of string and char types.
struct Sample
{
  std::uint32_t sec = 0;
  std::uint32_t nsec = 0;
  std::vector<double> numbers;
  std::vector<std::string> texts;
};

enum class TextFormat { Text, Csv, Json };

class SampleCodec
{
 public:
  // RtcError "cannot decode data type <type>" for a type outside the table
  // (wide characters included: their wire form depends on the connection).
  explicit SampleCodec(const std::string& data_type);

  const std::string& dataType() const { return m_dataType; }
  bool isSequence() const { return m_sequence; }
  bool isText() const { return m_kind == ElementKind::String || m_kind == ElementKind::Char; }
  size_t length(const Sample& sample) const { return isText() ? sample.texts.size() : sample.numbers.size(); }

  // False when `bytes` are not exactly one well-formed sample.
  bool decode(const std::uint8_t* bytes, size_t size, bool little_endian, Sample& sample) const;
  void encode(const Sample& sample, bool little_endian, std::vector<std::uint8_t>& bytes) const;
  // The same sample in the other byte order; false when malformed.
  bool swapByteOrder(const std::uint8_t* bytes, size_t size, bool little_endian,
                     std::vector<std::uint8_t>& swapped) const;

  // Parses command-line values strictly: one value for a plain type, at least
  // one for a sequence, each a whole number in range (integers), a number
  // ("nan" and "inf" included) for floating types, true/false/1/0 for
  // booleans, one character for chars. RtcError with one line otherwise.
  Sample parse(const std::vector<std::string>& values) const;

  // One line (without its end): the arrival time (seconds since the epoch),
  // the time stamp and the values. Sequences longer than kShortened values are
  // cut to their first values and their length unless `full`.
  std::string format(const Sample& sample, double arrival_s, TextFormat format, bool full) const;
  // The values as CSV fields after a leading comma each, every value.
  void appendCsvValues(const Sample& sample, std::string& line) const;

  static constexpr size_t kShortened = 10;

 private:
  std::string m_dataType;
  ElementKind m_kind;
  bool m_sequence;
};

// Shortest text that reads back as the same double.
std::string numberText(double value);
// `text` as a JSON string literal, quotes included.
std::string jsonQuoted(const std::string& text);
// `text` as a CSV field, quoted when it holds a comma, quote or line end.
std::string csvField(const std::string& text);
}  // namespace rtctl
