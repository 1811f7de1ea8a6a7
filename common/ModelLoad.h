// Loading the robot model: the model loader service is found through the
// first naming service of the middleware configuration and fills a fresh body.
// Shared by the executables that need the kinematic model.
#pragma once

#include <hrpModel/Body.h>

#include <boost/intrusive_ptr.hpp>
#include <omniORB4/CORBA.h>
#include <omniORB4/Naming.hh>

#include <string>

// The root context of the naming service named first in the manager's
// "corba.nameservers" (the part before the first ","), resolved on the
// manager's ORB; owned by the caller. Broker exceptions propagate.
// Precondition: the manager has been initialised.
CosNaming::NamingContext_var getNameServer();

// Points body at a new, empty body and has the model loader service load the
// model file `url` (a path on the loader's host) into it. Writes
// "[ModelLoad]: loaded model[<url>]" or "[ModelLoad]: failed to load model[<url>]"
// on stderr and returns whether it loaded; after a failure body is the empty
// new body. Naming and broker exceptions propagate.
bool ModelLoad(boost::intrusive_ptr<hrp::Body>& body, const char* url);
bool ModelLoad(boost::intrusive_ptr<hrp::Body>& body, std::string url);
