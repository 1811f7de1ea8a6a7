// A listener that records what an in-port receives (ON_BUFFER_WRITE, on the
// delivering thread): every sample, or only the last one where the test must
// not allocate while samples arrive. Safe to read from the test thread while
// samples arrive.
#pragma once

#include <rtm/ConnectorListener.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace ostra::test
{
enum class Recording
{
  AllSamples,  // samples() and take() return every sample in arrival order
  LastSample   // only last() and count(); recording reuses the storage of the last sample
};

template <class DataType>
class SampleRecorder : public RTC::ConnectorDataListenerT<DataType>
{
 public:
  explicit SampleRecorder(Recording recording = Recording::AllSamples) : m_recording(recording) {}

  using RTC::ConnectorDataListenerT<DataType>::operator();
  void operator()(const RTC::ConnectorInfo&, const DataType& data) override
  {
    std::function<void(const DataType&)> after;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_last = data;
      ++m_count;
      if (m_recording == Recording::AllSamples)
        m_samples.push_back(data);
      after = m_after;
    }
    m_arrived.notify_all();
    if (after)
      after(data);
  }

  // Called with each sample once it is recorded, on the delivering thread and
  // without the recorder's lock held (so it may write to ports). Empty: none.
  void afterEachSample(std::function<void(const DataType&)> call)
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_after = std::move(call);
  }

  // Samples received since the recorder was made (take() does not reset it).
  std::size_t count() const
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_count;
  }
  // The latest sample; a default-constructed one before any arrived.
  DataType last() const
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_last;
  }
  // AllSamples: the samples recorded (since the last take()).
  std::vector<DataType> samples() const
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_samples;
  }
  // AllSamples: the samples recorded since the last take(), which are then forgotten.
  std::vector<DataType> take()
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<DataType> taken;
    taken.swap(m_samples);
    return taken;
  }
  // Waits until count() reaches n; false when timeout_s seconds pass first.
  bool waitForCount(std::size_t n, double timeout_s) const
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_arrived.wait_for(lock, std::chrono::duration<double>(timeout_s), [&] { return m_count >= n; });
  }

 private:
  const Recording m_recording;
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_arrived;
  DataType m_last;
  std::size_t m_count = 0;
  std::vector<DataType> m_samples;
  std::function<void(const DataType&)> m_after;
};
}  // namespace ostra::test
