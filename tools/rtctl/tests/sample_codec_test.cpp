// The sample codec against the broker's own marshalling of the Timed types:
// what it encodes is byte for byte what an out-port sends, in both byte
// orders, and what it decodes is what was sent; malformed bytes are refused.
#include <rtctl/SampleCodec.h>

#include <rtm/idl/BasicDataTypeSkel.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace
{
using rtctl::Sample;
using rtctl::SampleCodec;

// `little`: the byte order of the stream, as the ports set it.
std::vector<std::uint8_t> marshal(const std::function<void(cdrMemoryStream&)>& put, bool little)
{
  cdrMemoryStream s;
  // The flag applies to values as they are marshalled, so it has to be set before put runs.
  s.setByteSwapFlag(little);
  put(s);
  const std::uint8_t* p = static_cast<const std::uint8_t*>(s.bufPtr());
  // The bytes are copied out because the buffer belongs to the stream and goes away with it.
  return std::vector<std::uint8_t>(p, p + s.bufSize());
}

struct CodecCase
{
  // Serves as the test's name suffix, so it must be unique and alphanumeric. The test also
  // compares it with "doubleseq" and "stringseq" to clear padding, so renaming those cases means
  // changing the test too.
  const char* name;
  const char* type;
  std::vector<std::string> values;  // as typed on a command line
  std::function<void(cdrMemoryStream&)> put;  // the same sample, stamped (3, 4), by the broker
  std::string text;                            // format() of it, without the arrival time
};

// Character types are marshalled with the broker's code sets.
class Codec : public ::testing::TestWithParam<CodecCase>
{
 protected:
  static void SetUpTestSuite()
  {
    int argc = 1;
    char name[] = "sample_codec_test";
    char* argv[] = {name, nullptr};
    orb = CORBA::ORB_init(argc, argv);
  }
  static CORBA::ORB_var orb;
};
CORBA::ORB_var Codec::orb;

// Wraps a function that sets only the data into one that stamps the sample (3, 4) and marshals it.
// T is named explicitly by the callers, since it cannot be deduced from a lambda. The function is
// captured by value because the result outlives this call.
template <class T>
std::function<void(cdrMemoryStream&)> stamped(std::function<void(T&)> fill)
{
  return [fill](cdrMemoryStream& s) {
    T v;
    v.tm.sec = 3;
    v.tm.nsec = 4;
    fill(v);
    v >>= s;
  };
}

// For each byte order, the parsed values are encoded and compared with the broker's bytes, the
// broker's bytes are decoded and formatted, and the encoded bytes are swapped there and back.
TEST_P(Codec, EncodesAsTheBrokerDoesAndDecodesBack)
{
  const CodecCase& c = GetParam();
  const SampleCodec codec(c.type);
  Sample parsed = codec.parse(c.values);
  // The typed values carry no time, so the stamp is set by hand to the one in the broker's sample;
  // otherwise the first eight bytes would differ.
  parsed.sec = 3;
  parsed.nsec = 4;
  for (const bool little : {true, false})
  {
    std::vector<std::uint8_t> expected = marshal(c.put, little);
    // The broker leaves alignment padding as it finds it; the codec writes zeros.
    if (std::string(c.name) == "doubleseq") std::fill(expected.begin() + 12, expected.begin() + 16, 0);
    // The stamp fills bytes 0 to 7 and the count 8 to 11. "one" has its length 4 at 12 and its
    // characters with NUL at 16; the empty string has length 1 at 20 and its NUL at 24. The next
    // length must start at a multiple of four, 28, which leaves 25 to 27 as padding.
    if (std::string(c.name) == "stringseq") std::fill(expected.begin() + 25, expected.begin() + 28, 0);
    std::vector<std::uint8_t> bytes;
    codec.encode(parsed, little, bytes);
    EXPECT_EQ(bytes, expected) << (little ? "little" : "big") << " endian";
    Sample decoded;
    // Decodes the broker's bytes, not the codec's own, so an error made alike in encode and decode
    // cannot cancel out.
    ASSERT_TRUE(codec.decode(expected.data(), expected.size(), little, decoded));
    // The arrival time 0.0 prints with six decimals, and the 4 nanoseconds are padded to nine
    // digits, giving 3.000000004.
    EXPECT_EQ(codec.format(decoded, 0.0, rtctl::TextFormat::Text, false), "0.000000  tm 3.000000004  " + c.text);
    std::vector<std::uint8_t> swapped, back;
    ASSERT_TRUE(codec.swapByteOrder(bytes.data(), bytes.size(), little, swapped));
    // After the first swap the bytes are in the other order, hence !little as the source order
    // here.
    ASSERT_TRUE(codec.swapByteOrder(swapped.data(), swapped.size(), !little, back));
    EXPECT_EQ(back, bytes);
  }
}

// The values sit at the edges of their types where that matters: the smallest long, the largest
// ulong, both ends of short, octet 255. The type is spelled as a full repository id, as a bare
// name and with an RTC:: prefix, and the codec must take all three.
INSTANTIATE_TEST_SUITE_P(
    Types, Codec,
    ::testing::Values(
        CodecCase{"doubleseq", "IDL:RTC/TimedDoubleSeq:1.0", {"0.5", "-2", "1e300"},
                  stamped<RTC::TimedDoubleSeq>([](RTC::TimedDoubleSeq& v) {
                    v.data.length(3);
                    v.data[0] = 0.5;
                    v.data[1] = -2;
                    v.data[2] = 1e300;
                  }),
                  "[0.5, -2, 1e+300]"},
        CodecCase{"double", "IDL:RTC/TimedDouble:1.0", {"0.1"},
                  stamped<RTC::TimedDouble>([](RTC::TimedDouble& v) { v.data = 0.1; }), "0.1"},
        CodecCase{"long", "TimedLong", {"-2147483648"},
                  stamped<RTC::TimedLong>([](RTC::TimedLong& v) { v.data = -2147483647 - 1; }), "-2147483648"},
        CodecCase{"ulong", "RTC::TimedULong", {"4294967295"},
                  stamped<RTC::TimedULong>([](RTC::TimedULong& v) { v.data = 4294967295u; }), "4294967295"},
        CodecCase{"shortseq", "IDL:RTC/TimedShortSeq:1.0", {"-32768", "32767", "0"},
                  stamped<RTC::TimedShortSeq>([](RTC::TimedShortSeq& v) {
                    v.data.length(3);
                    v.data[0] = -32768;
                    v.data[1] = 32767;
                    v.data[2] = 0;
                  }),
                  "[-32768, 32767, 0]"},
        CodecCase{"floatseq", "IDL:RTC/TimedFloatSeq:1.0", {"0.25", "-1"},
                  stamped<RTC::TimedFloatSeq>([](RTC::TimedFloatSeq& v) {
                    v.data.length(2);
                    // Both floats are exact in binary, so their text does not depend on rounding.
                    v.data[0] = 0.25f;
                    v.data[1] = -1.0f;
                  }),
                  "[0.25, -1]"},
        CodecCase{"octetseq", "IDL:RTC/TimedOctetSeq:1.0", {"255", "0", "7"},
                  stamped<RTC::TimedOctetSeq>([](RTC::TimedOctetSeq& v) {
                    v.data.length(3);
                    v.data[0] = 255;
                    v.data[1] = 0;
                    v.data[2] = 7;
                  }),
                  "[255, 0, 7]"},
        CodecCase{"boolean", "IDL:RTC/TimedBoolean:1.0", {"false"},
                  stamped<RTC::TimedBoolean>([](RTC::TimedBoolean& v) { v.data = false; }), "false"},
        CodecCase{"char", "IDL:RTC/TimedChar:1.0", {"x"},
                  stamped<RTC::TimedChar>([](RTC::TimedChar& v) { v.data = 'x'; }), "\"x\""},
        CodecCase{"string", "IDL:RTC/TimedString:1.0", {"a \"quoted\" word"},
                  stamped<RTC::TimedString>([](RTC::TimedString& v) { v.data = CORBA::string_dup("a \"quoted\" word"); }),
                  "\"a \\\"quoted\\\" word\""},
        CodecCase{"stringseq", "IDL:RTC/TimedStringSeq:1.0", {"one", "", "three"},
                  stamped<RTC::TimedStringSeq>([](RTC::TimedStringSeq& v) {
                    v.data.length(3);
                    v.data[0] = CORBA::string_dup("one");
                    // An empty string in the middle checks that it keeps its place and that the
                    // string after it is still found at the right offset.
                    v.data[1] = CORBA::string_dup("");
                    v.data[2] = CORBA::string_dup("three");
                  }),
                  "[\"one\", \"\", \"three\"]"}),
    [](const ::testing::TestParamInfo<CodecCase>& info) { return info.param.name; });

// Each case damages a copy of a valid encoding in one place, so a refusal can be put down to that
// change alone.
TEST(Codec, MalformedBytesAreRefused)
{
  const SampleCodec seq("IDL:RTC/TimedDoubleSeq:1.0");
  Sample s = seq.parse({"1", "2"});
  std::vector<std::uint8_t> good;
  seq.encode(s, true, good);
  // 8 bytes of stamp, 4 of count, 4 of padding and two doubles of 8 make 32.
  ASSERT_EQ(good.size(), 32u);
  Sample out;
  std::vector<std::uint8_t> bad = good;
  bad.pop_back();
  EXPECT_FALSE(seq.decode(bad.data(), bad.size(), true, out)) << "cut short";
  bad = good;
  bad.push_back(0);
  EXPECT_FALSE(seq.decode(bad.data(), bad.size(), true, out)) << "trailing byte";
  bad = good;
  // Bytes 8 to 11 hold the count, low byte first, so it becomes 0x7fffffff, or 2147483647 doubles,
  // with only 16 bytes of data behind it.
  bad[8] = 0xff;
  bad[9] = 0xff;
  bad[10] = 0xff;
  bad[11] = 0x7f;
  EXPECT_FALSE(seq.decode(bad.data(), bad.size(), true, out)) << "count beyond the bytes";
  // Five bytes do not even cover the eight-byte time stamp.
  EXPECT_FALSE(seq.decode(good.data(), 5, true, out)) << "no header";

  const SampleCodec text("IDL:RTC/TimedString:1.0");
  std::vector<std::uint8_t> str;
  text.encode(text.parse({"abc"}), true, str);
  // The encoded string ends with its NUL, so the last byte is the terminator.
  str.back() = 'x';
  EXPECT_FALSE(text.decode(str.data(), str.size(), true, out)) << "string without its NUL";

  const SampleCodec flag("IDL:RTC/TimedBoolean:1.0");
  std::vector<std::uint8_t> b;
  flag.encode(flag.parse({"true"}), true, b);
  // The boolean is the single byte after the stamp, hence the last one.
  b.back() = 2;
  EXPECT_FALSE(flag.decode(b.data(), b.size(), true, out)) << "boolean other than 0 or 1";
}

TEST(Codec, UnknownTypesAreNamed)
{
  // A wide string, a known type name under a foreign module, a type that is not a basic Timed
  // type, and no name at all.
  for (const char* type : {"IDL:RTC/TimedWString:1.0", "IDL:Vendor/TimedDouble:1.0", "TimedPose3D", ""})
  {
    try
    {
      SampleCodec c(type);
      ADD_FAILURE() << type << " was accepted";
    }
    catch (const rtctl::RtcError& e)
    {
      EXPECT_EQ(std::string(e.what()), std::string("cannot decode data type ") + (*type ? type : "<none>"));
    }
  }
}
}  // namespace
