// ArmViewer: hosts one Viewer under the middleware manager, with the web
// server it streams to. The server binds before the component is created, so
// that a busy address ends the process at once with exit status 1.
#include "ComponentHost.h"
#include "Viewer.h"
#include "ViewerSettings.h"
#include "WebFiles.h"

#include <iostream>

static const char* viewer_spec[] = OSTRA_COMPONENT_PROFILE("Viewer", "viewer");

// Registers the Viewer factory; exported under its plain name so that the
// middleware's module loader can find it too.
extern "C" void ViewerInit(RTC::Manager* manager)
{
  coil::Properties profile(viewer_spec);
  manager->registerFactory(profile, RTC::Create<Viewer>, RTC::Delete<Viewer>);
}

static void MyModuleInit(RTC::Manager* manager)
{
  ViewerInit(manager);
  ostra::createComponentOrAbort(manager, "Viewer");
}

int main(int argc, char** argv)
{
  RTC::Manager* manager = RTC::Manager::init(argc, argv);
  viewer::ViewerSettings settings;
  viewer::ServerOptions options;
  std::string error;
  if (!viewer::ViewerSettings::read(manager->getConfig(), settings, &error))
  {
    std::cerr << "Viewer: " << error << std::endl;
    return 2;
  }
  if (!viewer::loadWebFiles(VIEWER_WEB_DIR, VIEWER_THREE_DIR, options.files, &error))
  {
    std::cerr << "Viewer: " << error << std::endl;
    return 1;
  }
  options.host = settings.host;
  options.port = settings.port;
  std::unique_ptr<viewer::StreamServer> server = viewer::StreamServer::listen(options, &error);
  if (!server)
  {
    std::cerr << "Viewer: " << error << std::endl;
    return 1;
  }
  const bool v6 = settings.host.find(':') != std::string::npos;
  std::cout << "Viewer: serving http://" << (v6 ? "[" : "") << settings.host << (v6 ? "]" : "") << ":"
            << server->port() << "/" << std::endl;
  Viewer::serveOn(server.get());
  return ostra::runComponentHost(argc, argv, MyModuleInit);
}
