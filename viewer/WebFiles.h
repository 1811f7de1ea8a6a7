// The files of the page, read into memory at start: the page and its script
// from viewer/web; three.js, its orbit controls and its geometry merging from
// the npm package that the install step puts into viewer/node_modules.
#pragma once

#include "StreamServer.h"

#include <map>
#include <string>

namespace viewer
{
// The request paths and their files: "/" (and "/index.html"), "/viewer.js",
// "/three/three.module.js", "/three/three.core.js", "/three/OrbitControls.js",
// "/three/BufferGeometryUtils.js".
// False with *error set (one line) when a file cannot be read.
bool loadWebFiles(const std::string& web_dir, const std::string& three_dir, std::map<std::string, WebFile>& files,
                  std::string* error);
}  // namespace viewer
