// The operator's keyboard menu: one cycle prints the menu, reads one key and
// turns it into the fixed sequence of calls on the arm controller's, the
// gripper's and the recognizer's services. Kept apart from the component so
// that it runs on any streams and object references.
#pragma once

#include "GripService.hh"
#include "RecognitionService.hh"
#include "RelativePositionControlService.hh"

#include <functional>
#include <istream>
#include <ostream>

namespace console
{
// Move time passed with every joint target, in seconds.
constexpr CORBA::Double kMoveTime_s = 8.0;

// Arm joint targets in degrees, 6 values in the model's joint order.
void fillInitialPose(doubleseq& joints_deg);
void fillOffPose(doubleseq& joints_deg);
// Reference poses, 12 values: three rows of three rotation entries followed
// by one position entry in millimetres. They differ only in element 11.
void fillStart1Pose(doubleseq& pose);
void fillStart2Pose(doubleseq& pose);

// The three services a cycle calls; nil while their port is unconnected.
// References are not owned: they stay valid for the cycle that asked for them.
struct ConsoleServices
{
  RecognitionService_ptr recognition;
  RelativePositionControlService_ptr arm;
  GripService_ptr grip;
};

// Where a cycle reads and prints: keys, the menu and results, and the one
// line on an unconnected port, which starts with `name` (the instance name).
struct ConsoleStreams
{
  std::istream& keys;
  std::ostream& out;
  std::ostream& errors;
  const char* name;
};

// Prints the menu and the prompt on `out`, reads one decimal integer from
// `keys` into `key` (formatted extraction, so keys typed ahead on one line are
// taken one per call), then asks `current_services` for the references in
// force (a port rewired while the key was awaited is called at its new
// provider) and makes the calls of that key, refilling `reference_pose` or
// `target_joints` first where the key sends one. Returns true for keys 1 to
// 9; false, with no call made, for any other key or a failed read. A failed
// read leaves `keys` failed, so every later cycle on it fails as well. Key 9
// whose id cannot be read skips setModelID and still returns true. A key
// whose service is nil makes no call, prints "<name>: port <port> is not
// connected" on `errors` and returns false. Exceptions of the service calls
// (an unreachable server) propagate.
bool runMenuCycle(const ConsoleStreams& streams, const std::function<ConsoleServices()>& current_services,
                  CORBA::Long& key, doubleseq& reference_pose, doubleseq& target_joints);
}  // namespace console
