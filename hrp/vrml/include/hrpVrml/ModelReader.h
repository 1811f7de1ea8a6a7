// Reads a robot model file in the Humanoid/Joint/Segment convention into a
// ModelDescription. The reader opens regular files only and runs nothing.
#ifndef HRPVRML_MODELREADER_H_INCLUDED
#define HRPVRML_MODELREADER_H_INCLUDED

#include <hrpVrml/ModelDescription.h>
#include <hrpVrml/VrmlParser.h>

#include <string>

namespace hrp {

/// Reads the model at `path` (and the files it inlines). withGeometry false
/// skips the shapes. On failure returns false, leaves `out` alone and sets
/// *error (when error is not null) to one line: "file:line:column: message",
/// or "<path> cannot be found." for a missing file.
bool readModelFile(const std::string& path, ModelDescription& out, std::string* error, bool withGeometry = true);

/// The same for a scene already parsed (throws vrml::Error on a model error).
ModelDescription describeModel(const vrml::Scene& scene, bool withGeometry = true);

} // namespace hrp

#endif
