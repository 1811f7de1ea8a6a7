#include <rtm/OutPortBase.h>

#include <rtm/ConnectorPolicy.h>
#include <rtm/InPortBase.h>
#include <rtm/NVUtil.h>

#include "DataPortSettings.h"
#include "RtmInternal.h"

#include <omniORB4/callDescriptor.h>
#include <omniORB4/omniORB.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

namespace RTC
{
namespace
{
// A peer that has not answered a push for this long is given up: its
// connector is dropped and the peer told once it answers. Until then each
// sample is pushed as usual, every push bounded by the push timeout.
constexpr int64_t kGiveUpNs = 1000000000;
// The notice to the peers of a dropped connector: each try is bounded, tried
// again every second while the peer hangs, and given up after five minutes.
constexpr CORBA::ULong kNoticeCallTimeoutMs = 500;
constexpr int64_t kNoticeRetryNs = 1000000000;
constexpr int64_t kNoticeGiveUpNs = 300LL * 1000000000;
// A connector of oneway pushes makes one push in this period a two-way put,
// which finds a peer that is gone or hung.
constexpr int64_t kAnsweredPutPeriodNs = 100000000;

// The exceptions that mean the peer is gone (its connector is dropped at
// once), as opposed to a peer that is slow (TIMEOUT) or a sample the call
// could not carry (e.g. MARSHAL for a message over the ORB's size limit),
// which fails only that write.
bool peerGone(const CORBA::SystemException& e)
{
  return detail::isGone(e) || CORBA::COMM_FAILURE::_downcast(&e) != nullptr ||
         CORBA::INV_OBJREF::_downcast(&e) != nullptr;
}

bool timedOut(const CORBA::SystemException& e)
{
  return CORBA::TIMEOUT::_downcast(&e) != nullptr;
}

CORBA::ULong milliseconds(double seconds)
{
  return static_cast<CORBA::ULong>(std::ceil(seconds * 1000.0));
}
}  // namespace

// Tells the ports of dropped connectors that the connector is gone
// (notify_disconnect), from a thread of its own, since a peer that hung may
// answer only much later. A port is done with once it answers or is gone.
class DroppedConnectorNotices
{
 public:
  ~DroppedConnectorNotices() { stop(); }

  void add(CORBA::ORB_ptr orb, const ConnectorInfo& info)
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopping) return;
    m_orb = CORBA::ORB::_duplicate(orb);
    m_pending.push_back(Notice{info.id, info.ports, detail::monotonicNs() + kNoticeGiveUpNs, 0});
    if (!m_thread.joinable()) m_thread = std::thread(&DroppedConnectorNotices::run, this);
    m_cv.notify_all();
  }
  // Waits for a try in progress (at most kNoticeCallTimeoutMs per port).
  void stop()
  {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stopping = true;
    }
    m_cv.notify_all();
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  struct Notice
  {
    std::string id;
    coil::vstring ports;  // stringified port references still to be told
    int64_t give_up_ns;
    int64_t next_try_ns;
  };

  void run()
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopping)
    {
      if (m_pending.empty())
      {
        m_cv.wait(lock);
        continue;
      }
      const int64_t now = detail::monotonicNs();
      Notice notice = m_pending.front();
      m_pending.pop_front();
      if (notice.next_try_ns > now)
      {
        m_pending.push_front(notice);
        m_cv.wait_for(lock, std::chrono::nanoseconds(notice.next_try_ns - now));
        continue;
      }
      CORBA::ORB_var orb = CORBA::ORB::_duplicate(m_orb);
      lock.unlock();
      tell(orb, notice);
      lock.lock();
      if (!notice.ports.empty() && detail::monotonicNs() < notice.give_up_ns)
      {
        notice.next_try_ns = detail::monotonicNs() + kNoticeRetryNs;
        m_pending.push_back(notice);
      }
    }
  }

  // Removes from `notice` every port that answered or is gone.
  static void tell(CORBA::ORB_ptr orb, Notice& notice)
  {
    coil::vstring waiting;
    for (const std::string& ior : notice.ports)
    {
      PortService_var port = detail::timedPort(orb, ior, kNoticeCallTimeoutMs);
      if (CORBA::is_nil(port)) continue;
      try
      {
        port->notify_disconnect(notice.id.c_str());
      }
      catch (const CORBA::SystemException& e)
      {
        if (timedOut(e)) waiting.push_back(ior);
      }
    }
    notice.ports.swap(waiting);
  }

  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<Notice> m_pending;
  CORBA::ORB_var m_orb;
  std::thread m_thread;
  bool m_stopping = false;
};

