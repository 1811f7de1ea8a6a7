// Servants of the three interfaces the console calls, recording every call
// with its arguments in one shared, ordered log.
#pragma once

#include "GripService.hh"
#include "RecognitionService.hh"
#include "RelativePositionControlService.hh"

#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace console_test
{
// One call: the operation, its sequence argument and its scalar argument
// (move time or model id), empty or 0 where the operation has none.
struct ServiceCall
{
  std::string operation;
  std::vector<double> sequence;
  double scalar = 0;
  bool operator==(const ServiceCall& o) const
  {
    // Doubles are compared exactly, so an expected value must match the sent one to the last bit.
    return operation == o.operation && sequence == o.sequence && scalar == o.scalar;
  }
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in ServiceCall's namespace
// to be used in failure messages.
inline void PrintTo(const ServiceCall& c, std::ostream* os)
{
  // 17 significant digits tell any two different doubles apart, so a mismatch in the last bit
  // shows in the message.
  os->precision(17);
  *os << c.operation << "([";
  // The separator goes before every element but the first: a stop prints as stop([], 0).
  for (size_t i = 0; i < c.sequence.size(); ++i)
    *os << (i ? ", " : "") << c.sequence[i];
  *os << "], " << c.scalar << ")";
}

// Servant calls can arrive on ORB threads while the test thread reads, so each access to the list
// takes the mutex.
class CallLog
{
 public:
  void add(ServiceCall call)
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back(std::move(call));
  }
  std::vector<ServiceCall> calls() const
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returns a copy made under the lock, which later calls cannot alter.
    return m_calls;
  }
  // The calls so far, emptying the log.
  std::vector<ServiceCall> take()
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<ServiceCall> out;
    // Swapping under the lock means a concurrent call lands either in this result or in the next
    // one, neither lost nor seen twice.
    out.swap(m_calls);
    return out;
  }

 private:
  // Mutable so that the const reader calls() can lock it.
  mutable std::mutex m_mutex;
  std::vector<ServiceCall> m_calls;
};

inline std::vector<double> toVector(const doubleseq& seq)
{
  // Copies the elements, because the sequence belongs to the request and the log outlives it. A
  // length of 0 gives an empty vector.
  return std::vector<double>(seq.get_buffer(), seq.get_buffer() + seq.length());
}

// Keeps only a reference to the log, so the log must outlive the servant; several servants sharing
// one log is what gives calls to different services a common order.
class RecordingArmService : public virtual POA_RelativePositionControlService,
                            public virtual PortableServer::RefCountServantBase
{
 public:
  explicit RecordingArmService(CallLog& log) : m_log(log) {}
  void moveJoints_start() override { m_log.add({"moveJoints_start", {}, 0}); }
  void RelativePositionControl_start() override
  {
    m_log.add({"RelativePositionControl_start", {}, 0});
  }
  void stop() override { m_log.add({"stop", {}, 0}); }
  CORBA::Boolean setReferencePose(const doubleseq& pose) override
  {
    m_log.add({"setReferencePose", toVector(pose), 0});
    return true;
  }
  CORBA::Boolean setJoints(const doubleseq& joints, CORBA::Double move_time) override
  {
    m_log.add({"setJoints", toVector(joints), move_time});
    return true;
  }

 private:
  CallLog& m_log;
};

class RecordingGripService : public virtual POA_GripService,
                             public virtual PortableServer::RefCountServantBase
{
 public:
  explicit RecordingGripService(CallLog& log) : m_log(log) {}
  CORBA::Boolean Open() override
  {
    m_log.add({"Open", {}, 0});
    // The gripper operations return false, yet keys 6 and 7 are expected to succeed: the console
    // does not look at these results.
    return false;
  }
  CORBA::Boolean Close() override
  {
    m_log.add({"Close", {}, 0});
    return false;
  }
  CORBA::Boolean SetDistance(CORBA::Double gap) override
  {
    // The gap goes into the scalar field, leaving the sequence empty.
    m_log.add({"SetDistance", {}, gap});
    return false;
  }

 private:
  CallLog& m_log;
};

// Answers getModelID with the id it was given at construction.
class RecordingRecognitionService : public virtual POA_RecognitionService,
                                    public virtual PortableServer::RefCountServantBase
{
 public:
  RecordingRecognitionService(CallLog& log, CORBA::Long model_id)
      : m_log(log), m_model_id(model_id)
  {
  }
  CORBA::Long getModelID() override
  {
    m_log.add({"getModelID", {}, 0});
    return m_model_id;
  }
  // A CORBA::Long has 32 bits, so the conversion to double is exact.
  void setModelID(CORBA::Long id) override { m_log.add({"setModelID", {}, double(id)}); }

 private:
  CallLog& m_log;
  CORBA::Long m_model_id;
};

// The calls each menu key must make, with the exact argument values.
inline std::vector<ServiceCall> expectedCalls(int key)
{
  // Written out as numbers instead of calling the console's own filler, so a change there is
  // noticed. The third value is 2.0 * 180 / 3.141592 = 114.591582..., and the fifth is the same
  // conversion of -0.6.
  const std::vector<double> initial_deg = {0, 11.459158286626652, 114.59158286626652,
                                           0, -34.37747485987996, 0};
  const std::vector<double> off_deg = {0, 0, 0, 0, 0, 0};
  const std::vector<double> start1 = {0, -1, 0, -30, -1, 0, 0, 5, 0, 0, -1, 153.5};
  const std::vector<double> start2 = {0, -1, 0, -30, -1, 0, 0, 5, 0, 0, -1, 103.5};
  // Key 9 has no case, because its call depends on the id typed after it; it gets the empty list
  // like an invalid key, so tests of key 9 must build their own expectation.
  switch (key)
  {
    case 1: return {{"stop", {}, 0}, {"setJoints", initial_deg, 8.0}, {"moveJoints_start", {}, 0}};
    case 2:
      return {{"stop", {}, 0},
              {"setReferencePose", start1, 0},
              {"RelativePositionControl_start", {}, 0}};
    case 3:
      return {{"stop", {}, 0},
              {"setReferencePose", start2, 0},
              {"RelativePositionControl_start", {}, 0}};
    case 4: return {{"stop", {}, 0}};
    case 5: return {{"stop", {}, 0}, {"setJoints", off_deg, 8.0}, {"moveJoints_start", {}, 0}};
    case 6: return {{"Open", {}, 0}};
    case 7: return {{"Close", {}, 0}};
    case 8: return {{"getModelID", {}, 0}};
    default: return {};
  }
}

// The menu as the console prints it before every prompt.
inline std::string menuText()
{
  // The dash count and every line below must match kMenu in OperatorMenu.cpp, since the tests
  // compare whole transcripts.
  const std::string rule(46, '-');
  // The leading newline is the menu's empty first line.
  return "\n" + rule + "\n" +
         "  1  : go initial-pose\n"
         "  2  : start 1\n"
         "  3  : start 2\n"
         "  4  : stop relativepositioncontrol module\n"
         "  5  : go off-pose\n"
         "  6  : open  gripper\n"
         "  7  : close gripper\n"
         "  8  : get markerID\n"
         "  9  : set markerID\n"
         "else : exit\n" +
         rule + "\n";
}
}  // namespace console_test
