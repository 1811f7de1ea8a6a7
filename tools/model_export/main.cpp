// model_export: writes the robot model as URDF and as MJCF.
//   model_export [--urdf FILE] [--mjcf FILE] [--timestep S] [MODEL]
// MODEL defaults to the system's model file (model/Ostra/... of this tree).
// The servos are the defaults of ModelExport.h.
#include "ModelExport.h"

#include <hrpVrml/ModelReader.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

namespace
{
// Exit status 2 marks a bad command line, while 1 means that reading or writing failed.
int usage()
{
  std::cerr << "usage: model_export [--urdf FILE] [--mjcf FILE] [--timestep S] [MODEL]" << std::endl;
  return 2;
}

// Opens path and passes the stream to write(stream, &error), so one function reports failures for
// both formats.
template <class Write>
bool writeFile(const std::string& path, Write write)
{
  std::ofstream file(path);
  std::string error;
  if (file && write(file, &error))
    return true;
  // writeUrdf() fills error only when it refuses the model; after a failed open or stream write it
  // is empty and the system's reason is printed.
  std::cerr << "model_export: " << path << ": " << (error.empty() ? std::strerror(errno) : error) << std::endl;
  return false;
}
}  // namespace

int main(int argc, char** argv)
{
  std::string urdf, mjcf, model_path = OSTRA_MODEL_FILE;
  double timestep_s = 0.001;
  for (int i = 1; i < argc; ++i)
  {
    const std::string arg = argv[i];
    // An option in last place has no value, so it fails this test and, starting with a dash, ends
    // in usage().
    if ((arg == "--urdf" || arg == "--mjcf" || arg == "--timestep") && i + 1 < argc)
    {
      // The value is taken even if it starts with a dash. For the time step, atof() yields 0 for
      // text that is not a number, so "abc" is refused just as 0 or -1 is.
      const std::string value = argv[++i];
      if (arg == "--urdf")
        urdf = value;
      else if (arg == "--mjcf")
        mjcf = value;
      else if ((timestep_s = std::atof(value.c_str())) <= 0.0)
        return usage();
    }
    else if (!arg.empty() && arg[0] != '-')
      model_path = arg;
    else
      return usage();
  }
  if (urdf.empty() && mjcf.empty())
    return usage();

  hrp::ModelDescription model;
  std::string error;
  if (!hrp::readModelFile(model_path, model, &error))
  {
    std::cerr << "model_export: " << error << std::endl;
    return 1;
  }
  const std::vector<model_export::JointServo> servos = model_export::defaultServos(model);
  // Each writeFile() call stands before "&& ok", so the second file is still attempted after the
  // first has failed.
  bool ok = true;
  if (!urdf.empty())
    ok = writeFile(urdf, [&](std::ostream& out, std::string* e) { return model_export::writeUrdf(model, servos, out, e); }) && ok;
  if (!mjcf.empty())
    ok = writeFile(mjcf, [&](std::ostream& out, std::string* e) {
           return model_export::writeMjcf(model, servos, timestep_s, out, e);
         }) && ok;
  return ok ? 0 : 1;
}
