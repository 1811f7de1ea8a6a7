// The robot model with its geometry from the model loader service found in
// the naming service: the body for the kinematics and the page's scene.
#pragma once

#include "SceneDescription.h"

#include <hrpModel/Body.h>

#include <omniORB4/CORBA.h>
#include <omniORB4/Naming.hh>

#include <string>

namespace viewer
{
// Resolves "ModelLoader" in `naming`, has it read the model file `url` with
// its shapes, and builds `body` (a new one) and `scene` from the answer.
// False with *error set (one line) when the loader is not bound, reports a
// failure, or answers an unusable model. Broker exceptions propagate.
bool loadModelWithGeometry(CosNaming::NamingContext_ptr naming, const std::string& url, hrp::BodyPtr& body,
                           SceneDescription& scene, std::string* error);
}  // namespace viewer