namespace
{
// InPortCdr::put of one sample given as a header and a body, marshalled
// straight from where they lie: the octet sequence's length, then the two
// parts. The same octets as put() of the assembled sample. A oneway put asks
// for no reply (GIOP response flags 0): the peer runs put() and answers nothing.
class GatheredPut : public omniCallDescriptor
{
 public:
  explicit GatheredPut(const OutPortBase::Gathered& sample, bool oneway = false)
      : omniCallDescriptor(&localCall, "put", 4, oneway, nullptr, 0, 0), m_sample(sample)
  {
  }
  void marshalArguments(cdrStream& s) override
  {
    const CORBA::ULong total = m_sample.header_len + m_sample.body_len;
    total >>= s;
    s.put_octet_array(m_sample.header, static_cast<int>(m_sample.header_len));
    if (m_sample.body_len > 0) s.put_octet_array(m_sample.body, static_cast<int>(m_sample.body_len));
  }
  // Called for a oneway put too, with nothing to read.
  void unmarshalReturnedValues(cdrStream& s) override
  {
    if (!is_oneway()) result <<= s;
  }

  OpenRTM::PortStatus result = OpenRTM::PORT_ERROR;

 private:
  // A colocated in-port: hand it the assembled sample.
  static void localCall(omniCallDescriptor* cd, omniServant* servant)
  {
    GatheredPut* call = static_cast<GatheredPut*>(cd);
    const OutPortBase::Gathered& g = call->m_sample;
    OpenRTM::CdrData data(g.header_len + g.body_len);
    data.length(g.header_len + g.body_len);
    std::memcpy(data.get_buffer(), g.header, g.header_len);
    if (g.body_len > 0) std::memcpy(data.get_buffer() + g.header_len, g.body, g.body_len);
    OpenRTM::_impl_InPortCdr* impl =
        static_cast<OpenRTM::_impl_InPortCdr*>(servant->_ptrToInterface(OpenRTM::InPortCdr::_PD_repoId));
    call->result = impl->put(data);
  }

  const OutPortBase::Gathered m_sample;
};

// The in-port's InPortCdr from the connector profile (its IOR, else its
// object reference); nil when there is none that narrows.
OpenRTM::InPortCdr_ptr inPortReference(CORBA::ORB_ptr orb, const SDOPackage::NVList& nv)
{
  CORBA::Object_var obj;
  const std::string ior = NVUtil::toString(nv, "dataport.corba_cdr.inport_ior");
  try
  {
    if (!ior.empty()) obj = orb->string_to_object(ior.c_str());
  }
  catch (const CORBA::Exception&)
  {
    obj = CORBA::Object::_nil();
  }
  if (CORBA::is_nil(obj)) obj = NVUtil::toObject(nv, "dataport.corba_cdr.inport_ref");
  try
  {
    if (!CORBA::is_nil(obj)) return OpenRTM::InPortCdr::_narrow(obj);
  }
  catch (const CORBA::Exception&)
  {
  }
  return OpenRTM::InPortCdr::_nil();
}
}  // namespace

// One push connector: the peer's InPortCdr and, for `new` and `periodic`, the
// publisher thread that sends what write() offered, as the push policy says;
// or, direct, the link to an in-port of this process.
class OutPortConnector
{
 public:
  OutPortConnector(ConnectorInfo info_, OpenRTM::InPortCdr_ptr ref_, const ConnectorPolicy& policy_,
                   std::shared_ptr<detail::DirectLink> direct_ = nullptr)
      : info(std::move(info_)), ref(ref_), policy(policy_), direct(std::move(direct_))
  {
    if (policy.subscription != ConnectorPolicy::kFlush)
    {
      queue.resize(policy.push_policy == ConnectorPolicy::kPushNew ? 1 : policy.buffer_length);
      thread = std::thread(&OutPortConnector::publish, this);
    }
  }
  ~OutPortConnector()
  {
    if (thread.joinable())
    {
      {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
      }
      cv.notify_all();
      thread.join();
    }
  }

