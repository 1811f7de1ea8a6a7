// A data out-port of one Timed data type: write() marshals the bound variable
// once (plain CDR from offset 0, no byte-order octet) and pushes it to every
// connector; a direct connector (in-port in this process) gets the variable
// itself, copied into the in-port's buffer. With `flush` connectors the
// peer's listeners run inside write(); a write that comes back to the same
// port through them is refused (OutPortBase.h).
#pragma once

#include <rtm/InPort.h>
#include <rtm/OutPortBase.h>

namespace RTC
{
template <class DataType>
class OutPort : public OutPortBase
{
 public:
  // `value` is the variable write() sends; it must outlive the port.
  OutPort(const char* name, DataType& value)
      : OutPortBase(name, InPort<DataType>::repositoryId()), m_value(value)
  {
    m_little.setByteSwapFlag(true);
    m_big.setByteSwapFlag(false);
  }
  ~OutPort() override { deactivate(); }

  const char* name() const { return PortBase::name(); }

  // Sends the bound variable. True when every connector took the sample (also
  // when there is none).
  bool write() { return write(m_value); }
  bool write(DataType& value)
  {
    std::lock_guard<std::recursive_mutex> lock(m_writeMutex);
    if (!hasConnectors()) return true;  // nothing to marshal for
    if (m_writeDepth > 0) return refuseReentry();
    struct Depth
    {
      int& depth;
      ~Depth() { --depth; }
    } depth{++m_writeDepth};
    return marshalAndPush(value);
  }

 private:
  bool marshalAndPush(const DataType& value)
  {
    if (!needsCdr()) return pushDirect(&value);
    if constexpr (detail::FixedSequence<DataType>::enabled && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)
    {
      // The elements go onto the wire from where they lie, without a copy.
      if (canGather()) return pushGathered(gather(value), &value);
    }
    m_little.rewindPtrs();
    value >>= m_little;
    const bool with_big = anyBigEndian();
    if (with_big)
    {
      m_big.rewindPtrs();
      value >>= m_big;
    }
    return pushAll(m_little, with_big ? &m_big : nullptr, &value);
  }

  // The header of `value` (tm, element count, padding to the element
  // alignment) in m_header, the elements in place.
  Gathered gather(const DataType& value)
  {
    typedef typename detail::FixedSequence<DataType>::Element Element;
    const CORBA::ULong n = value.data.length();
    const CORBA::ULong fields[3] = {value.tm.sec, value.tm.nsec, n};
    std::memset(m_header, 0, sizeof m_header);
    std::memcpy(m_header, fields, sizeof fields);
    const CORBA::ULong element = sizeof(Element);
    const CORBA::ULong header_len = n == 0 ? 12 : (12 + element - 1) / element * element;
    return Gathered{m_header, header_len, reinterpret_cast<const CORBA::Octet*>(value.data.get_buffer()),
                    n * element};
  }

  DataType& m_value;
  CORBA::Octet m_header[16];
  cdrMemoryStream m_little;
  cdrMemoryStream m_big;
};
}  // namespace RTC
