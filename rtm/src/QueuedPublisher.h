// The queue and publisher thread of one out-port connector that does not push
// inside write(): `new` and `periodic` connectors, and a flush connector while
// its peer does not answer (so that its writer stops waiting on it).
//
// - Ring: one sample under push policy `new` (an unsent one is replaced),
//   else `dataport.buffer.length` samples and at most
//   `dataport.publisher.max_bytes` of them; when full the oldest goes, and
//   the first loss prints "publisher buffer full, oldest samples overwritten"
//   once per connector. A dropped sample's storage takes the new one, and the
//   publisher thread frees what is beyond the limit, so the ring's storage
//   stays near the byte limit however long the ring is.
// - Policies: the thread sends every queued sample when it runs (new, all,
//   skip: every (skip_count + 1)-th sample offered is queued) or the oldest
//   one (fifo); a periodic publisher runs at its rate, the others at each offer.
// - Handover (`dataport.publisher.handover_timeout`): offer() waits up to that
//   long for an idle publisher to deliver the sample; while the peer is
//   silent or the publisher busy it does not wait at all. When the push
//   timeout is within the handover timeout the writer pushes to an idle,
//   answering peer itself (claim()), sparing two thread hand-offs.
// - Oneway schedule (`dataport.publisher.oneway`): pushes are oneway puts,
//   but one every 0.1 s, and every push while the peer is silent, is a
//   two-way put, made by the publisher thread, so a writer never waits for
//   an answer.
// Every push goes through the connector's PeerLink; when it gives the peer
// up the thread ends, and the port drops the connector at its next write.
#pragma once

#include <rtm/ConnectorPolicy.h>
#include <rtm/OutPortBase.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace RTC
{
namespace detail
{
class PeerLink;

class QueuedPublisher
{
 public:
  // `link` must outlive the publisher; its thread starts here.
  QueuedPublisher(PeerLink& link, const ConnectorPolicy& policy);
  ~QueuedPublisher();
  QueuedPublisher(const QueuedPublisher&) = delete;
  QueuedPublisher& operator=(const QueuedPublisher&) = delete;

  // Queues a copy of `sample` (or pushes it at once, see claim()) as the
  // policy says. By the writer (one at a time).
  void offer(const OutPortBase::Gathered& sample);
  // The writer's own push: true, and the link held until release(), when no
  // push runs, nothing is queued and the peer answers.
  bool claim();
  void release();
  // No push starts after this; one in progress ends on its own. Does not wait.
  void stop();

 private:
  void run();
  // Pushes one sample (by the holder of m_busy); false once the peer is given up.
  bool send(const OutPortBase::Gathered& sample);
  bool answerDue(int64_t now) const;
  bool sendsInline() const;
  // Queues a copy of `sample`, the oldest going first when the ring is full
  // (m_mutex held); storage that leaves the ring is handed out in `released`.
  void enqueue(const OutPortBase::Gathered& sample, std::vector<CORBA::Octet>& released);
  // Frees the storage of empty slots while the ring holds more than its
  // bound (m_mutex held through `lock`, released while freeing).
  void trim(std::unique_lock<std::mutex>& lock);

  PeerLink& m_link;
  const ConnectorPolicy m_policy;
  std::thread m_thread;
  std::mutex m_mutex;  // everything below but the schedule
  std::condition_variable m_wake;
  std::condition_variable m_delivered;  // a push returned
  std::vector<std::vector<CORBA::Octet>> m_ring;
  std::vector<CORBA::Octet> m_sending;  // the publisher thread's sample
  size_t m_head = 0;
  size_t m_queued = 0;
  size_t m_queuedBytes = 0;    // of the queued samples
  size_t m_storageBytes = 0;   // capacity of the ring's slots and m_sending
  unsigned long m_overwritten = 0;
  bool m_overwriteReported = false;
  bool m_busy = false;  // a push is in progress
  bool m_stopping = false;
  unsigned long m_offered = 0;  // by the writer
  // Oneway: when the next push is two-way; by the holder of m_busy, read while idle.
  int64_t m_nextAnsweredPutNs = 0;
};
}  // namespace detail
}  // namespace RTC
