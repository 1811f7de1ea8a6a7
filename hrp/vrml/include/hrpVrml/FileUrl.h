// What the model reader and the model loader make of a url naming a local
// file: the path opened, the path a "cannot be found" message names, and the
// absolute paths the loader reports for inlined files and textures.
#ifndef HRPVRML_FILEURL_H_INCLUDED
#define HRPVRML_FILEURL_H_INCLUDED

#include <string>

namespace hrp {

/// The url without a leading "file://localhost", "file://" or "file:"
/// (case-sensitive), every '\' turned into '/', and a '/' before a drive
/// letter dropped ("/C:/x" -> "C:/x"). Relative paths stay relative (to the
/// working directory): "file://localhost/m/x.wrl" -> "/m/x.wrl",
/// "file:x.wrl" -> "x.wrl".
std::string pathOfFileUrl(const std::string& url);

/// The path with "//" and "/./" collapsed and "x/.." folded, as missing-file
/// messages and inlined files' urls name it: "http://h/x.wrl" -> "http:/h/x.wrl".
std::string normalisedPath(const std::string& path);

/// path itself when absolute, else the working directory, '/' and path.
std::string absolutePath(const std::string& path);

} // namespace hrp

#endif
