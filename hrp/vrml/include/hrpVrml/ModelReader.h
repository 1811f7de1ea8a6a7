// Reads a robot model file in the Humanoid/Joint/Segment convention into a
// ModelDescription. The reader opens regular files only and runs nothing.
#ifndef HRPVRML_MODELREADER_H_INCLUDED
#define HRPVRML_MODELREADER_H_INCLUDED

#include <hrpVrml/ModelDescription.h>
#include <hrpVrml/VrmlParser.h>

#include <string>

namespace hrp {

/// Reads the model at `path` (and the files it inlines). withGeometry false
/// leaves the shapes untriangulated. On failure returns false, leaves `out`
/// alone and sets *error (when error is not null) to one line: "<message> at
/// line <n> of <file>", or "<path> cannot be found." for a missing file.
/// A file that is VRML but not a body model reads as a plain scene: one fixed
/// link "root" holding every shape, with fallbackReason saying why.
bool readModelFile(const std::string& path, ModelDescription& out, std::string* error, bool withGeometry = true);

/// The same for a scene already parsed (throws vrml::Error on a model error).
/// `url` is what the description reports as its url and as the url of the
/// shapes written in the main file; the scene's file name when empty.
ModelDescription describeModel(const vrml::Scene& scene, bool withGeometry = true, const std::string& url = "");

/// Every shape of a parsed scene, placed in the scene's root frame, in one
/// fixed link "root" (a scene is not read as a body).
ModelDescription describeScene(const vrml::Scene& scene, const std::string& url = "");

} // namespace hrp

#endif
