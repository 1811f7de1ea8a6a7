/*
 * Fetches the model once and uses the same answer twice, first for the body and then for the
 * scene, so both describe the same links. Each stage returns early on failure. The error pointer
 * is written without a check here and must not be null.
 */
#include "ModelSource.h"

#include "BodyInfoScene.h"

#include <hrpModel/ModelLoaderUtil.h>

namespace viewer
{
bool loadModelWithGeometry(CosNaming::NamingContext_ptr naming, const std::string& url, hrp::BodyPtr& body,
                           SceneDescription& scene, std::string* error)
{
  // A loader that is not found is reported by the client's standard lines.
  OpenHRP::ModelLoader_var loader = hrp::getModelLoader(CosNaming::NamingContext::_duplicate(naming));
  if (CORBA::is_nil(loader.in()))
  {
    *error = "no model loader is bound as ModelLoader in the naming service";
    return false;
  }
  OpenHRP::BodyInfo_var info;
  try
  {
    info = loader->getBodyInfo(url.c_str());
  }
  catch (const OpenHRP::ModelLoader::ModelLoaderException& e)
  {
    *error = "the model loader reports: " + std::string(e.description.in());
    return false;
  }
  hrp::BodyPtr built = new hrp::Body();
  // Builds into a local body, so the caller's stays as it was if this or the scene fails.
  if (!hrp::loadBodyFromBodyInfo(built, info.in(), true))
  {
    *error = "the model loader's answer is not one link tree";
    return false;
  }
  // Gathers the answer's lists into the plain structure that sceneFromBodyInfo reads.
  hrp::BodyInfoData data;
  CORBA::String_var name = info->name();
  data.name = name.in();
  OpenHRP::LinkInfoSequence_var links = info->links();
  OpenHRP::ShapeInfoSequence_var shapes = info->shapes();
  OpenHRP::AppearanceInfoSequence_var appearances = info->appearances();
  OpenHRP::MaterialInfoSequence_var materials = info->materials();
  data.links = links.in();
  data.shapes = shapes.in();
  data.appearances = appearances.in();
  data.materials = materials.in();
  if (!sceneFromBodyInfo(data, scene, error))
    return false;
  // Handed over last, once the scene has been filled too.
  body = built;
  return true;
}
}  // namespace viewer
