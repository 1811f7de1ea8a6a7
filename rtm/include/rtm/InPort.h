// A data in-port of one Timed data type (any struct of BasicDataType.idl):
// read() decodes the next sample into the bound variable, reusing its storage.
#pragma once

#include <rtm/InPortBase.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace RTC
{
namespace detail
{
// Timed sequences of fixed-size elements: an arriving sample in the host's
// byte order is checked and handed to listeners as a view of the received
// bytes, without copying its elements.
template <class T>
struct FixedSequence
{
  static constexpr bool enabled = false;
  typedef void Element;
};
#define RTM_FIXED_SEQUENCE(Type, Elem)     \
  template <>                              \
  struct FixedSequence<Type>               \
  {                                        \
    static constexpr bool enabled = true;  \
    typedef Elem Element;                  \
  };
RTM_FIXED_SEQUENCE(TimedShortSeq, CORBA::Short)
RTM_FIXED_SEQUENCE(TimedLongSeq, CORBA::Long)
RTM_FIXED_SEQUENCE(TimedUShortSeq, CORBA::UShort)
RTM_FIXED_SEQUENCE(TimedULongSeq, CORBA::ULong)
RTM_FIXED_SEQUENCE(TimedFloatSeq, CORBA::Float)
RTM_FIXED_SEQUENCE(TimedDoubleSeq, CORBA::Double)
RTM_FIXED_SEQUENCE(TimedOctetSeq, CORBA::Octet)
#undef RTM_FIXED_SEQUENCE

// Fills `view` (tm and a non-owning data sequence over `bytes`) from one
// marshalled sample in the host's byte order; false when the bytes are not
// exactly one well-formed sample.
template <class T>
bool viewSample(const OpenRTM::CdrData& bytes, T& view)
{
  typedef typename FixedSequence<T>::Element Element;
  const CORBA::ULong size = bytes.length();
  if (size < 12) return false;
  const CORBA::Octet* b = bytes.get_buffer();
  CORBA::ULong header[3];
  std::memcpy(header, b, sizeof header);
  const CORBA::ULong n = header[2];
  const size_t element = sizeof(Element);
  const size_t offset = (12 + element - 1) / element * element;
  if (n == 0 ? size != 12 : (size < offset || (size - offset) / element != n || (size - offset) % element != 0))
    return false;
  if (reinterpret_cast<uintptr_t>(b + offset) % alignof(Element) != 0) return false;
  view.tm.sec = header[0];
  view.tm.nsec = header[1];
  Element* first = n == 0 ? nullptr : reinterpret_cast<Element*>(const_cast<CORBA::Octet*>(b + offset));
  view.data.replace(n, n, first, 0);
  return true;
}
}  // namespace detail

template <class DataType>
class InPort : public InPortBase
{
 public:
  // `value` is the variable read() fills; it must outlive the port. The other
  // arguments exist for source compatibility and are ignored: buffer settings
  // come from the connector profile.
  InPort(const char* name, DataType& value, int bufsize = 64, bool read_block = false,
         bool write_block = false, int read_timeout = 0, int write_timeout = 0)
      : InPortBase(name, repositoryId()), m_value(value)
  {
    (void)bufsize; (void)read_block; (void)write_block; (void)read_timeout; (void)write_timeout;
  }
  ~InPort() override { deactivate(); }

  const char* name() const { return PortBase::name(); }

  // Decodes the next sample into the bound variable. False, with the variable
  // untouched, when no connector exists, nothing ever arrived, or the empty
  // policy gives nothing. Under the default readback policy an empty buffer
  // yields the last sample again (true).
  bool read()
  {
    Stored sample;
    if (!take(sample)) return false;
    if (sample.typed)
    {
      m_value = *static_cast<const DataType*>(sample.typed.get());
      if (m_listeners.hasData(ON_BUFFER_READ))
      {
        cdrMemoryStream cdr;
        streamForListeners(m_value, cdr);
        m_listeners.notifyData(ON_BUFFER_READ, ConnectorInfo(), cdr, &m_value);
      }
      return true;
    }
    cdrMemoryStream cdr(const_cast<CORBA::Octet*>(sample.cdr->get_buffer()), sample.cdr->length());
    cdr.setByteSwapFlag(sample.little_endian);
    try
    {
      m_value <<= cdr;
    }
    catch (const CORBA::SystemException&)
    {
      return false;  // cannot happen: samples are validated on arrival
    }
    if (m_listeners.hasData(ON_BUFFER_READ))
    {
      cdr.rewindInputPtr();
      m_listeners.notifyData(ON_BUFFER_READ, ConnectorInfo(), cdr, &m_value);
    }
    return true;
  }

  // A ConnectorDataListenerT<DataType> is called with the decoded sample.
  void addConnectorDataListener(ConnectorDataListenerType type, ConnectorDataListener* listener,
                                bool autoclean = true)
  {
    m_listeners.addData(type, listener, dynamic_cast<ConnectorDataListenerT<DataType>*>(listener),
                        autoclean);
  }
  void removeConnectorDataListener(ConnectorDataListenerType type, ConnectorDataListener* listener)
  {
    m_listeners.removeData(type, listener);
  }

  static const char* repositoryId()
  {
    static const std::string id = CORBA::TypeCode_var(dataTypeCode())->id();
    return id.c_str();
  }

 protected:
  OpenRTM::PortStatus receive(InPortCdrProvider& connector, const OpenRTM::CdrData& data) override
  {
    cdrMemoryStream raw(const_cast<CORBA::Octet*>(data.get_buffer()), data.length());
    raw.setByteSwapFlag(connector.littleEndian());
    DataType local;
    if (detail::FixedSequence<DataType>::enabled && connector.littleEndian() == kHostLittleEndian &&
        viewOf(data, local))
      return deliver(connector, data, raw, local);
    // Otherwise the decoded copy doubles as the validity check; it is decoded
    // into a reused member unless another delivery holds it.
    const bool own_scratch = !m_scratchBusy.exchange(true, std::memory_order_acquire);
    DataType& sample = own_scratch ? m_scratch : local;
    struct Release
    {
      std::atomic<bool>* flag;
      ~Release() { if (flag) flag->store(false, std::memory_order_release); }
    } release{own_scratch ? &m_scratchBusy : nullptr};
    try
    {
      sample <<= raw;
    }
    catch (const CORBA::SystemException&)
    {
      return rejectMalformed(connector, data);
    }
    return deliver(connector, data, raw, sample);
  }

  bool takesTypedSamples() const override { return true; }
  OpenRTM::PortStatus receiveDirect(InPortCdrProvider& connector, const void* value) override
  {
    const DataType& sample = *static_cast<const DataType*>(value);
    const ConnectorInfo& info = connector.info();
    try
    {
      cdrMemoryStream cdr;
      streamForListeners(sample, cdr);
      m_listeners.notifyData(ON_RECEIVED, info, cdr, &sample);
      OpenRTM::PortStatus refused;
      if (!notifyStored(storeTyped(connector, std::make_shared<const DataType>(sample)), info, cdr, sample, refused))
        return refused;
      m_listeners.notifyData(ON_BUFFER_WRITE, info, cdr, &sample);
    }
    catch (...)
    {
      reportListenerFailure(connector);
    }
    return OpenRTM::PORT_OK;
  }

 private:
  // The listeners of a store's outcome. False, with the status the writer
  // gets, when the buffer refused the sample (full, or timed out waiting).
  bool notifyStored(StoreResult result, const ConnectorInfo& info, const cdrMemoryStream& cdr,
                    const DataType& sample, OpenRTM::PortStatus& refused)
  {
    switch (result)
    {
      case kTimeout:
        m_listeners.notifyData(ON_BUFFER_WRITE_TIMEOUT, info, cdr, &sample);
        refused = OpenRTM::BUFFER_TIMEOUT;
        return false;
      case kFull:
        m_listeners.notifyData(ON_BUFFER_FULL, info, cdr, &sample);
        refused = OpenRTM::BUFFER_FULL;
        return false;
      case kOverwritten:
        m_listeners.notifyData(ON_BUFFER_OVERWRITE, info, cdr, &sample);
        return true;
      case kStored:
        return true;
    }
    return true;
  }

  // Marshals `value` (host byte order) into `cdr` only when a listener that
  // takes the bytes, not the typed sample, is installed.
  void streamForListeners(const DataType& value, cdrMemoryStream& cdr) const
  {
    if (!m_listeners.hasUntypedData()) return;
    cdr.setByteSwapFlag(kHostLittleEndian);
    value >>= cdr;
  }

  static constexpr bool kHostLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

  template <class T = DataType>
  static typename std::enable_if<detail::FixedSequence<T>::enabled, bool>::type viewOf(
      const OpenRTM::CdrData& data, T& view)
  {
    return detail::viewSample(data, view);
  }
  template <class T = DataType>
  static typename std::enable_if<!detail::FixedSequence<T>::enabled, bool>::type viewOf(
      const OpenRTM::CdrData&, T&)
  {
    return false;
  }

  // Stores a valid sample and calls the listeners; `sample` is its decoded form.
  OpenRTM::PortStatus deliver(InPortCdrProvider& connector, const OpenRTM::CdrData& data, cdrMemoryStream& raw,
                              const DataType& sample)
  {
    const ConnectorInfo& info = connector.info();
    try
    {
      raw.rewindInputPtr();
      m_listeners.notifyData(ON_RECEIVED, info, raw, &sample);
      Sample stored;
      OpenRTM::PortStatus refused;
      if (!notifyStored(store(connector, data, stored), info, raw, sample, refused)) return refused;
      if (m_listeners.hasData(ON_BUFFER_WRITE))
      {
        cdrMemoryStream cdr(const_cast<CORBA::Octet*>(stored->get_buffer()), stored->length());
        cdr.setByteSwapFlag(connector.littleEndian());
        m_listeners.notifyData(ON_BUFFER_WRITE, info, cdr, &sample);
      }
    }
    catch (...)
    {
      reportListenerFailure(connector);
    }
    return OpenRTM::PORT_OK;
  }

  static CORBA::TypeCode_ptr dataTypeCode()
  {
    CORBA::Any any;
    any <<= DataType();
    return any.type();
  }

  DataType& m_value;
  DataType m_scratch;
  std::atomic<bool> m_scratchBusy{false};
};
}  // namespace RTC