  // Queues a sample for the publisher thread. Under push policy `new` the
  // queue holds one sample (an unsent one is replaced); a longer queue that is
  // full loses its oldest sample, counted. With a handover timeout, waits up
  // to that long for an idle publisher to deliver it: a peer that answers at
  // once is served in step with the writer, one that hangs holds it that long
  // once (its publisher is busy then, or its last push timed out). When the
  // push itself is bounded by the handover timeout, the writer sends to an
  // idle peer itself, which spares two thread hand-offs per sample; while the
  // peer does not answer, its publisher thread sends instead, as it sends
  // the two-way puts of a oneway connector.
  void offer(const cdrMemoryStream& sample)
  {
    if (policy.push_policy == ConnectorPolicy::kPushSkip &&
        offered++ % static_cast<unsigned long>(policy.skip_count + 1) != 0)
      return;
    const CORBA::Octet* p = static_cast<const CORBA::Octet*>(sample.bufPtr());
    bool idle = false;
    bool answering = true;
    bool send_here = false;
    bool answer_due = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      idle = !busy && queued == 0;
      answering = publisher_silent_since_ns == 0;
      // A two-way put due on a oneway connector is left to the publisher
      // thread: the writer never waits for the peer's answer.
      answer_due = idle && policy.oneway && answerDue(detail::monotonicNs());
      send_here = idle && answering && !answer_due && sendsInline();
      if (send_here)
      {
        busy = true;
      }
      else
      {
        if (queued == queue.size())
        {
          head = (head + 1) % queue.size();
          --queued;
          if (queue.size() > 1) ++overwritten;
        }
        queue[(head + queued) % queue.size()].assign(p, p + sample.bufSize());
        ++queued;
      }
    }
    if (send_here)
    {
      send(const_cast<CORBA::Octet*>(p), static_cast<CORBA::ULong>(sample.bufSize()));
      std::lock_guard<std::mutex> lock(mutex);
      busy = false;
      return;
    }
    // A periodic publisher wakes at its own rate, not at each write.
    if (policy.subscription != ConnectorPolicy::kPeriodic)
      cv.notify_all();
    if (policy.handover_timeout_s <= 0.0 || !idle || !answering || answer_due) return;
    std::unique_lock<std::mutex> lock(mutex);
    delivered_cv.wait_for(lock, std::chrono::duration<double>(policy.handover_timeout_s),
                          [&] { return (!busy && queued == 0) || stopping; });
  }

  // Samples lost because the queue was full.
  unsigned long overwrittenCount()
  {
    std::lock_guard<std::mutex> lock(mutex);
    return overwritten;
  }

  const ConnectorInfo info;
  OpenRTM::InPortCdr_var ref;
  const ConnectorPolicy policy;
  const std::shared_ptr<detail::DirectLink> direct;
  std::atomic<bool> failed{false};  // the peer is gone: drop the connector
  std::string failure;               // why, set before `failed`
  std::atomic<bool> send_failed{false};  // a sample could not be sent (reported once)
  // flush: when the peer stopped answering (monotonic ns, 0 while it
  // answers); under the port's write mutex.
  int64_t silent_since_ns = 0;
  bool overwrite_reported = false;  // under the port's write mutex

 private:
  void publish()
  {
    using clock = std::chrono::steady_clock;
    const bool periodic = policy.subscription == ConnectorPolicy::kPeriodic;
    const auto period = std::chrono::duration_cast<clock::duration>(
        std::chrono::duration<double>(periodic ? 1.0 / policy.push_rate_hz : 0.0));
    auto next = clock::now();
    std::vector<CORBA::Octet> sending;
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping)
    {
      if (periodic)
      {
        next += period;
        cv.wait_until(lock, next, [&] { return stopping; });
        if (next < clock::now()) next = clock::now();
      }
      else
      {
        cv.wait(lock, [&] { return stopping || queued > 0; });
      }
      // One run sends the oldest sample under fifo, else every queued one.
      for (bool first = true; !stopping && queued > 0; first = false)
      {
        if (!first && policy.push_policy == ConnectorPolicy::kPushFifo) break;
        sending.swap(queue[head]);
        head = (head + 1) % queue.size();
        --queued;
        busy = true;
        lock.unlock();
        const bool gone = !send(sending.data(), static_cast<CORBA::ULong>(sending.size()));
        lock.lock();
        busy = false;
        delivered_cv.notify_all();
        if (gone) return;
      }
    }
  }

  // A new publisher whose every push ends within the handover timeout.
  bool sendsInline() const
  {
    return policy.subscription == ConnectorPolicy::kNew && policy.handover_timeout_s > 0.0 &&
           policy.push_timeout_s <= policy.handover_timeout_s;
  }

  // Oneway: the next push must be a two-way put (the peer is silent, or the
  // period's two-way put is due). By the holder of `busy`, or while idle.
  bool answerDue(int64_t now) const
  {
    return publisher_silent_since_ns != 0 || now >= next_answered_put_ns;
  }

  // Pushes one sample (by whoever holds `busy`); false when the peer is gone
  // or has not answered for kGiveUpNs. Oneway pushes go only to a peer that
  // answered the last two-way put, one of which is made every
  // kAnsweredPutPeriodNs.
  bool send(CORBA::Octet* bytes, CORBA::ULong length)
  {
    try
    {
      if (policy.oneway)
      {
        const int64_t now = detail::monotonicNs();
        if (!answerDue(now))
        {
          GatheredPut call(OutPortBase::Gathered{bytes, length, nullptr, 0}, true);
          ref->_PR_getobj()->_invoke(call);
          return true;
        }
        next_answered_put_ns = now + kAnsweredPutPeriodNs;
      }
      OpenRTM::CdrData data(length, length, bytes, 0);
      ref->put(data);
      publisher_silent_since_ns = 0;
    }
    catch (const CORBA::SystemException& e)
    {
      if (timedOut(e))
      {
        const int64_t now = detail::monotonicNs();
        if (publisher_silent_since_ns == 0) publisher_silent_since_ns = now;
        if (now - publisher_silent_since_ns >= kGiveUpNs)
        {
          failure = "the peer has not answered for 1 s";
          failed = true;
          return false;
        }
      }
      else if (peerGone(e))
      {
        failure = std::string("put raised CORBA::") + e._name();
        failed = true;
        return false;
      }
      else
      {
        send_failed = true;  // that sample only
      }
    }
    return true;
  }

  std::thread thread;
  std::mutex mutex;  // the queue and `stopping`
  std::condition_variable cv;
  std::condition_variable delivered_cv;  // a put returned
  bool busy = false;                     // a put is in progress
  int64_t publisher_silent_since_ns = 0;  // since when puts time out; set by the holder of `busy`
  int64_t next_answered_put_ns = 0;       // oneway: when the next put is two-way; as above, read when idle
  std::vector<std::vector<CORBA::Octet>> queue;  // ring of queued samples
  size_t head = 0;
  size_t queued = 0;
  unsigned long overwritten = 0;
  bool stopping = false;
  unsigned long offered = 0;  // under the port's write mutex
};

