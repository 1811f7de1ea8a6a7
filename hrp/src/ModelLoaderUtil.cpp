#include <hrpModel/ModelLoaderUtil.h>

#include <hrpModel/VrmlBodyLoader.h>
#include <ModelService/BodyInfoConversion.h>

#include <iostream>

namespace hrp {

bool loadBodyFromModelLoader(BodyPtr body, const char* url, CosNaming::NamingContext_var cxt, bool loadGeometry)
{
    CosNaming::Name name;
    name.length(1);
    name[0].id = CORBA::string_dup("ModelLoader");
    name[0].kind = CORBA::string_dup("");
    CORBA::Object_var object;
    try {
        object = cxt->resolve(name);
    } catch (const CosNaming::NamingContext::NotFound&) {
        std::cerr << "ModelLoader not found: no binding of ModelLoader in the naming service" << std::endl;
        return false;
    }
    ModelService::ModelLoader_var loader = ModelService::ModelLoader::_narrow(object.in());
    if (CORBA::is_nil(loader.in())) {
        std::cerr << "ModelLoader not found: the name ModelLoader is bound to another kind of object" << std::endl;
        return false;
    }
    ModelService::BodyInfo_var info;
    try {
        info = loader->loadBodyInfo(url ? url : "", loadGeometry);
    } catch (const ModelService::ModelLoaderException& e) {
        std::cerr << "ModelLoaderException : " << e.description.in() << std::endl;
        return false;
    }
    ModelDescription model;
    ModelService::fromBodyInfo(info.in(), model);
    std::string error;
    if (!buildBody(*body, model, &error)) {
        std::cerr << "ModelLoader answered an unusable model: " << error << std::endl;
        return false;
    }
    return true;
}

} // namespace hrp
