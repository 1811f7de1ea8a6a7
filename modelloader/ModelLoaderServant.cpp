#include "ModelLoaderServant.h"

#include <ModelService/BodyInfoConversion.h>
#include <hrpVrml/ModelReader.h>

#include <iostream>
#include <sstream>

ModelService::BodyInfo* ModelLoaderServant::loadBodyInfo(const char* url, CORBA::Boolean loadGeometry)
{
    hrp::ModelDescription model;
    std::string error;
    if (!hrp::readModelFile(url, model, &error, loadGeometry)) {
        std::cerr << "ModelLoader: " << error << std::endl;
        throw ModelService::ModelLoaderException(error.c_str());
    }
    // One write per line so that lines of concurrent calls do not interleave.
    for (const std::string& note : model.notes) {
        std::ostringstream line;
        line << "ModelLoader: " << note << '\n';
        std::cerr << line.str() << std::flush;
    }
    ModelService::BodyInfo_var info = new ModelService::BodyInfo;
    ModelService::toBodyInfo(model, info.inout());
    return info._retn();
}
