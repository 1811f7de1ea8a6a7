#include "GatheredPut.h"

#include <cstring>

namespace RTC
{
namespace detail
{
GatheredPut::GatheredPut(const OutPortBase::Gathered& sample, bool oneway)
    : omniCallDescriptor(&localCall, "put", 4, oneway, nullptr, 0, 0), m_sample(sample)
{
}

void GatheredPut::marshalArguments(cdrStream& s)
{
  const CORBA::ULong total = m_sample.header_len + m_sample.body_len;
  total >>= s;
  s.put_octet_array(m_sample.header, static_cast<int>(m_sample.header_len));
  if (m_sample.body_len > 0) s.put_octet_array(m_sample.body, static_cast<int>(m_sample.body_len));
}

void GatheredPut::unmarshalReturnedValues(cdrStream& s)
{
  if (!is_oneway()) result <<= s;
}

void GatheredPut::localCall(omniCallDescriptor* cd, omniServant* servant)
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
}  // namespace detail
}  // namespace RTC
