// The host every executable of the system runs: one RT component under the
// middleware manager, created by its type name from the factory that the
// component's registration function registered.
#pragma once

#include <rtm/Manager.h>

#include <string>

// The eleven-key component profile, closed by the empty terminator.
#define OSTRA_COMPONENT_PROFILE(type_name, category) \
  {                                                  \
    "implementation_id", type_name,                  \
    "type_name",         type_name,                  \
    "description",       type_name,                  \
    "version",           "1.0.0",                    \
    "vendor",            "Quendal",                  \
    "category",          category,                   \
    "activity_type",     "PERIODIC",                 \
    "kind",              "DataFlowComponent",        \
    "max_instance",      "1",                        \
    "language",          "C++",                      \
    "lang_type",         "compile",                  \
    ""                                               \
  }

namespace ostra
{
// Creates the component of the registered type; a failed creation prints
// "Component create failed." on standard error and aborts the process.
void createComponentOrAbort(RTC::Manager* manager, const char* type_name);

// The component property that gives one component a working directory of its
// own (for its "log/" folder and the model path), so that components sharing a
// process keep their files apart.
constexpr const char* kWorkingDirectoryKey = "working_directory";

// The component's working directory: its "working_directory" property when set,
// else the process's (getcwd). False after perror("getcwd") when the process's
// working directory cannot be read.
bool componentWorkingDirectory(const coil::Properties& properties, std::string& directory);

// The component's log folder with its trailing slash: "<working_directory>/log/"
// when the property is set, else "./log/".
std::string componentLogFolder(const coil::Properties& properties);

// The process entry: initialises the manager from the command line, runs the
// module init procedure inside activation and serves until shutdown.
int runComponentHost(int argc, char** argv, RTC::ModuleInitProc module_init);
}  // namespace ostra