OutPortBase::OutPortBase(const char* name, const char* data_type)
    : PortBase(name), m_dataType(data_type), m_notices(std::make_unique<DroppedConnectorNotices>())
{
  setProperty("port.port_type", "DataOutPort");
  setProperty("dataport.data_type", m_dataType);
  setProperty("dataport.subscription_type", "flush,new,periodic");
  setProperty("dataport.dataflow_type", "push");
  setProperty("dataport.interface_type", "corba_cdr");
}

OutPortBase::~OutPortBase() {}

void OutPortBase::addConnectorDataListener(ConnectorDataListenerType type,
                                           ConnectorDataListener* listener, bool autoclean)
{
  m_listeners.addData(type, listener, nullptr, autoclean);
}

void OutPortBase::removeConnectorDataListener(ConnectorDataListenerType type,
                                              ConnectorDataListener* listener)
{
  m_listeners.removeData(type, listener);
}

void OutPortBase::addConnectorListener(ConnectorListenerType type, ConnectorListener* listener,
                                       bool autoclean)
{
  m_listeners.add(type, listener, autoclean);
}

void OutPortBase::removeConnectorListener(ConnectorListenerType type, ConnectorListener* listener)
{
  m_listeners.remove(type, listener);
}


bool OutPortBase::anyDataListener() const
{
  for (int type = 0; type < CONNECTOR_DATA_LISTENER_NUM; ++type)
    if (m_listeners.hasData(static_cast<ConnectorDataListenerType>(type))) return true;
  return false;
}

bool OutPortBase::canGather() const
{
  return m_bigEndianConnectors == 0 && m_asyncConnectors == 0 && !anyDataListener();
}

bool OutPortBase::needsCdr() const
{
  return m_directConnectors < m_connectors.size() || anyDataListener();
}

bool OutPortBase::pushAll(const cdrMemoryStream& little, const cdrMemoryStream* big, const void* value)
{
  return pushEach(&little, big, nullptr, value);
}

