// Data ports in one process: the wire layout of samples, the connect protocol,
// the in-port buffer and read semantics, listeners, malformed samples.
#include "RtmTestSupport.h"

#include <rtm/CorbaPort.h>
#include <rtm/DataInPort.h>
#include <rtm/DataOutPort.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace
{
using rtmtest::Props;

::testing::Environment* const kOrbFirst = ::testing::AddGlobalTestEnvironment(new rtmtest::OrbFirst);

// An InPortCdr that keeps the bytes of every sample it receives.
class CaptureInPort : public virtual POA_OpenRTM::InPortCdr,
                      public virtual PortableServer::RefCountServantBase
{
 public:
  OpenRTM::PortStatus put(const OpenRTM::CdrData& data) override
  {
    // The octets are copied out because the argument belongs to the caller and may be gone once
    // put() returns.
    received.emplace_back(data.get_buffer(), data.get_buffer() + data.length());
    return OpenRTM::PORT_OK;
  }
  std::vector<std::vector<unsigned char>> received;
};

// The bytes an out-port puts on the wire for `value`.
template <class T>
std::vector<unsigned char> wireBytes(T& value, const std::string& endian)
{
  rtmtest::orb();
  RTC::OutPort<T> out("out", value);
  rtmtest::activate(out);
  // The servant sits on the stack, so it has to be deactivated before it goes out of scope. Its
  // reference count starts at one, and activation and deactivation balance each other, so the POA
  // does not try to delete it.
  CaptureInPort capture;
  PortableServer::ObjectId_var id = rtmtest::poa()->activate_object(&capture);
  CORBA::Object_var obj = rtmtest::poa()->id_to_reference(id);
  CORBA::String_var ior = rtmtest::orb()->object_to_string(obj);
  // The port list holds just the out-port. The profile names the capture object by its IOR, so the
  // out-port sends there although no in-port takes part in the connection.
  auto r = rtmtest::connect(out.getPortRef(), {out.getPortRef()},
                            rtmtest::dataProps({{"dataport.serializer.cdr.endian", endian},
                                                {"dataport.corba_cdr.inport_ior", ior.in()}}));
  EXPECT_EQ(r.rc, RTC::RTC_OK);
  EXPECT_TRUE(out.write());
  out.deactivate();
  rtmtest::poa()->deactivate_object(id);
  // An empty result stands for "nothing arrived". The callers assert the size before they index,
  // so a lost sample fails there, and front() is not called on an empty vector.
  return capture.received.empty() ? std::vector<unsigned char>() : capture.received.front();
}

// Reads four bytes from offset `at` in the given order: 00 00 00 09 is 9 when big is true, 09 00
// 00 00 is 9 when it is false. There is no bounds check, so the size has to be asserted first.
uint32_t u32(const std::vector<unsigned char>& b, size_t at, bool big)
{
  // The casts come before the shifts because a byte promotes to signed int, where a value of 0x80
  // or more shifted by 24 would not fit.
  return big ? (uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3])
             : (uint32_t(b[at + 3]) << 24 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 1]) << 8 | b[at]);
}

struct LayoutCase
{
  const char* endian;
  // Byte order expected on the wire, which for a list such as "big,little" is that of its first
  // entry.
  bool big;
};

class TimedDoubleSeqLayout : public ::testing::TestWithParam<LayoutCase>
{
};

