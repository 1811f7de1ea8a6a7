/*
 * Tests the helpers that build and unpack timed samples, the recorder that collects them, and two
 * text functions. The recorder is called directly with a connector info and a sample, as a port
 * listener would be, so no port or connection is needed. One test feeds it from a second thread to
 * exercise waiting.
 */
#include <testing/SampleRecorder.h>
#include <testing/Samples.h>
#include <testing/Text.h>

#include <gtest/gtest.h>

#include <thread>

namespace ostra::test
{
namespace
{
TEST(Samples, SequenceAndValuesRoundTrip)
{
  // Covers an empty sequence, a single value, and nine values with a negative and a very large
  // one.
  const std::vector<std::vector<double>> cases = {{}, {1.5}, {0, -2, 3e300, 4, 5, 6, 7, 8, 9}};
  for (const std::vector<double>& v : cases)
  {
    const RTC::TimedDoubleSeq seq = sequence(v, 7, 8);
    EXPECT_EQ(seq.tm.sec, 7u);
    EXPECT_EQ(seq.tm.nsec, 8u);
    EXPECT_EQ(values(seq), v);
  }
  EXPECT_EQ(values(std::vector<RTC::TimedDoubleSeq>{sequence({1}), sequence({2, 3})}),
            (std::vector<std::vector<double>>{{1}, {2, 3}}));
}

TEST(SampleRecorder, KeepsEverySampleOrOnlyTheLast)
{
  const RTC::ConnectorInfo info;
  SampleRecorder<RTC::TimedDoubleSeq> all;
  SampleRecorder<RTC::TimedDoubleSeq> last(Recording::LastSample);
  for (double x : {1.0, 2.0, 3.0})
  {
    all(info, sequence({x}));
    last(info, sequence({x}));
  }
  EXPECT_EQ(values(all.samples()), (std::vector<std::vector<double>>{{1}, {2}, {3}}));
  // samples() left the recording in place, so take() still gets all three; it empties the
  // recording, but count() stays at 3.
  EXPECT_EQ(values(all.take()).size(), 3u);
  EXPECT_TRUE(all.take().empty());
  EXPECT_EQ(all.count(), 3u);
  // In LastSample mode nothing is kept in the list, yet count() still counts each arrival.
  EXPECT_TRUE(last.samples().empty());
  EXPECT_EQ(values(last.last()), std::vector<double>{3});
  EXPECT_EQ(last.count(), 3u);
}

TEST(SampleRecorder, CallsBackAfterRecording)
{
  SampleRecorder<RTC::TimedDoubleSeq> recorder;
  std::vector<std::size_t> seen;
  // The callback reads the recorder itself: count() already includes the sample being reported,
  // hence 1 and then 2.
  recorder.afterEachSample([&](const RTC::TimedDoubleSeq&) { seen.push_back(recorder.count()); });
  recorder(RTC::ConnectorInfo(), sequence({1}));
  recorder(RTC::ConnectorInfo(), sequence({2}));
  EXPECT_EQ(seen, (std::vector<std::size_t>{1, 2}));
}

TEST(SampleRecorder, WaitsForSamplesFromAnotherThread)
{
  SampleRecorder<RTC::TimedDoubleSeq> recorder;
  // Nothing has been sent yet, so this must time out.
  EXPECT_FALSE(recorder.waitForCount(1, 0.01));
  std::thread sender([&] {
    for (int i = 0; i < 5; ++i)
      recorder(RTC::ConnectorInfo(), sequence({double(i)}));
  });
  EXPECT_TRUE(recorder.waitForCount(5, 30.0));
  sender.join();
  // The loop sends 0 to 4, so the fifth sample holds 4.
  EXPECT_EQ(values(recorder.last()), std::vector<double>{4});
}
TEST(Text, CountsOccurrencesAndSplitsLines)
{
  EXPECT_EQ(occurrences("", "a"), 0u);
  // Matches may overlap: "aa" is found at positions 0 and 1.
  EXPECT_EQ(occurrences("aaa", "aa"), 2u);
  EXPECT_EQ(occurrences("x ready\ny ready\n", "ready\n"), 2u);
  EXPECT_EQ(lines(""), std::vector<std::string>{});
  // An empty line in the middle is kept, while a final line end, as in the next check, adds no
  // empty line.
  EXPECT_EQ(lines("a\n\nb"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(lines("a\nb\n"), (std::vector<std::string>{"a", "b"}));
}
}  // namespace
}  // namespace ostra::test
