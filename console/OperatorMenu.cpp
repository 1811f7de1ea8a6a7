/*
 * Runs one pass of the operator menu: print, read a key, fetch the current service references,
 * check the one the key needs, then make its calls. The pose fillers write fixed constants into
 * sequences owned by the caller, and the two motion helpers send them to the arm. Checking the
 * reference before the switch lets the cases call their service without a nil test of their own.
 */
#include "OperatorMenu.h"

#include <initializer_list>

namespace console
{
namespace
{
// pi as the arm controller's service takes it when converting back to radians.
constexpr double kPi = 3.141592;

// Sets the length first, because elements may be written only below it; whatever the sequence held
// before is replaced.
void fill(doubleseq& seq, std::initializer_list<double> values)
{
  seq.length(static_cast<CORBA::ULong>(values.size()));
  CORBA::ULong i = 0;
  for (double v : values)
    seq[i++] = v;
}

double degrees(double radians)
{
  // With this pi, 0.2 rad gives 36 / 3.141592 = 11.459158..., slightly above the exact conversion.
  // A more precise pi would change the values sent and break the exact comparison in the tests.
  return radians * 180 / kPi;
}

const char* const kMenu[] = {
    "",
    "----------------------------------------------",
    "  1  : go initial-pose",
    "  2  : start 1",
    "  3  : start 2",
    "  4  : stop relativepositioncontrol module",
    "  5  : go off-pose",
    "  6  : open  gripper",
    "  7  : close gripper",
    "  8  : get markerID",
    "  9  : set markerID",
    "else : exit",
    "----------------------------------------------",
};

// False, after one line on `streams.errors`, when `service` is nil.
bool connected(CORBA::Object_ptr service, const char* port, const ConsoleStreams& streams)
{
  if (!CORBA::is_nil(service))
    return true;
  streams.errors << streams.name << ": port " << port << " is not connected" << std::endl;
  return false;
}

// Stops whatever the arm is doing, hands over the target, then starts; the start call carries no
// arguments, so the target must be set before it.
void moveJoints(RelativePositionControlService_ptr arm, const doubleseq& target_joints)
{
  arm->stop();
  arm->setJoints(target_joints, kMoveTime_s);
  arm->moveJoints_start();
}

void startRelativePositionControl(RelativePositionControlService_ptr arm,
                                  const doubleseq& reference_pose)
{
  arm->stop();
  arm->setReferencePose(reference_pose);
  arm->RelativePositionControl_start();
}
}  // namespace

void fillInitialPose(doubleseq& joints_deg)
{
  fill(joints_deg, {degrees(0.0), degrees(0.2), degrees(2.0), degrees(0.0), degrees(-0.6),
                    degrees(0.0)});
}

void fillOffPose(doubleseq& joints_deg)
{
  fill(joints_deg, {0, 0, 0, 0, 0, 0});
}

void fillStart1Pose(doubleseq& pose)
{
  // Read as rows: (0, -1, 0 | -30), (-1, 0, 0 | 5), (0, 0, -1 | 153.5), so the position is (-30,
  // 5, 153.5) mm.
  fill(pose, {0, -1, 0, -30, -1, 0, 0, 5, 0, 0, -1, 153.5});
}

void fillStart2Pose(doubleseq& pose)
{
  fill(pose, {0, -1, 0, -30, -1, 0, 0, 5, 0, 0, -1, 103.5});
}

bool runMenuCycle(const ConsoleStreams& streams, const std::function<ConsoleServices()>& current_services,
                  CORBA::Long& key, doubleseq& reference_pose, doubleseq& target_joints)
{
  std::ostream& out = streams.out;
  for (const char* line : kMenu)
    out << line << std::endl;
  out << "please type key-> " << std::flush;
  if (!(streams.keys >> key))
    return false;
  // Must stay after the read: references taken before it could be out of date once the key
  // arrives.
  const ConsoleServices services = current_services();

  // Maps each valid key to the single service it needs, so an unconnected gripper does not block
  // keys 1 to 5. A key outside 1 to 9 sets none of the three and falls to the default case without
  // an error line.
  const bool arm_key = key >= 1 && key <= 5;
  const bool grip_key = key == 6 || key == 7;
  const bool recognition_key = key == 8 || key == 9;
  if ((arm_key && !connected(services.arm, "RelativePositionControlService", streams)) ||
      (grip_key && !connected(services.grip, "GripService", streams)) ||
      (recognition_key && !connected(services.recognition, "recognition_service", streams)))
    return false;

  switch (key)
  {
    case 1:
      fillInitialPose(target_joints);
      moveJoints(services.arm, target_joints);
      return true;
    case 2:
      fillStart1Pose(reference_pose);
      startRelativePositionControl(services.arm, reference_pose);
      return true;
    case 3:
      fillStart2Pose(reference_pose);
      startRelativePositionControl(services.arm, reference_pose);
      return true;
    case 4:
      services.arm->stop();
      return true;
    case 5:
      fillOffPose(target_joints);
      moveJoints(services.arm, target_joints);
      return true;
    case 6:
      services.grip->Open();
      return true;
    case 7:
      services.grip->Close();
      return true;
    case 8:
      out << services.recognition->getModelID() << std::endl;
      return true;
    case 9:
    {
      out << "0:square  1:hexagon  2:concave  3:convex" << std::endl;
      out << "input markerID -> " << std::flush;
      CORBA::Long id;
      // Typing "9 abc" skips setModelID and returns true, but the stream stays failed, so the next
      // cycle returns false.
      if (streams.keys >> id)
        services.recognition->setModelID(id);
      return true;
    }
    default:
      return false;
  }
}
}  // namespace console