// The 88 bytes are sec, nsec and the element count at 0, 4 and 8, four bytes of padding, then 9 *
// 8 = 72 bytes of doubles from 16. The padding puts the doubles on a multiple of 8 counted from
// the first byte of the sample, so a header in front would shift everything checked here.
TEST_P(TimedDoubleSeqLayout, NineDoublesMakeEightyEightBytesAlignedFromOffsetZero)
{
  RTC::TimedDoubleSeq v;
  v.tm.sec = 1;
  v.tm.nsec = 2;
  v.data.length(9);
  // Halves are exact in binary, so the decoded doubles can be compared with plain equality.
  for (CORBA::ULong i = 0; i < 9; ++i) v.data[i] = i + 0.5;
  const std::vector<unsigned char> b = wireBytes(v, GetParam().endian);
  ASSERT_EQ(b.size(), 88u);
  const bool big = GetParam().big;
  EXPECT_EQ(u32(b, 0, big), 1u);
  EXPECT_EQ(u32(b, 4, big), 2u);
  EXPECT_EQ(u32(b, 8, big), 9u);
  for (size_t i = 0; i < 9; ++i)
  {
    unsigned char raw[8];
    // Gathers one double with its least significant byte first, the order in memory on a
    // little-endian host. Element 2 starts at 16 + 8 * 2 = 32; on a big-endian wire raw[0] comes
    // from b[39] and raw[7] from b[32].
    for (size_t k = 0; k < 8; ++k) raw[k] = b[16 + 8 * i + (big ? 7 - k : k)];
    double d;
    std::memcpy(&d, raw, 8);
    EXPECT_EQ(d, i + 0.5) << "element " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Endian, TimedDoubleSeqLayout,
                         ::testing::Values(LayoutCase{"little,big", false}, LayoutCase{"little", false},
                                           LayoutCase{"big,little", true}));

// Three four-byte fields, sec, nsec and data, follow one another without padding: 4 + 4 + 4 = 12.
TEST(CdrLayout, TimedLongIsTwelveBytes)
{
  RTC::TimedLong v;
  v.tm.sec = 3;
  v.tm.nsec = 4;
  v.data = -5;
  const std::vector<unsigned char> b = wireBytes(v, "little");
  ASSERT_EQ(b.size(), 12u);
  // The wire holds the two's complement pattern, so -5 is compared as the unsigned value
  // 0xfffffffb.
  EXPECT_EQ(u32(b, 8, false), static_cast<uint32_t>(-5));
}

// Longs need an alignment of just 4, so the elements start right after the count at offset 12,
// without the padding that doubles get. The payload is 307200 * 4 = 1228800 bytes.
TEST(CdrLayout, ImageSizedTimedLongSeqIsTwelveBytesPlusElements)
{
  RTC::TimedLongSeq v;
  v.data.length(307200);
  // Element i holds i - 1, so the first is -1 and the last, number 307199, is 307198. Checking
  // both ends catches a shifted or truncated block.
  for (CORBA::ULong i = 0; i < v.data.length(); ++i) v.data[i] = static_cast<CORBA::Long>(i) - 1;
  const std::vector<unsigned char> b = wireBytes(v, "little");
  ASSERT_EQ(b.size(), 12u + 1228800u);
  EXPECT_EQ(u32(b, 8, false), 307200u);
  EXPECT_EQ(u32(b, 12, false), static_cast<uint32_t>(-1));
  EXPECT_EQ(u32(b, 12 + 4 * 307199, false), 307198u);
}

// An out-port of doubles joined to an in-port of doubles, both in this process.
struct Pair
{
  // Declared before the ports because the ports are bound to these variables: write() sends what
  // out_value holds at that moment and read() stores into in_value. This order also keeps the
  // variables alive until the ports are destroyed.
  RTC::TimedDoubleSeq out_value, in_value;
  RTC::OutPort<RTC::TimedDoubleSeq> out{"out", out_value};
  RTC::InPort<RTC::TimedDoubleSeq> in{"in", in_value};
  Pair()
  {
    // The instance names become the prefix of the port names, "A0.out" and "B0.in", which tests
    // below match in profiles and in log lines.
    rtmtest::activate(out, "A0");
    rtmtest::activate(in, "B0");
  }
  rtmtest::ConnectResult connect(const Props& extra = {})
  {
    return rtmtest::connect(out.getPortRef(), {out.getPortRef(), in.getPortRef()}, rtmtest::dataProps(extra));
  }
  // Writes a sample whose tm.sec is `seq` and whose data is `n` copies of seq.
  bool write(int seq, CORBA::ULong n = 9)
  {
    out_value.tm.sec = static_cast<CORBA::ULong>(seq);
    out_value.data.length(n);
    // Element i is seq + 0.25 * i, so write(7) puts 7 + 0.25 * 4 = 8.0 into data[4]. Quarters are
    // exact in binary, which lets the tests compare doubles with plain equality.
    for (CORBA::ULong i = 0; i < n; ++i) out_value.data[i] = seq + 0.25 * i;
    return out.write();
  }
};

TEST(InPortRead, WithoutConnectorReturnsFalseAndLeavesTheValue)
{
  Pair p;
  // 777 is a marker that no sample carries here. Finding it again after read() proves that the
  // failed read stored nothing.
  p.in_value.tm.sec = 777;
  EXPECT_FALSE(p.in.read());
  EXPECT_EQ(p.in_value.tm.sec, 777u);
  EXPECT_FALSE(p.in.isNew());
  EXPECT_TRUE(p.in.isEmpty());
}

// A reader taking every unread sample (while isNew(), read()) ends when the
// last connector went before it read them.
TEST(InPortRead, NothingIsNewOnceTheLastConnectorIsGone)
{
  Pair p;
  const auto connected = p.connect();
  ASSERT_EQ(connected.rc, RTC::RTC_OK);
  p.write(1);
  p.write(2);
  // Both samples are still unread at this point, so the checks after the disconnect show that they
  // went with the connector rather than having been read.
  ASSERT_TRUE(p.in.isNew());
  ASSERT_EQ(p.out.disconnect(connected.profile.connector_id), RTC::RTC_OK);
  EXPECT_FALSE(p.in.isNew());
  EXPECT_TRUE(p.in.isEmpty());
  EXPECT_FALSE(p.in.read());
}

struct BufferCase
{
  const char* name;
  // Connector properties for this case. An empty list leaves the buffer length and policies at
  // their defaults, which the first three cases pin down.
  Props props;
  // Samples are numbered 1 to `writes`, and that number travels in tm.sec.
  int writes;
  size_t unread;           // samples in the buffer after the writes
  std::vector<int> reads;  // tm.sec each read() yields, -1 for a false read()
};

class InPortBuffer : public ::testing::TestWithParam<BufferCase>
{
};

// Writes the samples first and reads afterwards, so the buffer's fill level is known at each step.
// Before read i the port must report new data exactly while i < unread; later reads show what the
// empty policy does.
TEST_P(InPortBuffer, ReadsFollowThePolicies)
{
  const BufferCase& c = GetParam();
  Pair p;
  ASSERT_EQ(p.connect(c.props).rc, RTC::RTC_OK);
  for (int i = 1; i <= c.writes; ++i) p.write(i);
  for (size_t i = 0; i < c.reads.size(); ++i)
  {
    EXPECT_EQ(p.in.isNew(), i < c.unread) << "before read " << i;
    EXPECT_EQ(p.in.isEmpty(), i >= c.unread) << "before read " << i;
    // The marker is set again before each read. A false read must leave it there, and a true read
    // has to replace it, so a read that reports success without storing would show up too.
    p.in_value.tm.sec = 777;
    const bool ok = p.in.read();
    if (c.reads[i] < 0)
    {
      EXPECT_FALSE(ok) << "read " << i;
      EXPECT_EQ(p.in_value.tm.sec, 777u) << "read " << i;
    }
    else
    {
      EXPECT_TRUE(ok) << "read " << i;
      EXPECT_EQ(p.in_value.tm.sec, static_cast<CORBA::ULong>(c.reads[i])) << "read " << i;
      ASSERT_EQ(p.in_value.data.length(), 9u);
      // The last of the nine elements is seq + 0.25 * 8, that is seq + 2.0.
      EXPECT_EQ(p.in_value.data[8], c.reads[i] + 2.0);
    }
  }
}

// With the default length of 8, ten writes overwrite 1 and 2, so reads give 3 to 10 and then
// repeat 10. When writing to a full buffer does nothing, 9 and 10 are dropped instead and 8 is
// repeated. With lengths 5 and 3 given, the in-port key wins: five writes leave 3, 4 and 5.
INSTANTIATE_TEST_SUITE_P(
    Policies, InPortBuffer,
    ::testing::Values(
        BufferCase{"nothing_arrived", {}, 0, 0, {-1, -1}},
        BufferCase{"readback_repeats_the_last_sample", {}, 1, 1, {1, 1, 1}},
        BufferCase{"ring_of_eight_overwrites_the_oldest", {}, 10, 8, {3, 4, 5, 6, 7, 8, 9, 10, 10}},
        BufferCase{"do_nothing_when_empty",
                   {{"dataport.buffer.read.empty_policy", "do_nothing"}}, 2, 2, {1, 2, -1, -1}},
        BufferCase{"do_nothing_when_full_keeps_the_oldest",
                   {{"dataport.buffer.write.full_policy", "do_nothing"}}, 10, 8, {1, 2, 3, 4, 5, 6, 7, 8, 8}},
        BufferCase{"inport_key_overrides_the_common_one",
                   {{"dataport.buffer.length", "5"}, {"dataport.inport.buffer.length", "3"}}, 5, 3, {3, 4, 5, 5}},
        BufferCase{"block_when_empty_times_out",
                   {{"dataport.buffer.read.empty_policy", "block"}, {"dataport.buffer.read.timeout", "0.01"}},
                   1, 1, {1, -1}}),
    [](const ::testing::TestParamInfo<BufferCase>& info) { return info.param.name; });

// The in-port's one buffer takes its length and read side from the connector
// that finds the port unconnected; a later connector asking for other values
// shares it as it is and is told so in its profile.
TEST(InPortSharedBuffer, ALaterConnectorKeepsTheBufferOfTheFirst)
{
  Pair p;
  RTC::TimedDoubleSeq second_value;
  RTC::OutPort<RTC::TimedDoubleSeq> second{"second", second_value};
  rtmtest::activate(second, "C0");
  auto writeSecond = [&](int seq) {
    second_value.tm.sec = static_cast<CORBA::ULong>(seq);
    second_value.data.length(9);
    for (CORBA::ULong i = 0; i < 9; ++i) second_value.data[i] = seq + 0.25 * i;
    return second.write();
  };
  auto reads = [&](int count) {
    std::vector<int> got;
    // A failed read is recorded as -1, since in_value would still hold the previous sample's
    // number and look like a repeat.
    for (int i = 0; i < count; ++i) got.push_back(p.in.read() ? static_cast<int>(p.in_value.tm.sec) : -1);
    return got;
  };
  // Length 1 and a blocking read with a short timeout both differ from the defaults, so it is
  // visible later whose settings are in force.
  const auto first = p.connect({{"dataport.buffer.length", "1"},
                                {"dataport.buffer.read.empty_policy", "block"},
                                {"dataport.buffer.read.timeout", "0.01"}});
  ASSERT_EQ(first.rc, RTC::RTC_OK);
  // The connector that sets up the buffer gets no in-port length in its answer. The key appears
  // when a connector has to share a buffer it did not configure.
  EXPECT_FALSE(NVUtil::isKey(first.profile.properties, "dataport.inport.buffer.length"));

  const auto later = rtmtest::connect(second.getPortRef(), {second.getPortRef(), p.in.getPortRef()},
                                      rtmtest::dataProps({{"dataport.buffer.length", "8"}}));
  ASSERT_EQ(later.rc, RTC::RTC_OK);
  const std::string later_id(later.profile.connector_id);
  // The in-port's own copy of the profile is fetched as well, so the caller's answer and what the
  // port stores must agree.
  RTC::ConnectorProfile_var held = p.in.get_connector_profile(later_id.c_str());
  const SDOPackage::NVList* answers[] = {&later.profile.properties, &held->properties};
  for (const SDOPackage::NVList* nv : answers)
  {
    EXPECT_EQ(NVUtil::toString(*nv, "dataport.buffer.length"), "8");  // what was asked
    // The request stays under the common key while the value in force is reported under the
    // in-port key, so a caller can tell 8 asked from 1 in use.
    EXPECT_EQ(NVUtil::toString(*nv, "dataport.inport.buffer.length"), "1");
    EXPECT_EQ(NVUtil::toString(*nv, "dataport.inport.buffer.read.empty_policy"), "block");
    EXPECT_EQ(NVUtil::toString(*nv, "dataport.inport.buffer.read.timeout"), "0.01");
  }

  // Whoever writes, the reader gets the newest sample, then nothing.
  p.write(1);
  // With one slot, each write replaces the unread sample whichever connector it came through: 1,
  // 2, 3 leaves 3. The second read waits out the timeout and fails, which gives {3, -1}.
  writeSecond(2);
  p.write(3);
  EXPECT_EQ(reads(2), (std::vector<int>{3, -1}));
  writeSecond(4);
  p.write(5);
  writeSecond(6);
  EXPECT_EQ(reads(2), (std::vector<int>{6, -1}));

  // The buffer stays as it is while any connector remains ...
  ASSERT_EQ(p.out.disconnect(first.profile.connector_id), RTC::RTC_OK);
  // Had the remaining connector's own length of 8 taken over, the two reads would give 7 and 8.
  // They give 8 and then a timeout, so the old settings still apply.
  writeSecond(7);
  writeSecond(8);
  EXPECT_EQ(reads(2), (std::vector<int>{8, -1}));
  // ... and the next connector of the unconnected port sets it anew.
  ASSERT_EQ(second.disconnect(later_id.c_str()), RTC::RTC_OK);
  // Both connectors are gone, so this one configures the buffer with the defaults: three samples
  // fit, and the fourth read repeats the last one instead of blocking.
  const auto again = p.connect();
  ASSERT_EQ(again.rc, RTC::RTC_OK);
  EXPECT_FALSE(NVUtil::isKey(again.profile.properties, "dataport.inport.buffer.length"));
  for (int i = 1; i <= 3; ++i) p.write(i);
  EXPECT_EQ(reads(4), (std::vector<int>{1, 2, 3, 3}));
}

TEST(InPortRead, ReusesTheStorageOfAMemberOfTheSameLength)
{
  Pair p;
  ASSERT_EQ(p.connect().rc, RTC::RTC_OK);
  p.write(1);
  ASSERT_TRUE(p.in.read());
  // Taken after the first read, because that read has to grow the sequence from empty to nine
  // elements. From then on the length stays the same and the pointer can be compared.
  const CORBA::Double* storage = p.in_value.data.get_buffer();
  p.write(2);
  ASSERT_TRUE(p.in.read());
  EXPECT_EQ(p.in_value.data.get_buffer(), storage);
  // The same pointer alone could mean that nothing was stored. 2 + 0.25 * 3 = 2.75 shows that the
  // second sample was decoded into the old storage.
  EXPECT_EQ(p.in_value.data[3], 2.75);
}

// Records every sample a typed listener receives.
class Recorder : public RTC::ConnectorDataListenerT<RTC::TimedDoubleSeq>
{
 public:
  void operator()(const RTC::ConnectorInfo& info, const RTC::TimedDoubleSeq& data) override
  {
    // Stores a deep copy of the sample. `seen` and `ids` grow together, so equal indexes belong to
    // the same delivery.
    seen.push_back(data);
    ids.push_back(info.id);
  }
  std::vector<RTC::TimedDoubleSeq> seen;
  std::vector<std::string> ids;
};

// Decodes the marshalled sample itself.
class RawRecorder : public RTC::ConnectorDataListener
{
 public:
  void operator()(const RTC::ConnectorInfo&, const cdrMemoryStream& data) override
  {
    // The stream comes in as const, while extraction advances a read position. Decoding therefore
    // runs on a second stream made from it.
    cdrMemoryStream copy(data, 1);
    RTC::TimedDoubleSeq v;
    v <<= copy;
    secs.push_back(static_cast<int>(v.tm.sec));
  }
  std::vector<int> secs;
};

// Each sample gets a length equal to its number, so a stale or mixed-up sample fails on its length
// as well as on its time stamp. Twelve writes go past the eight slots, which shows that
// overwriting a slot still fires the listener.
TEST(InPortListener, BufferWriteFiresOncePerSampleWithItsData)
{
  Pair p;
  Recorder typed;
  RawRecorder raw;
  // The listeners are local objects declared after the pair, so they are destroyed before the
  // ports. They have to be removed by hand before the test ends, or the port would keep pointers
  // to dead objects.
  p.in.addConnectorDataListener(RTC::ON_BUFFER_WRITE, &typed, false);
  p.in.addConnectorDataListener(RTC::ON_BUFFER_WRITE, &raw, false);
  auto r = p.connect();
  ASSERT_EQ(r.rc, RTC::RTC_OK);
  for (int i = 1; i <= 12; ++i) p.write(i, static_cast<CORBA::ULong>(i));  // overwrites after 8
  ASSERT_EQ(typed.seen.size(), 12u);
  for (int i = 1; i <= 12; ++i)
  {
    const RTC::TimedDoubleSeq& s = typed.seen[static_cast<size_t>(i - 1)];
    EXPECT_EQ(s.tm.sec, static_cast<CORBA::ULong>(i));
    ASSERT_EQ(s.data.length(), static_cast<CORBA::ULong>(i));
    // The last element of sample i is i + 0.25 * (i - 1); for sample 12 that is 14.75.
    EXPECT_EQ(s.data[static_cast<CORBA::ULong>(i - 1)], i + 0.25 * (i - 1));
    EXPECT_EQ(typed.ids[static_cast<size_t>(i - 1)], std::string(r.profile.connector_id));
  }
  EXPECT_EQ(raw.secs, std::vector<int>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  p.in.removeConnectorDataListener(RTC::ON_BUFFER_WRITE, &typed);
  // One typed listener has been removed and the raw one has not, so this write must raise just the
  // raw count, from 12 to 13.
  p.write(13);
  EXPECT_EQ(typed.seen.size(), 12u);
  EXPECT_EQ(raw.secs.size(), 13u);
  p.in.removeConnectorDataListener(RTC::ON_BUFFER_WRITE, &raw);
}

// A listener that writes the out-port whose sample it receives: with the
// out-port wired to its own in-port synchronously (flush, direct) the write
// would come back to the port it started from. It is refused (false, the
// sample dropped, one line the first time); the outer write goes on.
class WritesBack : public RTC::ConnectorDataListenerT<RTC::TimedDoubleSeq>
{
 public:
  explicit WritesBack(RTC::OutPort<RTC::TimedDoubleSeq>& out) : m_out(out) {}
  void operator()(const RTC::ConnectorInfo&, const RTC::TimedDoubleSeq&) override
  {
    ++calls;
    // Runs inside the delivery of the outer write, on the same port. Because the nested write is
    // refused before anything is delivered, this operator is not entered again and the recursion
    // stops at depth one.
    if (!m_out.write()) ++refused;
  }
  int calls = 0, refused = 0;

 private:
  RTC::OutPort<RTC::TimedDoubleSeq>& m_out;
};

TEST(OutPortWrite, AWriteThatComesBackToItsOwnPortIsRefused)
{
  // The same loop is built over the CORBA interface and over the direct one, as either can bring
  // the write back to its own port.
  for (const char* interface_type : {"corba_cdr", "direct"})
  {
    SCOPED_TRACE(interface_type);
    Pair p;
    WritesBack back(p.out);
    p.in.addConnectorDataListener(RTC::ON_BUFFER_WRITE, &back, false);
    ASSERT_EQ(p.connect({{"dataport.interface_type", interface_type}}).rc, RTC::RTC_OK);
    rtmtest::StderrCapture err;
    EXPECT_TRUE(p.write(1));
    EXPECT_TRUE(p.write(2));
    err.stop();
    // Two outer writes give two calls and two refusals. A nested write that got through would call
    // the listener again and raise the count.
    EXPECT_EQ(back.calls, 2);
    EXPECT_EQ(back.refused, 2);
    EXPECT_TRUE(err.has("A0.out: write refused: it came back to this port through a synchronous connection"))
        << err.text();
    // Two refusals but one line: the second is silent, which keeps a loop in a running system from
    // flooding the log.
    EXPECT_EQ(err.lines(), 1) << err.text();
    // The outer samples were buffered despite the refusals inside their delivery, so the oldest
    // unread one is sample 1.
    ASSERT_TRUE(p.in.read());
    EXPECT_EQ(p.in_value.tm.sec, 1u);
    p.out.disconnect_all();
    p.in.removeConnectorDataListener(RTC::ON_BUFFER_WRITE, &back);
  }
}

TEST(OutPortListener, SendListenersDecodeTheOutgoingSample)
{
  Pair p;
  Recorder typed;
  p.out.addConnectorDataListener(RTC::ON_SEND, &typed, false);
  ASSERT_EQ(p.connect().rc, RTC::RTC_OK);
  // No wait follows the write: on this default connection the send listener has run by the time
  // write() returns. The last of four elements is 3 + 0.25 * 3 = 3.75.
  p.write(3, 4);
  ASSERT_EQ(typed.seen.size(), 1u);
  EXPECT_EQ(typed.seen[0].tm.sec, 3u);
  ASSERT_EQ(typed.seen[0].data.length(), 4u);
  EXPECT_EQ(typed.seen[0].data[3], 3.75);
  p.out.removeConnectorDataListener(RTC::ON_SEND, &typed);
}

TEST(InPortListener, AListenerThatThrowsDoesNotFailTheDelivery)
{
  // Samples written below have nine elements, so index 100 is out of range and the listener throws
  // on each delivery.
  struct Thrower : RTC::ConnectorDataListenerT<RTC::TimedDoubleSeq>
  {
    void operator()(const RTC::ConnectorInfo&, const RTC::TimedDoubleSeq& data) override
    {
      (void)data.data[100];  // bounds check: CORBA::BAD_PARAM
    }
  } thrower;
  Pair p;
  p.in.addConnectorDataListener(RTC::ON_BUFFER_WRITE, &thrower, false);
  ASSERT_EQ(p.connect().rc, RTC::RTC_OK);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(p.write(1));
  EXPECT_TRUE(p.write(2));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("B0.in: a data listener raised CORBA::BAD_PARAM"), std::string::npos) << err;
  // Both deliveries raise the exception, yet one line is logged, and write() returns true both
  // times.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_TRUE(p.in.read());
  EXPECT_EQ(p.in_value.tm.sec, 1u);
  p.in.removeConnectorDataListener(RTC::ON_BUFFER_WRITE, &thrower);
}

// Gets the receiving object from the connected profile, so that a test can call put() with bytes
// of its own choosing. The caller owns the returned reference and should hold it in a _var; it is
// nil if the object is not an InPortCdr.
OpenRTM::InPortCdr_ptr inPortCdrOf(const RTC::ConnectorProfile& profile)
{
  CORBA::Object_var obj =
      rtmtest::orb()->string_to_object(NVUtil::toString(profile.properties, "dataport.corba_cdr.inport_ior").c_str());
  return OpenRTM::InPortCdr::_narrow(obj);
}

TEST(InPortCdr, MalformedSamplesAreRejectedWithoutTouchingTheBuffer)
{
  Pair p;
  Recorder typed;
  p.in.addConnectorDataListener(RTC::ON_BUFFER_WRITE, &typed, false);
  auto r = p.connect();
  ASSERT_EQ(r.rc, RTC::RTC_OK);
  OpenRTM::InPortCdr_var cdr = inPortCdrOf(r.profile);
  ASSERT_FALSE(CORBA::is_nil(cdr));

  // A valid 88-byte sample, produced by a real out-port rather than by hand. The damaged ones are
  // derived from it, so each differs from a good sample in one known way.
  const std::vector<unsigned char> good = [] {
    RTC::TimedDoubleSeq v;
    v.tm.sec = 42;
    v.data.length(9);
    for (CORBA::ULong i = 0; i < 9; ++i) v.data[i] = 42 + 0.25 * i;
    return wireBytes(v, "little");
  }();
  std::vector<unsigned char> huge_count = good;
  // Bytes 8 to 11 are the little-endian element count. Setting three of them to ff ff 0f turns 9
  // into 0x000fffff, or 1048575 doubles, while 72 bytes of elements follow.
  huge_count[8] = 0xff;
  huge_count[9] = 0xff;
  huge_count[10] = 0x0f;
  // In order: no bytes, three bytes that cannot hold even sec, a cut four bytes into the first
  // double, one byte short at the end, and a count far beyond the data.
  const std::vector<std::vector<unsigned char>> bad = {
      {}, {1, 2, 3}, std::vector<unsigned char>(good.begin(), good.begin() + 20),
      std::vector<unsigned char>(good.begin(), good.end() - 1), huge_count};
  ::testing::internal::CaptureStderr();
  for (const auto& bytes : bad)
  {
    OpenRTM::CdrData data(static_cast<CORBA::ULong>(bytes.size()));
    data.length(static_cast<CORBA::ULong>(bytes.size()));
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!bytes.empty()) std::memcpy(data.get_buffer(), bytes.data(), bytes.size());
    EXPECT_EQ(cdr->put(data), OpenRTM::PORT_ERROR) << bytes.size() << " bytes";
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Five samples are rejected but the log gets one line.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_FALSE(p.in.isNew());
  EXPECT_FALSE(p.in.read());
  // The listener has seen nothing, so a sample is checked in full before listeners are told of it
  // or the buffer changes.
  EXPECT_TRUE(typed.seen.empty());

  OpenRTM::CdrData data(static_cast<CORBA::ULong>(good.size()));
  data.length(static_cast<CORBA::ULong>(good.size()));
  std::memcpy(data.get_buffer(), good.data(), good.size());
  // The rejected samples leave the connection usable: a good one sent through the same reference
  // is accepted and can be read.
  EXPECT_EQ(cdr->put(data), OpenRTM::PORT_OK);
  ASSERT_TRUE(p.in.read());
  EXPECT_EQ(p.in_value.tm.sec, 42u);
  p.in.removeConnectorDataListener(RTC::ON_BUFFER_WRITE, &typed);
}

// connect() may reach either port, and ports[0] may be either port.
struct OrderCase
{
  const char* name;
  // True sends connect() to the in-port and the later disconnect() to the out-port; false does the
  // reverse.
  bool call_in_port;
  bool in_port_first;
};

class ConnectOrder : public ::testing::TestWithParam<OrderCase>
{
};

TEST_P(ConnectOrder, EitherPortAndEitherOrderConnects)
{
  Pair p;
  const OrderCase& c = GetParam();
  RTC::PortService_ptr out = p.out.getPortRef(), in = p.in.getPortRef();
  auto r = rtmtest::connect(c.call_in_port ? in : out, c.in_port_first ? std::vector<RTC::PortService_ptr>{in, out}
                                                                        : std::vector<RTC::PortService_ptr>{out, in},
                            rtmtest::dataProps());
  ASSERT_EQ(r.rc, RTC::RTC_OK);
  const std::string id = static_cast<const char*>(r.profile.connector_id);
  // The caller passed no connector id, so a non-empty one here was assigned while connecting.
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(NVUtil::toString(r.profile.properties, "dataport.serializer.cdr.endian"), "little,big");
  EXPECT_EQ(NVUtil::toString(r.profile.properties, "dataport.corba_cdr.inport_ior").compare(0, 4, "IOR:"), 0);
  CORBA::Object_var ref = NVUtil::toObject(r.profile.properties, "dataport.corba_cdr.inport_ref");
  EXPECT_FALSE(CORBA::is_nil(ref));
  EXPECT_EQ(p.out.connectorCount(), 1u);
  EXPECT_EQ(p.in.connectorCount(), 1u);
  // The in-port must hold the profile under the same id that the caller got, or the disconnect by
  // id below could not reach both ends.
  RTC::ConnectorProfile_var held = p.in.get_connector_profile(id.c_str());
  EXPECT_EQ(std::string(held->connector_id), id);

  ASSERT_TRUE(p.write(5));
  ASSERT_TRUE(p.in.read());
  EXPECT_EQ(p.in_value.tm.sec, 5u);

  // Disconnects through the port that did not receive the connect() call. Both counts must still
  // drop to zero, so the request is passed on to the other end.
  EXPECT_EQ((c.call_in_port ? out : in)->disconnect(id.c_str()), RTC::RTC_OK);
  EXPECT_EQ(p.out.connectorCount(), 0u);
  EXPECT_EQ(p.in.connectorCount(), 0u);
  EXPECT_TRUE(p.write(6));  // no connector: nothing to fail
  EXPECT_FALSE(p.in.read());
}

INSTANTIATE_TEST_SUITE_P(Orders, ConnectOrder,
                         ::testing::Values(OrderCase{"out_called_out_first", false, false},
                                           OrderCase{"in_called_out_first", true, false},
                                           OrderCase{"out_called_in_first", false, true},
                                           OrderCase{"in_called_in_first", true, true}),
                         [](const ::testing::TestParamInfo<OrderCase>& info) { return info.param.name; });

TEST(Connect, ASecondConnectionOfTheSamePairIsRefused)
{
  Pair p;
  auto first = p.connect();
  ASSERT_EQ(first.rc, RTC::RTC_OK);
  ::testing::internal::CaptureStderr();
  // Calls the other port with the list reversed, so the pair has to be recognised whichever way
  // round it is given.
  EXPECT_EQ(rtmtest::connect(p.in.getPortRef(), {p.in.getPortRef(), p.out.getPortRef()}, rtmtest::dataProps()).rc,
            RTC::PRECONDITION_NOT_MET);
  ::testing::internal::GetCapturedStderr();
  // This attempt repeats the id of the live connection and must fail the same way, leaving the
  // existing connector in place.
  EXPECT_EQ(rtmtest::connect(p.out.getPortRef(), {p.out.getPortRef(), p.in.getPortRef()}, rtmtest::dataProps(),
                             std::string(first.profile.connector_id))
                .rc,
            RTC::PRECONDITION_NOT_MET);
  EXPECT_EQ(p.out.connectorCount(), 1u);
  EXPECT_EQ(p.in.connectorCount(), 1u);
  // With the property set, the same pair may be joined again, and the count rises to 2 because the
  // first connector stays.
  EXPECT_EQ(p.connect({{"dataport.allow_dup_connection", "YES"}}).rc, RTC::RTC_OK);
  EXPECT_EQ(p.in.connectorCount(), 2u);
}

TEST(Connect, BigEndianConnectionsDeliverTheSameValues)
{
  Pair p;
  ASSERT_EQ(p.connect({{"dataport.serializer.cdr.endian", "big,little"}}).rc, RTC::RTC_OK);
  ASSERT_TRUE(p.write(7));
  ASSERT_TRUE(p.in.read());
  EXPECT_EQ(p.in_value.tm.sec, 7u);
  // 7 + 0.25 * 4 = 8.0. A missing or doubled byte swap would spoil the doubles as well as the time
  // stamp.
  EXPECT_EQ(p.in_value.data[4], 8.0);
}

struct RefusalCase
{
  const char* name;
  Props extra;
};

class ConnectRefusal : public ::testing::TestWithParam<RefusalCase>
{
};

// A refusal must leave no trace: one log line, and no connector on either port, even if one side
// could have accepted the profile by itself.
TEST_P(ConnectRefusal, UnservableProfilesGiveBadParameter)
{
  Pair p;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(p.connect(GetParam().extra).rc, RTC::BAD_PARAMETER);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(p.out.connectorCount(), 0u);
  EXPECT_EQ(p.in.connectorCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, ConnectRefusal,
    ::testing::Values(RefusalCase{"no_dataflow", {{"dataport.dataflow_type", ""}}},
                      RefusalCase{"shared_memory", {{"dataport.interface_type", "shared_memory"}}},
                      RefusalCase{"unknown_subscription", {{"dataport.subscription_type", "sometimes"}}},
                      RefusalCase{"unknown_endian", {{"dataport.serializer.cdr.endian", "middle"}}},
                      RefusalCase{"zero_buffer", {{"dataport.buffer.length", "0"}}},
                      RefusalCase{"bad_full_policy", {{"dataport.buffer.write.full_policy", "explode"}}},
                      RefusalCase{"unknown_push_policy",
                                  {{"dataport.subscription_type", "new"}, {"dataport.publisher.push_policy", "most"}}},
                      RefusalCase{"bad_publisher_buffer",
                                  {{"dataport.subscription_type", "new"}, {"dataport.outport.buffer.length", "x"}}}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

TEST(Connect, IncompatiblePortsAreRefusedWithBadParameter)
{
  RTC::TimedDoubleSeq d1, d2, d3;
  RTC::TimedLongSeq l1;
  RTC::OutPort<RTC::TimedDoubleSeq> out_a("out_a", d1), out_b("out_b", d2);
  RTC::InPort<RTC::TimedDoubleSeq> in_a("in_a", d3);
  RTC::InPort<RTC::TimedLongSeq> in_long("in_long", l1);
  RTC::CorbaPort service("service");
  for (RTC::PortBase* port : std::vector<RTC::PortBase*>{&out_a, &out_b, &in_a, &in_long, &service})
    rtmtest::activate(*port);
  // The pairs cover different data types in both call orders, two out-ports, two in-ports, and a
  // data port with a service port from either side. The ports are reused from pair to pair, so the
  // zero counts also show that no earlier refusal left a connector behind.
  const std::vector<std::pair<RTC::PortBase*, RTC::PortBase*>> pairs = {
      {&out_a, &in_long}, {&in_long, &out_a}, {&out_a, &out_b}, {&in_a, &in_long}, {&out_a, &service},
      {&service, &in_a}};
  for (const auto& pr : pairs)
  {
    ::testing::internal::CaptureStderr();
    auto r = rtmtest::connect(pr.first->getPortRef(), {pr.first->getPortRef(), pr.second->getPortRef()},
                              rtmtest::dataProps());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.rc, RTC::BAD_PARAMETER) << pr.first->getName() << " - " << pr.second->getName();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("refused"), std::string::npos) << err;
    EXPECT_EQ(pr.first->connectorCount(), 0u);
    EXPECT_EQ(pr.second->connectorCount(), 0u);
  }
}

TEST(PortProfile, DataPortsAdvertiseTheirTypeAndNames)
{
  Pair p;
  RTC::PortProfile_var out = p.out.get_port_profile();
  RTC::PortProfile_var in = p.in.get_port_profile();
  // The profile carries the instance name and the port name joined by a dot.
  EXPECT_STREQ(out->name, "A0.out");
  EXPECT_STREQ(in->name, "B0.in");
  EXPECT_EQ(NVUtil::toString(out->properties, "port.port_type"), "DataOutPort");
  EXPECT_EQ(NVUtil::toString(in->properties, "port.port_type"), "DataInPort");
  EXPECT_EQ(NVUtil::toString(out->properties, "dataport.data_type"), "IDL:RTC/TimedDoubleSeq:1.0");
  EXPECT_EQ(NVUtil::toString(in->properties, "dataport.data_type"), "IDL:RTC/TimedDoubleSeq:1.0");
  EXPECT_EQ(NVUtil::toString(out->properties, "dataport.subscription_type"), "flush,new,periodic");
  EXPECT_EQ(in->interfaces.length(), 0u);
}

// Every Timed type of the data-type IDL travels through a port pair.
template <class T>
class EveryDataType : public ::testing::Test
{
};
typedef ::testing::Types<RTC::TimedState, RTC::TimedShort, RTC::TimedLong, RTC::TimedUShort, RTC::TimedULong,
                         RTC::TimedFloat, RTC::TimedDouble, RTC::TimedChar, RTC::TimedWChar, RTC::TimedBoolean,
                         RTC::TimedOctet, RTC::TimedString, RTC::TimedWString, RTC::TimedShortSeq,
                         RTC::TimedLongSeq, RTC::TimedUShortSeq, RTC::TimedULongSeq, RTC::TimedFloatSeq,
                         RTC::TimedDoubleSeq, RTC::TimedCharSeq, RTC::TimedWCharSeq, RTC::TimedBooleanSeq,
                         RTC::TimedOctetSeq, RTC::TimedStringSeq, RTC::TimedWStringSeq>
    DataTypes;
TYPED_TEST_SUITE(EveryDataType, DataTypes);

TYPED_TEST(EveryDataType, ASampleArrivesWithItsTimeStamp)
{
  rtmtest::orb();
  // The payload stays value-initialised and the time stamp is what gets compared, since `data` has
  // a different type from one case to the next while `tm` is common to them.
  TypeParam sent{}, got{};
  RTC::OutPort<TypeParam> out("out", sent);
  RTC::InPort<TypeParam> in("in", got);
  rtmtest::activate(out, "A0");
  rtmtest::activate(in, "B0");
  ASSERT_EQ(rtmtest::connect(out.getPortRef(), {out.getPortRef(), in.getPortRef()}, rtmtest::dataProps()).rc,
            RTC::RTC_OK);
  // Set after connecting, which works because the port reads the bound variable at write() and not
  // when it is constructed.
  sent.tm.sec = 11;
  sent.tm.nsec = 12;
  ASSERT_TRUE(out.write());
  ASSERT_TRUE(in.read());
  EXPECT_EQ(got.tm.sec, 11u);
  EXPECT_EQ(got.tm.nsec, 12u);
}

TEST(OutPortPublisher, PeriodicSubscriptionPublishesAtItsRate)
{
  Pair p;
  ASSERT_EQ(p.connect({{"dataport.subscription_type", "periodic"}, {"dataport.publisher.push_rate", "200"}}).rc,
            RTC::RTC_OK);
  ASSERT_TRUE(p.write(4));
  // The publisher sends from its own thread, so write() returns before the sample has to be there
  // and the test polls for it.
  ASSERT_TRUE(rtmtest::eventually([&] { return p.in.isNew(); }));
  ASSERT_TRUE(p.in.read());
  EXPECT_EQ(p.in_value.tm.sec, 4u);
  p.out.disconnect_all();
}

TEST(OutPortPublisher, PeriodicPublisherWakesAtItsRateNotAtEachWrite)
{
  Pair p;
  const std::map<long, long> before_connect = rtmtest::threadSwitches();
  ASSERT_EQ(p.connect({{"dataport.subscription_type", "periodic"}, {"dataport.publisher.push_rate", "10"}}).rc,
            RTC::RTC_OK);
  // The threads the connection started: its publisher (and any the broker added).
  std::map<long, long> started = rtmtest::threadSwitches();
  // Removing the threads that existed before connect() leaves those the connection started, with
  // their switch counts as the starting point for the measurement.
  for (const auto& entry : before_connect)
    started.erase(entry.first);
  ASSERT_FALSE(started.empty());
  // About a second of writes at a rate of 10 should wake the publisher some ten times, while
  // waking at each write would come near 1000. The limit of 200 separates the two and leaves room
  // for scheduling noise and other threads of the connection.
  for (int i = 0; i < 1000; ++i)  // 1 kHz for about a second
  {
    ASSERT_TRUE(p.write(i));
    std::this_thread::sleep_for(std::chrono::microseconds(1000));
  }
  const std::map<long, long> after = rtmtest::threadSwitches();
  long woken = 0;
  for (const auto& [tid, switches] : started)
    woken += after.count(tid) != 0 ? after.at(tid) - switches : 0;
  EXPECT_LT(woken, 200) << "wake-ups of the connection's threads over 1000 writes at 10 Hz";
  ASSERT_TRUE(rtmtest::eventually([&] { return p.in.isNew(); }));
  p.out.disconnect_all();
}

TEST(OutPortPublisher, NewSubscriptionDeliversTheLatestSampleOnItsOwnThread)
{
  Pair p;
  Recorder typed;
  p.in.addConnectorDataListener(RTC::ON_BUFFER_WRITE, &typed, false);
  ASSERT_EQ(p.connect({{"dataport.subscription_type", "new"}}).rc, RTC::RTC_OK);
  ASSERT_TRUE(p.write(1));
  ASSERT_TRUE(rtmtest::eventually([&] { return p.in.isNew(); }));
  ASSERT_TRUE(p.in.read());
  EXPECT_EQ(p.in_value.tm.sec, 1u);
  // The connection goes before the listener, since a live publisher could otherwise still be
  // delivering to an object that is about to be destroyed.
  p.out.disconnect_all();
  p.in.removeConnectorDataListener(RTC::ON_BUFFER_WRITE, &typed);
}
// A receiver slower than the writer: under push policy `new` only the latest
// sample goes out at each send, under `all` and `fifo` every sample arrives in
// order while the publisher queue holds them, and a queue too short for the
// burst loses its oldest samples, reported in one line.
struct PushPolicyCase
{
  const char* name;
  Props extra;
  int written;
  // True if the receiver must see as many samples as were written; false if it must see fewer.
  bool every_sample;
  bool overwrite_reported;
};

class PushPolicy : public ::testing::TestWithParam<PushPolicyCase>
{
};

// Keeps the time stamps of what arrives, 2 ms per sample.
class SlowReceiver : public RTC::ConnectorDataListenerT<RTC::TimedDoubleSeq>
{
 public:
  void operator()(const RTC::ConnectorInfo&, const RTC::TimedDoubleSeq& data) override
  {
    // Sleeps before taking the lock, so that a test polling secs() is not held up for the length
    // of the delay.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::lock_guard<std::mutex> lock(m_mutex);
    m_secs.push_back(static_cast<int>(data.tm.sec));
  }
  // Returns a copy made under the lock, because the publisher's thread may be appending while the
  // test looks at the list.
  std::vector<int> secs() const
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_secs;
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<int> m_secs;
};

TEST_P(PushPolicy, SlowReceiverGetsWhatThePolicyKeeps)
{
  Pair p;
  SlowReceiver slow;
  p.in.addConnectorDataListener(RTC::ON_RECEIVED, &slow, false);
  Props extra = GetParam().extra;
  extra.push_back({"dataport.subscription_type", "new"});
  // Far more room than the 50 samples need, so the in-port cannot be the place where samples are
  // lost. What goes missing is the publisher's doing.
  extra.push_back({"dataport.inport.buffer.length", "1000"});
  ASSERT_EQ(p.connect(extra).rc, RTC::RTC_OK);
  ::testing::internal::CaptureStderr();
  const int n = GetParam().written;
  // The burst takes far less time than the receiver, which needs at least 50 * 2 = 100 ms for the
  // whole of it, so samples pile up on the sending side.
  for (int i = 1; i <= n; ++i) ASSERT_TRUE(p.write(i));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The newest sample survives under each of these policies, so its arrival marks the end. The
  // check for an empty list comes first because back() must not be called on one.
  ASSERT_TRUE(rtmtest::eventually([&] { return !slow.secs().empty() && slow.secs().back() == n; }));
  const std::vector<int> secs = slow.secs();
  EXPECT_TRUE(std::is_sorted(secs.begin(), secs.end()));
  // Sorted and without equal neighbours together mean strictly increasing: nothing arrived out of
  // order or twice.
  EXPECT_EQ(std::adjacent_find(secs.begin(), secs.end()), secs.end()) << "a sample arrived twice";
  if (GetParam().every_sample)
    EXPECT_EQ(static_cast<int>(secs.size()), n);
  else
    EXPECT_LT(static_cast<int>(secs.size()), n);
  // Samples skipped in the "latest" case are what the policy intends, so nothing is logged. A
  // queue of 4 under "all" breaks the promise to deliver each sample, so that loss is reported,
  // once for the whole burst.
  EXPECT_EQ(err.find("publisher buffer full") != std::string::npos, GetParam().overwrite_reported) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), GetParam().overwrite_reported ? 1 : 0) << err;
  p.out.disconnect_all();
  p.in.removeConnectorDataListener(RTC::ON_RECEIVED, &slow);
}

INSTANTIATE_TEST_SUITE_P(
    Policies, PushPolicy,
    ::testing::Values(PushPolicyCase{"latest", {}, 50, false, false},
                      PushPolicyCase{"all", {{"dataport.publisher.push_policy", "all"},
                                             {"dataport.outport.buffer.length", "64"}}, 50, true, false},
                      PushPolicyCase{"fifo", {{"dataport.publisher.push_policy", "fifo"},
                                              {"dataport.outport.buffer.length", "64"}}, 50, true, false},
                      PushPolicyCase{"short_queue", {{"dataport.publisher.push_policy", "all"},
                                                     {"dataport.outport.buffer.length", "4"}}, 50, false, true}),
    [](const ::testing::TestParamInfo<PushPolicyCase>& info) { return info.param.name; });
}  // namespace