bool OutPortBase::pushGathered(const Gathered& sample, const void* value)
{
  return pushEach(nullptr, nullptr, &sample, value);
}

bool OutPortBase::pushDirect(const void* value)
{
  return pushEach(nullptr, nullptr, nullptr, value);
}

bool OutPortBase::pushEach(const cdrMemoryStream* little, const cdrMemoryStream* big, const Gathered* gathered,
                           const void* value)
{
  bool ok = true;
  // Queued connectors first: they take the sample as it is written, not after
  // the synchronous pushes (and the chains they run) have returned.
  if (m_asyncConnectors > 0)
  {
    for (const std::unique_ptr<OutPortConnector>& queued : m_connectors)
    {
      OutPortConnector& c = *queued;
      if (c.policy.subscription == ConnectorPolicy::kFlush || c.failed.load()) continue;
      const cdrMemoryStream* sample = (c.policy.little_endian || big == nullptr) ? little : big;
      m_listeners.notifyRaw(ON_SEND, c.info, *sample);
      c.offer(*sample);
      if (!c.overwrite_reported && c.overwrittenCount() > 0)
      {
        c.overwrite_reported = true;
        report("connector " + c.info.id + ": publisher buffer full, oldest samples overwritten");
      }
    }
  }
  for (size_t i = 0; i < m_connectors.size();)
  {
    OutPortConnector& c = *m_connectors[i];
    if (c.failed.load())
    {
      m_listeners.notify(ON_SENDER_ERROR, c.info);
      dropConnector(i, c.failure);
      ok = false;
      continue;
    }
    if (c.policy.subscription != ConnectorPolicy::kFlush)
    {
      ++i;
      continue;
    }
    // Gathered samples go only to flush connectors of ports without data
    // listeners; with direct connectors alone nothing is marshalled.
    const cdrMemoryStream* sample =
        little == nullptr ? nullptr : (c.policy.little_endian || big == nullptr) ? little : big;
    if (sample != nullptr) m_listeners.notifyRaw(ON_SEND, c.info, *sample);
    OpenRTM::PortStatus status = OpenRTM::PORT_OK;
    try
    {
      if (c.direct)
      {
        if (!c.direct->deliver(value, little, status))
        {
          report("connector " + c.info.id + " dropped: its in-port is gone");
          m_listeners.notify(ON_SENDER_ERROR, c.info);
          removeConnector(i, true);
          ok = false;
          continue;
        }
      }
      else if (gathered != nullptr)
      {
        GatheredPut call(*gathered);
        c.ref->_PR_getobj()->_invoke(call);
        status = call.result;
      }
      else
      {
        OpenRTM::CdrData data(sample->bufSize(), sample->bufSize(),
                              static_cast<CORBA::Octet*>(sample->bufPtr()), 0);
        status = c.ref->put(data);
      }
    }
    catch (const CORBA::SystemException& e)
    {
      m_listeners.notify(ON_SENDER_ERROR, c.info);
      ok = false;
      if (timedOut(e))
      {
        const int64_t now = detail::monotonicNs();
        if (c.silent_since_ns == 0)
        {
          c.silent_since_ns = now;
          report("connector " + c.info.id + ": no answer within " +
                 std::to_string(milliseconds(c.policy.push_timeout_s)) + " ms");
        }
        else if (now - c.silent_since_ns >= kGiveUpNs)
        {
          dropConnector(i, "the peer has not answered for 1 s");
          continue;
        }
        ++i;
        continue;
      }
      if (!peerGone(e))
      {
        if (!c.send_failed.exchange(true))
          report("connector " + c.info.id + ": a sample could not be sent (CORBA::" + e._name() + ")");
        ++i;
        continue;
      }
      dropConnector(i, std::string("put raised CORBA::") + e._name());
      continue;
    }
    if (c.silent_since_ns != 0)
    {
      c.silent_since_ns = 0;
      report("connector " + c.info.id + ": the peer answers again");
    }
    if (status != OpenRTM::PORT_OK) ok = false;
    if (sample != nullptr)
    {
      switch (status)
      {
        case OpenRTM::PORT_OK:
          m_listeners.notifyRaw(ON_RECEIVED, c.info, *sample);
          break;
        case OpenRTM::BUFFER_FULL:
          m_listeners.notifyRaw(ON_RECEIVER_FULL, c.info, *sample);
          break;
        case OpenRTM::BUFFER_TIMEOUT:
          m_listeners.notifyRaw(ON_RECEIVER_TIMEOUT, c.info, *sample);
          break;
        default:
          m_listeners.notifyRaw(ON_RECEIVER_ERROR, c.info, *sample);
          break;
      }
    }
    ++i;
  }
  return ok;
}

