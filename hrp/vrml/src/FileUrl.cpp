/*
 * Converts file URLs to plain paths and tidies paths as text; the file system is consulted only
 * for the working directory.
 */
#include <hrpVrml/FileUrl.h>

#include <cctype>
#include <climits>
#include <vector>

#include <unistd.h>

namespace hrp {

std::string pathOfFileUrl(const std::string& url)
{
    std::string path = url;
    // The longest prefix is tested first. Erasing 16 of its 17 characters keeps the root slash.
    if (path.compare(0, 17, "file://localhost/") == 0) path.erase(0, 16);
    else if (path.compare(0, 7, "file://") == 0) path.erase(0, 7);
    else if (path.compare(0, 5, "file:") == 0) path.erase(0, 5);
    for (char& c : path)
        if (c == '\\') c = '/';
    if (path.size() >= 3 && path[0] == '/' && std::isalpha(static_cast<unsigned char>(path[1])) && path[2] == ':')
        path.erase(0, 1);
    return path;
}

std::string normalisedPath(const std::string& path)
{
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    while (start <= path.size()) {
        std::string::size_type slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        const std::string part = path.substr(start, slash - start);
        // A ".." with nothing left to cancel is kept: "a/../../b" gives "../b".
        if (part == ".." && !parts.empty() && parts.back() != "..") parts.pop_back();
        else if (!part.empty() && part != ".") parts.push_back(part);
        start = slash + 1;
    }
    std::string out = !path.empty() && path[0] == '/' ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
    return out;
}

std::string absolutePath(const std::string& path)
{
    if (!path.empty() && path[0] == '/') return path;
    char cwd[PATH_MAX];
    // If the working directory cannot be read, the path comes back still relative.
    if (!::getcwd(cwd, sizeof cwd)) return path;
    return std::string(cwd) + "/" + path;
}

} // namespace hrp
