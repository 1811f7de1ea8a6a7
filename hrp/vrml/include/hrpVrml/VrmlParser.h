// Generic VRML97 scene reader: turns a model file (and the files it inlines)
// into a tree of nodes with their fields as written. It does not interpret the
// nodes; ModelReader.h does that for robot models. Numbers are kept as doubles
// exactly as written (correctly rounded, locale-independent).
#ifndef HRPVRML_VRMLPARSER_H_INCLUDED
#define HRPVRML_VRMLPARSER_H_INCLUDED

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace hrp {
namespace vrml {

/// 1-based line and column (in bytes) of a token in its file.
struct Position
{
    int line = 0;
    int column = 0;
};

struct Node;
struct Proto;
typedef std::shared_ptr<Node> NodePtr;

/// A field value as written. Only one of numbers, strings, bools or nodes is
/// filled; a NULL node is a null entry of nodes.
struct FieldValue
{
    Position pos;                       ///< first token of the value
    bool bracketed = false;             ///< written as [ ... ]
    std::vector<double> numbers;
    std::vector<std::string> strings;
    std::vector<bool> bools;
    std::vector<NodePtr> nodes;
    std::string isName;                 ///< "IS name" inside a PROTO body

    bool empty() const
    {
        return numbers.empty() && strings.empty() && bools.empty() && nodes.empty() && isName.empty();
    }
};

/// One field of a PROTO interface or of a Script/PROTO body interface.
struct FieldDeclaration
{
    std::string kind;                   ///< "field", "exposedField", "eventIn" or "eventOut"
    std::string type;                   ///< "SFVec3f", "MFNode", ...
    std::string name;
    FieldValue value;                   ///< default; empty for events
};

struct Proto
{
    std::string name;
    std::string file;
    Position pos;
    bool external = false;              ///< EXTERNPROTO: no defaults known
    std::vector<FieldDeclaration> fields;
    std::vector<NodePtr> body;          ///< the body's nodes, "IS name" fields unresolved; empty for EXTERNPROTO

    const FieldDeclaration* find(const std::string& fieldName) const;
};

struct Node
{
    std::string type;                   ///< node type or PROTO name
    std::string defName;                ///< "" without DEF
    std::string file;                   ///< file the node was written in
    Position pos;
    std::shared_ptr<const Proto> proto; ///< declaration of a PROTO instance, null for built-in nodes
    std::vector<std::pair<std::string, FieldValue> > fields;   ///< as written, in order
    std::vector<NodePtr> inlined;       ///< Inline: the root nodes of the inlined file

    /// The field as written on this node, else the PROTO default, else null.
    const FieldValue* field(const std::string& name) const;
};

/// A parsed file: its root nodes (Inline nodes carry their files' roots).
struct Scene
{
    std::string file;
    std::vector<NodePtr> roots;
    std::vector<std::string> inlinedFiles;  ///< every file inlined, once each, as opened
    std::vector<std::string> notes;     ///< one line per thing skipped (EXTERNPROTO)
    std::size_t bytes = 0;              ///< read from all files, counted against maxLoadBytes
};

/// Bytes one load may read in all (its files, and what it decodes from them).
const std::size_t maxLoadBytes = 256u << 20;

/// A whole regular file of at most `budget` bytes; refuses directories,
/// devices and FIFOs without reading from them. Throws Error.
std::string readRegularFile(const std::string& path, std::size_t budget = maxLoadBytes);

/// A malformed or unreadable input. what() is one line: "<message> at line
/// <n> of <file>" for syntax errors, "<path> cannot be found." for a missing
/// file. It never quotes text from the file. Control characters (from paths
/// quoted in it) show as '?'.
class Error : public std::runtime_error
{
public:
    explicit Error(const std::string& message) : std::runtime_error(oneLine(message)) {}

private:
    static std::string oneLine(std::string text)
    {
        for (char& c : text)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
        return text;
    }
};

/// The file asked for does not exist: "<path> cannot be found.".
class FileNotFound : public Error
{
public:
    explicit FileNotFound(const std::string& path) : Error(path + " cannot be found."), path_(path) {}
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

/// Reads a VRML97 file and every file it inlines (urls relative to the
/// including file; each file is read once per call however often it is
/// inlined). Only regular files are opened; nesting depth, across PROTOs
/// and Inline files, and the bytes read in all are bounded. Throws Error.
Scene parseFile(const std::string& path);

/// Reads VRML97 text; `name` stands for the file in messages and relative
/// Inline urls are resolved against `directory`. Throws Error.
Scene parseText(const std::string& text, const std::string& name, const std::string& directory = ".");

/// "<message> at line <n> of <file>"
std::string describe(const std::string& file, const Position& pos, const std::string& message);

} // namespace vrml
} // namespace hrp

#endif
