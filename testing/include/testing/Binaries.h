// Paths of the system's executables in the build tree.
#pragma once

#include <string>

namespace ostra::test
{
// Joins text only and never looks at the disk, so a path that does not exist goes unnoticed until
// something uses it. OSTRA_BINARY_DIR must be defined when this header is compiled; with "/b"
// there, "console/Brimmel" gives "/b/console/Brimmel".
inline std::string binaryPath(const char* relative)
{
  return std::string(OSTRA_BINARY_DIR) + "/" + relative;
}

inline std::string modelLoaderBinary() { return binaryPath("modelloader/ModelLoader"); }
inline std::string norvaneBinary() { return binaryPath("arm_control/Norvane"); }
inline std::string tellickBinary() { return binaryPath("joint_controller/Tellick"); }
inline std::string brimmelBinary() { return binaryPath("console/Brimmel"); }
inline std::string joskinBinary() { return binaryPath("combiner/Joskin"); }
inline std::string robotSimBinary() { return binaryPath("standins/robot/RobotSim"); }
inline std::string markerRecognizerBinary() { return binaryPath("standins/recognition/MarkerRecognizer"); }
inline std::string rtctlBinary() { return binaryPath("tools/rtctl/rtctl"); }
}  // namespace ostra::test
