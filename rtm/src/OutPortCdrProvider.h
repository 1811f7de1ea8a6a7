// The out-port's end of one pull connector: the OutPortCdr servant that the
// in-port's get() calls, and the connector's own ring of the samples written
// since it was made (dataport.buffer.length, default 8, and at most
// dataport.publisher.max_bytes of them; "dataport.outport.buffer.*" for this
// side alone).
// - write() stores each sample under the connector's full policy: overwrite
//   (the oldest goes), do_nothing (the new one is refused), block (the
//   writer waits up to the write timeout for a get to make room). The write
//   does not fail for it.
// - get() takes the oldest sample (PORT_OK). On an empty ring, under
//   readback the last sample taken is served again (PORT_OK) once there is
//   one, else BUFFER_EMPTY; do_nothing: BUFFER_EMPTY; block: waits the read
//   timeout, then BUFFER_TIMEOUT. The port's ON_BUFFER_READ and ON_SEND
//   listeners run inside get(), on the broker's thread. It serves whatever
//   the owning component's state.
// The port detaches it (waiting for a get in progress) before it lets the
// connector go, so a get that comes later finds no listeners of a port gone.
#pragma once

#include <rtm/ConnectorListener.h>
#include <rtm/ConnectorPolicy.h>
#include <rtm/OutPortBase.h>

#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace RTC
{
namespace detail
{
class OutPortCdrProvider : public virtual POA_OpenRTM::OutPortCdr, public virtual PortableServer::RefCountServantBase
{
 public:
  OutPortCdrProvider(ConnectorInfo info, const ConnectorPolicy& policy, const ConnectorListeners& listeners);

  OpenRTM::PortStatus get(OpenRTM::CdrData_out data) override;

  // By the writer.
  void store(const OutPortBase::Gathered& sample);
  bool littleEndian() const { return m_policy.little_endian; }
  void detach();

 private:
  const ConnectorInfo m_info;
  const ConnectorPolicy m_policy;

  std::shared_mutex m_attached;  // held shared by get() while it calls listeners
  const ConnectorListeners* m_listeners;  // null once detached

  std::mutex m_mutex;  // everything below
  std::condition_variable m_changed;
  std::vector<std::vector<CORBA::Octet>> m_ring;
  size_t m_head = 0;
  size_t m_count = 0;
  size_t m_bytes = 0;  // of the stored samples
  std::vector<CORBA::Octet> m_last;  // the last sample taken
  bool m_taken = false;  // m_last holds one
};
}  // namespace detail
}  // namespace RTC
