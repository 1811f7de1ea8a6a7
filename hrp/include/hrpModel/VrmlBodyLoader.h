// Building a body from a model description, and loading a model file straight
// into a body without the model loader service (tests and tools use this; the
// loader client builds through the same function).
#ifndef HRPMODEL_VRMLBODYLOADER_H_INCLUDED
#define HRPMODEL_VRMLBODYLOADER_H_INCLUDED

#include <hrpModel/Body.h>
#include <hrpVrml/ModelDescription.h>

#include <string>

namespace hrp {

/// Replaces body's links and sensors by those of model and runs forward
/// kinematics at q = 0 (root at its translation, identity attitude). Per link:
/// b = Rs_parent * translation, Rs = Rs_parent * rotation, a (rotate) or d
/// (slide) = Rs * jointAxis, c = Rs * centre of mass, I = Rs * I * Rs^T;
/// per sensor localPos = Rs * translation, localR = Rs * rotation; sensors
/// without an id (id < 0) are not created.
/// Returns false with *error set (one line) when the model is not a single
/// tree with links[0] as its root, or a joint or sensor type is unknown; the
/// body is then untouched.
bool buildBody(Body& body, const ModelDescription& model, std::string* error);

/// Reads the model file at path and builds it into body (see buildBody).
/// On failure returns false, leaves body alone and sets *error to one line
/// ("<path> cannot be found." or "file:line:column: message").
/// Precondition: body is not null.
bool loadBodyFromVrmlFile(BodyPtr body, const std::string& path, std::string* error = nullptr);

} // namespace hrp

#endif
