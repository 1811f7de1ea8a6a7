// The model loader service object: reads the requested model file afresh on
// every call and answers its description, or ModelLoaderException with the
// reader's one-line error. Calls may run concurrently; nothing is shared.
#ifndef MODELLOADER_MODELLOADERSERVANT_H_INCLUDED
#define MODELLOADER_MODELLOADERSERVANT_H_INCLUDED

#include "ModelLoader.hh"

class ModelLoaderServant : public virtual POA_ModelService::ModelLoader
{
public:
    /// url is a path on this host, relative paths to the working directory.
    /// Writes one line on stderr for a failure and for each thing skipped.
    ModelService::BodyInfo* loadBodyInfo(const char* url, CORBA::Boolean loadGeometry) override;
};

#endif
