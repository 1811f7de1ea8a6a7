// Client of the model loader service (OpenHRP ModelLoader): finds it in the
// naming service, has it describe a model file and builds the body from the
// answer. Every failure prints what the standard client prints on stderr.
#ifndef HRPMODEL_MODELLOADERUTIL_H_INCLUDED
#define HRPMODEL_MODELLOADERUTIL_H_INCLUDED

#include <hrpModel/Body.h>

#include "ModelLoader.hh"

#include <omniORB4/CORBA.h>
#include <omniORB4/Naming.hh>

namespace hrp {

/// The loader bound as "ModelLoader" (kind "") in cxt; nil, after the
/// standard messages, when the name is not bound or the object is dead or
/// not a ModelLoader. Other naming and broker exceptions propagate.
OpenHRP::ModelLoader_var getModelLoader(CosNaming::NamingContext_var cxt);

/// getBodyInfo(url) of that loader; nil after the standard message when the
/// loader is not found or the call fails.
OpenHRP::BodyInfo_var loadBodyInfo(const char* url, CosNaming::NamingContext_var cxt);
/// The same through the ORB's "NameService" ("NameService doesn't exist" when it cannot be reached).
OpenHRP::BodyInfo_var loadBodyInfo(const char* url, CORBA::ORB_ptr orb);
/// The same on an ORB initialised from argc and argv.
OpenHRP::BodyInfo_var loadBodyInfo(const char* url, int& argc, char* argv[]);

/// Builds body from a BodyInfo, reading its name, links, shapes and extra
/// joints (see buildBody). Returns false, leaving body as it was, when the
/// links have not exactly one root (silently, as the standard client does),
/// or with one line on stderr for any other reason. With loadGeometry every
/// shape reference must point into the shapes.
bool loadBodyFromBodyInfo(BodyPtr body, OpenHRP::BodyInfo_ptr bodyInfo, bool loadGeometry = false);

/// loadBodyInfo and loadBodyFromBodyInfo in one: resolves "ModelLoader" in
/// cxt, has it load the model at url (a path on the loader's host, passed as
/// given) and builds it into body. False on any failure, with the standard
/// messages; the body is then left as it was. Exceptions of the naming
/// service itself (an unreachable one) propagate.
/// Precondition: body is not null.
bool loadBodyFromModelLoader(BodyPtr body, const char* url, CosNaming::NamingContext_var cxt,
                             bool loadGeometry = false);
bool loadBodyFromModelLoader(BodyPtr body, const char* url, CORBA::ORB_ptr orb, bool loadGeometry = false);
bool loadBodyFromModelLoader(BodyPtr body, const char* url, int& argc, char* argv[], bool loadGeometry = false);

} // namespace hrp

#endif
