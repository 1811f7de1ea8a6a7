// Client of the model loader service: finds it in a naming context, has it
// read a model file and builds the body from its answer.
#ifndef HRPMODEL_MODELLOADERUTIL_H_INCLUDED
#define HRPMODEL_MODELLOADERUTIL_H_INCLUDED

#include <hrpModel/Body.h>

#include <omniORB4/CORBA.h>
#include <omniORB4/Naming.hh>

namespace hrp {

/// Resolves the name "ModelLoader" (kind "") in cxt, asks that service for the
/// model at url (a path on the service's host) and builds it into body.
/// Returns false, with one line on stderr, when the name is not bound, the
/// service reports a failure, or the description is not a single link tree;
/// the body is then left as it was. Other naming and broker exceptions (an
/// unreachable naming service or loader) propagate.
/// Precondition: body is not null.
bool loadBodyFromModelLoader(BodyPtr body, const char* url, CosNaming::NamingContext_var cxt,
                             bool loadGeometry = false);

} // namespace hrp

#endif
