// Building a body from a model description, and loading a model file straight
// into a body without the model loader service (tests and tools use this; the
// loader client builds through the same function).
#ifndef HRPMODEL_VRMLBODYLOADER_H_INCLUDED
#define HRPMODEL_VRMLBODYLOADER_H_INCLUDED

#include <hrpModel/Body.h>
#include <hrpVrml/ModelDescription.h>

#include <string>

namespace hrp {

/// Replaces body's links, sensors and extra joints by those of model and runs
/// forward kinematics at q = 0 (root at its translation, identity attitude).
/// The tree is walked from the one link without a parent through the child
/// lists. Per link: b = Rs_parent * translation, Rs = Rs_parent * rotation,
/// a (rotate) or d (slide) = Rs * jointAxis, c = Rs * centre of mass,
/// I = Rs * I * Rs^T, limits from the first value of each list (+-DBL_MAX
/// when empty); per sensor localPos = Rs * translation, localR = Rs * rotation.
/// "crawler" joints become fixed with isCrawler set and a = Rs * jointAxis as
/// sent (not normalised; the track direction), unknown joint types free.
/// A joint axis or rotation axis not of unit length is normalised. Sensors
/// without an id (id < 0) are left out. Each of these, and every id below the
/// highest that no joint carries, prints one warning line on stderr.
/// Returns false with *error set (one line) when the model has no single
/// root, its child lists do not form a tree, two joints share an id, an id
/// is above 32767, a rotating or sliding joint has a zero axis, a sensor
/// lacks its spec values, or a value of a link or sensor is not finite as
/// built or after forward kinematics at q = 0 (a translation of 1e308 twice
/// over); the body is then untouched.
bool buildBody(Body& body, const ModelDescription& model, std::string* error);

/// Reads the model file at path and builds it into body (see buildBody).
/// On failure returns false, leaves body alone and sets *error to one line
/// ("<path> cannot be found." or "<message> at line <n> of <file>").
/// Precondition: body is not null.
bool loadBodyFromVrmlFile(BodyPtr body, const std::string& path, std::string* error = nullptr);

} // namespace hrp

#endif