void OutPortBase::dropConnector(size_t index, const std::string& reason)
{
  const ConnectorInfo info = m_connectors[index]->info;
  report("connector " + info.id + " dropped: " + reason);
  removeConnector(index, true);
  m_notices->add(orb(), info);
}

void OutPortBase::removeConnector(size_t index, bool drop_profile)
{
  std::unique_ptr<OutPortConnector> c = std::move(m_connectors[index]);
  m_connectors.erase(m_connectors.begin() + static_cast<long>(index));
  if (!c->policy.little_endian) --m_bigEndianConnectors;
  if (c->policy.subscription != ConnectorPolicy::kFlush) --m_asyncConnectors;
  if (c->direct) --m_directConnectors;
  if (drop_profile) dropConnectorProfile(c->info.id);
  m_listeners.notify(ON_DISCONNECT, c->info);
}

ReturnCode_t OutPortBase::publishInterfaces(ConnectorProfile& profile)
{
  ConnectorPolicy policy;
  std::string error;
  if (!ConnectorPolicy::read(profile.properties, "outport", policy, error))
  {
    report(error);
    return BAD_PARAMETER;
  }
  detail::addDefaultEndian(profile.properties);
  return RTC_OK;  // push: the in-port publishes, this port subscribes
}

ReturnCode_t OutPortBase::subscribeInterfaces(const ConnectorProfile& profile)
{
  const SDOPackage::NVList& nv = profile.properties;
  ConnectorPolicy policy;
  std::string error;
  if (!ConnectorPolicy::read(nv, "outport", policy, error))
  {
    report(error);
    return BAD_PARAMETER;
  }
  std::shared_ptr<detail::DirectLink> direct;
  OpenRTM::InPortCdr_var ref;
  if (policy.interface_type == ConnectorPolicy::kDirect)
  {
    // The in-port made the connection direct: it is served in this process.
    InPortBase* in = dynamic_cast<InPortBase*>(localPeer(profile));
    if (in != nullptr) direct = in->directLink(static_cast<const char*>(profile.connector_id));
    if (!direct)
    {
      report("connection failed: the in-port of the direct connector is not in this process");
      return RTC_ERROR;
    }
  }
  else
  {
    ref = inPortReference(orb(), nv);
    if (CORBA::is_nil(ref))
    {
      report("connection failed: the connector profile carries no usable in-port reference");
      return RTC_ERROR;
    }
    // Also bounds a push that must open a new connection, as long as the
    // broker's own connect timeout is off (the manager's default).
    omniORB::setClientCallTimeout(ref, milliseconds(policy.push_timeout_s));
  }

  const ConnectorInfo info = detail::connectorInfo(orb(), profile);
  {
    std::lock_guard<std::recursive_mutex> lock(m_writeMutex);
    m_connectors.push_back(std::make_unique<OutPortConnector>(info, ref._retn(), policy, direct));
    if (!policy.little_endian) ++m_bigEndianConnectors;
    if (policy.subscription != ConnectorPolicy::kFlush) ++m_asyncConnectors;
    if (direct) ++m_directConnectors;
  }
  m_listeners.notify(ON_CONNECT, info);
  return RTC_OK;
}

void OutPortBase::unsubscribeInterfaces(const ConnectorProfile& profile)
{
  std::lock_guard<std::recursive_mutex> lock(m_writeMutex);
  for (size_t i = 0; i < m_connectors.size(); ++i)
  {
    if (m_connectors[i]->info.id == static_cast<const char*>(profile.connector_id))
    {
      removeConnector(i, false);
      return;
    }
  }
}

bool OutPortBase::isCompatible(const PortProfile& peer, std::string& reason) const
{
  return detail::checkDataPeer(peer, "DataInPort", m_dataType, reason);
}

void OutPortBase::deactivateInterfaces()
{
  {
    std::lock_guard<std::recursive_mutex> lock(m_writeMutex);
    while (!m_connectors.empty()) removeConnector(m_connectors.size() - 1, false);
  }
  m_notices->stop();
}
}  // namespace RTC
