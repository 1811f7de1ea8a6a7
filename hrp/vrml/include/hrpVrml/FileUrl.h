// What the model loader makes of a requested url: the file it opens, the url
// its answer reports, and the path its "cannot be found" message names.
#ifndef MODELLOADER_MODELURL_H_INCLUDED
#define MODELLOADER_MODELURL_H_INCLUDED

#include <string>

/// The url without a leading "file://" or "file:" (case-sensitive), every
/// '\' turned into '/', and a '/' before a drive letter dropped ("/C:/x" ->
/// "C:/x"). Relative paths stay relative (to the server's working directory).
std::string modelPathOf(const std::string& url);

/// The path with "//" collapsed and "x/.." folded, as missing-file messages
/// name it: "http://h/x.wrl" -> "http:/h/x.wrl".
std::string normalisedPath(const std::string& path);

#endif
