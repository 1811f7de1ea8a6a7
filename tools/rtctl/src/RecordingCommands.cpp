// rtctl record, info, export, replay.
#include "Commands.h"

namespace rtctl
{
const std::vector<Command>& recordingCommands()
{
  static const std::vector<Command> commands = {};
  return commands;
}
}  // namespace rtctl
