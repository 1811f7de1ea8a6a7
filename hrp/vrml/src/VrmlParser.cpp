/*
 * Reads VRML97 text into a Scene of nodes. parseFile and parseText both end in parse(), which sets
 * up the shared LoadState and runs a Parser; the Parser looks one token ahead in its own Lexer and
 * descends recursively through statements, nodes and values. An Inline starts a further Parser on
 * the other file with the same LoadState and Scene, so nesting, size and recursion limits hold
 * across files, while DEF and PROTO names stay within one. Errors are thrown and end the whole
 * parse, which is why counters and stacks are not restored on failure.
 */
#include <hrpVrml/VrmlParser.h>

#include <hrpVrml/FileUrl.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hrp {
namespace vrml {

// The first declaration of a name wins. The pointer leads into fields and is valid as long as that
// vector is not changed.
const FieldDeclaration* Proto::find(const std::string& fieldName) const
{
    for (const FieldDeclaration& f : fields)
        if (f.name == fieldName) return &f;
    return nullptr;
}

const FieldValue* Node::field(const std::string& name) const
{
    // Searched from the back, so the last setting wins when a node sets a field twice. A PROTO
    // default is the fallback, and null means that neither gives a value.
    for (auto it = fields.rbegin(); it != fields.rend(); ++it)
        if (it->first == name) return &it->second;
    if (proto) {
        const FieldDeclaration* decl = proto->find(name);
        if (decl && !decl->value.empty()) return &decl->value;
    }
    return nullptr;
}

std::string describe(const std::string& file, const Position& pos, const std::string& message)
{
    return message + " at line " + std::to_string(pos.line) + " of " + file;
}

namespace {

const int kMaxNesting = 200;                    // nodes and PROTOs inside each other, across files; guards the stack
// The outermost file counts too, so 32 files can be open inside each other, the first included.
const std::size_t kMaxInlineDepth = 32;         // files inlining files

// What one parse shares across the files it reads.
struct LoadState
{
    std::vector<std::string> including;                 // canonical paths being read, outermost first
    std::map<std::string, std::vector<NodePtr> > read;  // canonical path -> roots of a file read already
    std::size_t bytes = 0;                              // read so far
    int depth = 0;                                      // current nesting
};

// "a/b.wrl" gives "a", "/b.wrl" gives "/" and "b.wrl" gives ".", so the result can be put before a
// slash and a relative name.
std::string directoryOf(const std::string& path)
{
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string canonical(const std::string& path)
{
    // With a null buffer realpath allocates the result, which has to be freed here. If the path
    // cannot be resolved it is returned as given, so comparisons then go by spelling.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return path;
    std::string result(resolved);
    std::free(resolved);
    return result;
}

const std::set<std::string>& builtinNodeTypes()
{
    // parseNode consults this list after the file's PROTOs, so a PROTO may reuse one of these
    // names.
    static const std::set<std::string> types = {
        "Anchor", "Appearance", "AudioClip", "Background", "Billboard", "Box", "Collision", "Color",
        "ColorInterpolator", "Cone", "Coordinate", "CoordinateInterpolator", "Cylinder",
        "CylinderSensor", "DirectionalLight", "ElevationGrid", "Extrusion", "Fog", "FontStyle", "Group",
        "ImageTexture", "IndexedFaceSet", "IndexedLineSet", "Inline", "LOD", "Material", "MovieTexture",
        "NavigationInfo", "Normal", "NormalInterpolator", "OrientationInterpolator", "PixelTexture",
        "PlaneSensor", "PointLight", "PointSet", "PositionInterpolator", "ProximitySensor",
        "ScalarInterpolator", "Script", "Shape", "Sound", "Sphere", "SphereSensor", "SpotLight", "Switch",
        "Text", "TextureCoordinate", "TextureTransform", "TimeSensor", "TouchSensor", "Transform",
        "Viewpoint", "VisibilitySensor", "WorldInfo"};
    return types;
}

bool isInterfaceKeyword(const std::string& word)
{
    return word == "field" || word == "exposedField" || word == "eventIn" || word == "eventOut";
}

// What a value of a field type is called in errors.
std::string valueKind(const std::string& type)
{
    if (type == "SFBool" || type == "MFBool") return "boolean";
    if (type == "SFInt32" || type == "MFInt32" || type == "SFImage") return "integer";
    if (type == "SFString" || type == "MFString") return "string";
    if (type == "SFNode" || type == "MFNode") return "node";
    return "float";
}

// "" when the value fits the declared type, else the error ("illegal float
// value", "unknown field type").
std::string checkType(const std::string& type, const FieldValue& v)
{
    // An IS reference has no value of its own to check, so it passes for whatever type was
    // declared.
    if (!v.isName.empty()) return "";
    // These flags say that nothing of another kind is present, so they are also true for an empty
    // value; the counts below decide whether empty is allowed.
    const bool onlyNumbers = v.strings.empty() && v.bools.empty() && v.nodes.empty();
    const bool onlyStrings = v.numbers.empty() && v.bools.empty() && v.nodes.empty();
    const bool onlyBools = v.numbers.empty() && v.strings.empty() && v.nodes.empty();
    const bool onlyNodes = v.numbers.empty() && v.strings.empty() && v.bools.empty();
    // Numbers are held as doubles whatever their type. NaN differs from its own truncation and
    // infinity exceeds the range, so both are refused as integers.
    auto integers = [&v]() {
        for (double x : v.numbers)
            if (x != std::trunc(x) || x < INT_MIN || x > INT_MAX) return false;
        return true;
    };
    auto single = [&](bool ok, std::size_t n, std::size_t want) { return ok && !v.bracketed && n == want; };
    // Seven numbers do not fit MFVec3f, as 7 % 3 is 1. An empty list in brackets fits, while
    // without brackets at least one value is required.
    auto multiple = [&](bool ok, std::size_t n, std::size_t of) { return ok && n % of == 0 && (v.bracketed || n > 0); };
    bool ok;
    if (type == "SFBool") ok = single(onlyBools, v.bools.size(), 1);
    else if (type == "SFInt32") ok = single(onlyNumbers, v.numbers.size(), 1) && integers();
    else if (type == "SFFloat" || type == "SFTime") ok = single(onlyNumbers, v.numbers.size(), 1);
    else if (type == "SFVec2f") ok = single(onlyNumbers, v.numbers.size(), 2);
    else if (type == "SFVec3f" || type == "SFColor") ok = single(onlyNumbers, v.numbers.size(), 3);
    else if (type == "SFRotation") ok = single(onlyNumbers, v.numbers.size(), 4);
    else if (type == "SFString") ok = single(onlyStrings, v.strings.size(), 1);
    else if (type == "SFNode") ok = single(onlyNodes, v.nodes.size(), 1);
    else if (type == "SFImage") ok = onlyNumbers && !v.bracketed && v.numbers.size() >= 3 && integers();
    else if (type == "MFFloat" || type == "MFTime") ok = multiple(onlyNumbers, v.numbers.size(), 1);
    else if (type == "MFInt32") ok = multiple(onlyNumbers, v.numbers.size(), 1) && integers();
    else if (type == "MFVec2f") ok = multiple(onlyNumbers, v.numbers.size(), 2);
    else if (type == "MFVec3f" || type == "MFColor") ok = multiple(onlyNumbers, v.numbers.size(), 3);
    else if (type == "MFRotation") ok = multiple(onlyNumbers, v.numbers.size(), 4);
    else if (type == "MFString") ok = multiple(onlyStrings, v.strings.size(), 1);
    else if (type == "MFNode") {
        // NULL written without brackets arrives as a null pointer; it is a value for SFNode but
        // not for MFNode.
        ok = multiple(onlyNodes, v.nodes.size(), 1);
        for (const NodePtr& n : v.nodes)
            if (!n) ok = false;
    } else return "unknown field type";
    return ok ? "" : "illegal " + valueKind(type) + " value";
}

// Offset of the first character: a UTF-8 byte order mark is skipped.
std::size_t textStart(const std::string& text)
{
    return text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
}

struct Token
{
    enum Kind { End, Identifier, Number, String, Symbol };
    // End is the default, so a token that is reset and not filled means the end of the text.
    Kind kind = End;
    std::string text;       // identifier, string contents, or the symbol
    double number = 0.0;
    Position pos;
};

// Splits the text into tokens and holds one ready. The constructor reads the first, so peek()
// works at once, but a bad first token already throws there.
class Lexer
{
public:
    Lexer(const std::string& text, const std::string& file) : text_(text), file_(file)
    {
        // Lines start after the byte order mark, so the first visible character is in column 1.
        at_ = lineStart_ = textStart(text_);
        advance();
    }

    const Token& peek() const { return token_; }
    // Returns the current token and reads the one after it. A lexical error in the following token
    // therefore surfaces while this one is being taken, and references obtained from peek() then
    // show the new token.
    Token next()
    {
        Token t = token_;
        advance();
        return t;
    }
    [[noreturn]] void fail(const Position& pos, const std::string& message) const
    {
        throw Error(describe(file_, pos, message));
    }

private:
    // The column counts bytes from 1, so a multi-byte character takes several columns.
    Position here() const { return Position{line_, static_cast<int>(at_ - lineStart_) + 1}; }

    // VRML treats a comma as white space: "1, 2" and "1 2" read the same.
    static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ','; }
    static bool isDelimiter(char c)
    {
        return isSpace(c) || c == '#' || c == '[' || c == ']' || c == '{' || c == '}' || c == '"';
    }
    static bool isDigit(char c) { return c >= '0' && c <= '9'; }
    // Characters that cannot start an identifier (VRML97 IdFirstChar).
    static bool isIdFirst(unsigned char c)
    {
        if (c <= 0x20 || c == 0x7f) return false;
        // strchr would also match the terminating zero, but a zero byte was turned away above.
        // Bytes from 0x80 up pass, so names in other encodings are accepted.
        return !std::strchr("\"#'+,-.0123456789[\\]{}", c);
    }
    static bool isIdRest(unsigned char c)
    {
        if (c <= 0x20 || c == 0x7f) return false;
        // Digits, plus and minus may follow the first character. A dot may not, which makes "A.b"
        // in a ROUTE three tokens.
        return !std::strchr("\"#',.[\\]{}", c);
    }

    void skipSpaceAndComments()
    {
        while (at_ < text_.size()) {
            char c = text_[at_];
            // Lines are counted at the line feed; the carriage return of a CR LF pair is plain
            // space.
            if (c == '\n') {
                ++at_;
                ++line_;
                lineStart_ = at_;
            } else if (isSpace(c)) {
                ++at_;
            } else if (c == '#') {
                // Comments may hold any bytes (Shift-JIS and the like) up to the line end.
                while (at_ < text_.size() && text_[at_] != '\n') ++at_;
            } else {
                break;
            }
        }
    }

    void advance()
    {
        skipSpaceAndComments();
        // Clears the old kind and text first, so at the end of the text each further call yields
        // End again.
        token_ = Token();
        token_.pos = here();
        if (at_ >= text_.size()) return;
        const char c = text_[at_];
        const unsigned char uc = static_cast<unsigned char>(c);
        if (c == '{' || c == '}' || c == '[' || c == ']') {
            token_.kind = Token::Symbol;
            token_.text = std::string(1, c);
            ++at_;
        } else if (c == '"') {
            lexString();
        } else if (isDigit(c) || c == '+' || c == '-' ||
                   (c == '.' && at_ + 1 < text_.size() && isDigit(text_[at_ + 1]))) {
            lexNumber();
        } else if (c == '.') {
            // A dot before a digit has gone to lexNumber, so ".5" is a number; this one separates
            // node and event in a ROUTE.
            token_.kind = Token::Symbol;
            token_.text = ".";
            ++at_;
        } else if (isIdFirst(uc)) {
            std::size_t start = at_;
            while (at_ < text_.size() && isIdRest(static_cast<unsigned char>(text_[at_]))) ++at_;
            token_.kind = Token::Identifier;
            token_.text = text_.substr(start, at_ - start);
            // These words read as numbers wherever they stand, so a node or field cannot be called
            // "inf" or "nan".
            if (nonFinite(token_.text, false, token_.number)) token_.kind = Token::Number;
        } else {
            fail(token_.pos, "unexpected character");
        }
    }

    void lexString()
    {
        // Kept so that a missing closing quote is reported where the string began, not at the end
        // of the file.
        const Position start = here();
        ++at_;
        std::string value;
        for (;;) {
            if (at_ >= text_.size()) fail(start, "unterminated string");
            char c = text_[at_++];
            if (c == '"') break;
            // The backslash is dropped and the next character taken as it is: an escaped quote
            // stays in the string, two backslashes give one, and \n gives the letter n.
            if (c == '\\' && at_ < text_.size()) c = text_[at_++];
            // Strings may span lines. The test comes after the escape, so an escaped line break is
            // counted too.
            if (c == '\n') {
                ++line_;
                lineStart_ = at_;
            }
            value += c;
        }
        token_.kind = Token::String;
        token_.text = value;
    }

    // "nan", "inf" and "infinity" in any case, as the C library writes and reads them.
    static bool nonFinite(const std::string& word, bool negative, double& value)
    {
        std::string lower;
        for (char c : word) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == "nan") value = std::nan("");
        else if (lower == "inf" || lower == "infinity") value = HUGE_VAL;
        else return false;
        if (negative) value = -value;
        return true;
    }

    // Scans with i and moves at_ at the very end, so here() in the errors points to the start of
    // the number. The text is checked by hand first and then converted in one go.
    void lexNumber()
    {
        const std::size_t start = at_;
        std::size_t i = at_;
        bool negative = false;
        // The sign is taken off here because from_chars does not accept a leading plus; it is put
        // back on the result.
        if (text_[i] == '+' || text_[i] == '-') negative = text_[i++] == '-';
        const std::size_t body = i;
        std::size_t wordEnd = i;
        while (wordEnd < text_.size() && std::isalpha(static_cast<unsigned char>(text_[wordEnd]))) ++wordEnd;
        // The word must end at a delimiter: "-inf" is a number, while "-info" goes on to fail
        // below for want of digits.
        if (wordEnd > i && (wordEnd == text_.size() || isDelimiter(text_[wordEnd])) &&
            nonFinite(text_.substr(i, wordEnd - i), negative, token_.number)) {
            token_.kind = Token::Number;
            token_.text = text_.substr(start, wordEnd - start);
            at_ = wordEnd;
            return;
        }
        // Moves i past a run of digits and returns how many there were.
        auto digits = [&]() {
            std::size_t from = i;
            while (i < text_.size() && isDigit(text_[i])) ++i;
            return i - from;
        };
        if (i + 1 < text_.size() && text_[i] == '0' && (text_[i + 1] == 'x' || text_[i + 1] == 'X')) {
            i += 2;
            std::size_t from = i;
            while (i < text_.size() && std::isxdigit(static_cast<unsigned char>(text_[i]))) ++i;
            unsigned long long value = 0;
            auto r = std::from_chars(text_.data() + from, text_.data() + i, value, 16);
            // Refuses "0x" without digits and values that do not fit in 64 bits. 0x1F gives 31.
            if (i == from || r.ec != std::errc()) fail(here(), "illegal float value");
            token_.number = negative ? -static_cast<double>(value) : static_cast<double>(value);
        } else {
            std::size_t mantissa = digits();
            if (i < text_.size() && text_[i] == '.') {
                ++i;
                mantissa += digits();
            }
            // Digits are counted on both sides of the point, so "5." and ".5" pass but a lone sign
            // does not.
            if (mantissa == 0) fail(here(), "illegal float value");
            if (i < text_.size() && (text_[i] == 'e' || text_[i] == 'E')) {
                ++i;
                if (i < text_.size() && (text_[i] == '+' || text_[i] == '-')) ++i;
                if (digits() == 0) fail(here(), "illegal float value");
            }
            double value = 0.0;
            // from_chars ignores the locale, so a point is read as the decimal separator even
            // where the system uses a comma. Checking r.ptr makes sure the whole scanned text was
            // used.
            auto r = std::from_chars(text_.data() + body, text_.data() + i, value, std::chars_format::general);
            if (r.ec == std::errc::result_out_of_range) fail(here(), "number out of range");
            if (r.ec != std::errc() || r.ptr != text_.data() + i) fail(here(), "illegal float value");
            token_.number = negative ? -value : value;
        }
        // Without this "12abc" would split into a number and a name.
        if (i < text_.size() && !isDelimiter(text_[i])) fail(here(), "illegal float value");
        token_.kind = Token::Number;
        token_.text = text_.substr(start, i - start);
        at_ = i;
    }

    const std::string& text_;   // owned by the Parser's caller for the whole parse
    std::string file_;
    std::size_t at_ = 0;
    std::size_t lineStart_ = 0;
    int line_ = 1;
    Token token_;
};

// Reads one file. Each file has its own DEF and PROTO names; `including` holds
// the canonical paths of the files being read, to refuse Inline recursion.
class Parser
{
public:
    Parser(const std::string& text, const std::string& file, const std::string& directory, LoadState& state,
           Scene& scene)
        : lexer_(text, file), file_(file), directory_(directory), state_(state), scene_(scene)
    {
        // The lexer takes the header for a comment, so it has to be looked at here. No other
        // header is demanded: text without one is parsed as it stands.
        if (text.compare(textStart(text), 10, "#VRML V1.0") == 0) lexer_.fail(Position{1, 1}, "VRML 1.0 is not supported");
    }

    std::vector<NodePtr> parseScene()
    {
        std::vector<NodePtr> roots;
        while (lexer_.peek().kind != Token::End) {
            NodePtr node;
            // PROTO, EXTERNPROTO and ROUTE are dealt with inside the call and return false, so
            // they leave no root.
            if (parseStatement(node) && node) roots.push_back(node);
        }
        return roots;
    }

private:
    typedef std::map<std::string, NodePtr> DefScope;

    [[noreturn]] void fail(const Position& pos, const std::string& message) const { lexer_.fail(pos, message); }

    bool atSymbol(const char* symbol) const
    {
        // The kind is compared as well as the text, so a quoted string that holds a bracket does
        // not match.
        return lexer_.peek().kind == Token::Symbol && lexer_.peek().text == symbol;
    }
    bool atWord(const char* word) const
    {
        return lexer_.peek().kind == Token::Identifier && lexer_.peek().text == word;
    }
    void expectSymbol(const char* symbol, const std::string& context)
    {
        if (!atSymbol(symbol)) fail(lexer_.peek().pos, std::string("expected '") + symbol + "' " + context);
        lexer_.next();
    }
    Token expectIdentifier(const std::string& what)
    {
        if (lexer_.peek().kind != Token::Identifier) fail(lexer_.peek().pos, "expected " + what);
        return lexer_.next();
    }

    // A statement at scene level or in a PROTO body: a node, PROTO,
    // EXTERNPROTO or ROUTE. Returns true with `node` set for a node.
    bool parseStatement(NodePtr& node)
    {
        if (atWord("PROTO")) {
            parseProto();
            return false;
        }
        if (atWord("EXTERNPROTO")) {
            parseExternProto();
            return false;
        }
        if (atWord("ROUTE")) {
            parseRoute();
            return false;
        }
        if (lexer_.peek().kind != Token::Identifier) fail(lexer_.peek().pos, "expected a node");
        node = parseNode(false);
        return true;
    }

    void parseRoute()
    {
        // The syntax is checked and the route then dropped: nothing is stored, and the names need
        // not exist.
        lexer_.next();
        expectIdentifier("a node name after ROUTE");
        expectSymbol(".", "in ROUTE");
        expectIdentifier("an event name in ROUTE");
        if (!atWord("TO")) fail(lexer_.peek().pos, "expected TO in ROUTE");
        lexer_.next();
        expectIdentifier("a node name after TO");
        expectSymbol(".", "in ROUTE");
        expectIdentifier("an event name in ROUTE");
    }

    // Reads kind, type and name, plus a default where one is due. Events have none, and neither
    // has an EXTERNPROTO, whose caller passes withDefaults as false.
    void parseInterfaceDeclaration(std::vector<FieldDeclaration>& into, bool withDefaults)
    {
        FieldDeclaration decl;
        const Token kind = lexer_.next();
        decl.kind = kind.text;
        decl.type = expectIdentifier("a field type").text;
        decl.name = expectIdentifier("a field name").text;
        if (withDefaults && (decl.kind == "field" || decl.kind == "exposedField")) {
            decl.value = parseValue();
            // Holds the error text; empty means that the value fits.
            std::string expected = checkType(decl.type, decl.value);
            if (!expected.empty()) fail(decl.value.pos, expected);
        } else if (checkType(decl.type, FieldValue()) == "unknown field type") {
            // An empty value was passed just to learn whether the type exists; a complaint about
            // the value itself does not matter here.
            fail(kind.pos, "unknown field type");
        }
        into.push_back(decl);
    }

    // "PROTO name [ interface ]" or "EXTERNPROTO name [ interface ]"; only a
    // PROTO interface has default values.
    std::shared_ptr<Proto> parseProtoInterface(bool external)
    {
        // Its position becomes that of the PROTO, so later messages point to the keyword.
        const Token keyword = lexer_.next();
        auto proto = std::make_shared<Proto>();
        proto->name = expectIdentifier(external ? "a name after EXTERNPROTO" : "a name after PROTO").text;
        proto->file = file_;
        proto->pos = keyword.pos;
        proto->external = external;
        expectSymbol("[", "to open the interface");
        while (!atSymbol("]")) {
            if (lexer_.peek().kind != Token::Identifier || !isInterfaceKeyword(lexer_.peek().text))
                fail(lexer_.peek().pos, "expected a field declaration");
            parseInterfaceDeclaration(proto->fields, !external);
        }
        lexer_.next();
        return proto;
    }

    void parseProto()
    {
        // Bodies count towards the same limit as nodes, because parseNode and parseProto call each
        // other and both use up the stack.
        if (++state_.depth > kMaxNesting) fail(lexer_.peek().pos, "nodes nested too deeply");
        std::shared_ptr<Proto> proto = parseProtoInterface(false);
        // The body is kept (with its IS fields unresolved): a geometry
        // instance stands for its first node. Other instances are read from
        // their own fields and the PROTO defaults.
        expectSymbol("{", "to open the PROTO body");
        // The body gets a DEF scope of its own. USE looks at the innermost scope alone, so names
        // do not pass in either direction.
        scopes_.emplace_back();
        // While this is above zero, IS is allowed and Inline files are not read.
        ++protoBodyDepth_;
        while (!atSymbol("}")) {
            if (lexer_.peek().kind == Token::End) fail(lexer_.peek().pos, "unterminated PROTO");
            NodePtr node;
            if (parseStatement(node) && node) proto->body.push_back(node);
        }
        --protoBodyDepth_;
        scopes_.pop_back();
        lexer_.next();
        --state_.depth;
        // Registered after the body, so a PROTO cannot contain an instance of itself. A later
        // PROTO of the same name replaces it for the nodes that follow; earlier ones keep the
        // definition they hold. The map is one per file, so a PROTO declared inside a body stays
        // known after it.
        protos_[proto->name] = proto;
    }

    void parseExternProto()
    {
        std::shared_ptr<Proto> proto = parseProtoInterface(true);
        FieldValue url = parseValue();
        // One string or a list of strings will do. The url is read to get past it and not
        // followed.
        if (!checkType("MFString", url).empty()) fail(url.pos, "EXTERNPROTO needs a url");
        scene_.notes.push_back(describe(file_, proto->pos, "EXTERNPROTO " + proto->name +
                                        " skipped; its instances keep only the fields they set"));
        protos_[proto->name] = proto;
    }

    // Reads NULL, USE, or a node with an optional DEF. allowNull is true for a field value outside
    // brackets, the one place where NULL is accepted.
    NodePtr parseNode(bool allowNull)
    {
        const Token first = lexer_.next();
        if (first.kind != Token::Identifier) fail(first.pos, "expected a node");
        if (first.text == "NULL") {
            if (!allowNull) fail(first.pos, "NULL is not allowed here");
            return nullptr;
        }
        if (first.text == "USE") {
            const Token name = expectIdentifier("a name after USE");
            auto found = scopes_.back().find(name.text);
            // Both places now hold the same node, not a copy, so code that walks the scene can
            // meet a node more than once.
            if (found != scopes_.back().end()) return found->second;
            fail(name.pos, "USE of an undefined name");
        }
        std::string defName;
        Token type = first;
        if (first.text == "DEF") {
            defName = expectIdentifier("a name after DEF").text;
            type = expectIdentifier("a node type after DEF");
        }
        // Counted down again after the closing brace. Each level is a few nested calls, so the
        // limit has to stay well within the stack.
        if (++state_.depth > kMaxNesting) fail(type.pos, "nodes nested too deeply");
        auto node = std::make_shared<Node>();
        node->type = type.text;
        node->defName = defName;
        node->file = file_;
        node->pos = type.pos;
        auto proto = protos_.find(type.text);
        // The node shares ownership of its PROTO, so the definition outlives this parser and its
        // map.
        if (proto != protos_.end()) node->proto = proto->second;
        else if (!builtinNodeTypes().count(type.text)) fail(type.pos, "unknown node type");

        expectSymbol("{", "after the node type");
        while (!atSymbol("}")) {
            // A reference into the lexer that changes with the next token; the branches test it
            // before they read on.
            const Token& t = lexer_.peek();
            if (t.kind == Token::End) fail(node->pos, "unterminated node");
            if (t.kind != Token::Identifier) fail(t.pos, "expected a field name");
            if (t.text == "PROTO") parseProto();
            else if (t.text == "EXTERNPROTO") parseExternProto();
            else if (t.text == "ROUTE") parseRoute();
            else if (isInterfaceKeyword(t.text)) {
                // Script interface: declared and dropped with the Script.
                std::vector<FieldDeclaration> ignored;
                // Read with defaults so that the values are consumed as well; otherwise they would
                // be taken for field names.
                parseInterfaceDeclaration(ignored, true);
            } else parseField(*node);
        }
        lexer_.next();
        --state_.depth;
        // Inside a PROTO body the url may still be an IS reference without a value, so reading
        // waits for an Inline outside one. The node's own level has been given back by now, but
        // those around it still count for the file about to be read.
        if (node->type == "Inline" && protoBodyDepth_ == 0) readInline(*node);
        // Registered after the body, so a node can never USE itself.
        if (!defName.empty()) scopes_.back()[defName] = node;
        return node;
    }

    void parseField(Node& node)
    {
        const Token name = lexer_.next();
        const FieldDeclaration* decl = nullptr;
        if (node.proto && !node.proto->external) {
            // Instances of a PROTO from this file are held to its interface. Built-in nodes and
            // EXTERNPROTO instances keep whatever names and values they set, unchecked.
            decl = node.proto->find(name.text);
            if (!decl) fail(name.pos, "undefined field");
        }
        FieldValue value = parseValue();
        if (decl) {
            std::string expected = checkType(decl->type, value);
            if (!expected.empty()) fail(value.pos, expected);
        }
        // Appended even if the name is there already; Node::field reads from the back.
        node.fields.emplace_back(name.text, std::move(value));
    }

    // Reads a value by its form alone, since the field's type is not known here: a bracketed list,
    // a run of numbers, an IS reference or a single element. Whether count and kind fit is left to
    // checkType where a declaration exists.
    FieldValue parseValue()
    {
        FieldValue v;
        v.pos = lexer_.peek().pos;
        const Token& t = lexer_.peek();
        if (t.kind == Token::Symbol && t.text == "[") {
            lexer_.next();
            v.bracketed = true;
            while (!atSymbol("]")) {
                if (lexer_.peek().kind == Token::End) fail(v.pos, "unterminated '['");
                parseElement(v, true);
            }
            lexer_.next();
            // Counts the kinds present: [ 1 "a" ] has two and is refused, an empty list has none
            // and passes.
            int kinds = !v.numbers.empty() + !v.strings.empty() + !v.bools.empty() + !v.nodes.empty();
            if (kinds > 1) fail(v.pos, "values of different kinds in one list");
        } else if (t.kind == Token::Number) {
            while (lexer_.peek().kind == Token::Number) v.numbers.push_back(lexer_.next().number);
        } else if (t.kind == Token::Identifier && t.text == "IS") {
            // The field is left without a value and keeps just the name it refers to.
            lexer_.next();
            if (protoBodyDepth_ == 0) fail(v.pos, "IS outside a PROTO body");
            v.isName = expectIdentifier("a PROTO field name after IS").text;
        } else {
            parseElement(v, false);
        }
        return v;
    }

    // One string, boolean, number or node, appended to v.
    void parseElement(FieldValue& v, bool inList)
    {
        // t changes when the next token is read, so each branch finishes its tests before it calls
        // next() or parseNode().
        const Token& t = lexer_.peek();
        if (t.kind == Token::Number) v.numbers.push_back(lexer_.next().number);
        else if (t.kind == Token::String) v.strings.push_back(lexer_.next().text);
        else if (t.kind == Token::Identifier && (t.text == "TRUE" || t.text == "FALSE"))
            v.bools.push_back(lexer_.next().text == "TRUE");
        else if (t.kind == Token::Identifier) v.nodes.push_back(parseNode(!inList));
        else fail(t.pos, t.kind == Token::End ? "expected a value, found the end of the file" : "expected a value");
    }

    void readInline(Node& node)
    {
        // Replaces the Inline by the roots of its file. Path checks come first, then recursion,
        // then files read before, and the disk is touched for contents last.
        const FieldValue* url = node.field("url");
        if (!url || url->strings.empty()) fail(node.pos, "Inline without a url");
        // Just the first url of the list is tried.
        std::string path = pathOfFileUrl(url->strings.front());
        if (path.find("://") != std::string::npos) fail(url->pos, "Inline url is not a local file");
        if (path.empty()) fail(url->pos, "Inline with an empty url");
        // Relative to the file that holds the Inline, not to the working directory, so nested
        // files find their neighbours.
        if (path[0] != '/') path = directory_ + "/" + path;
        // Resolving links and ".." lets the same file be recognised under different names. path
        // itself is kept for reading and for messages.
        const std::string real = canonical(path);
        for (const std::string& open : state_.including)
            if (open == real) fail(url->pos, "Inline file includes itself");
        // A second Inline of a file shares the nodes of the first and costs no bytes. The
        // recursion test has to come before this, as a file enters the map once it is finished.
        auto done = state_.read.find(real);
        if (done != state_.read.end()) {
            node.inlined = done->second;
            return;
        }
        if (state_.including.size() >= kMaxInlineDepth) fail(url->pos, "Inline files nested too deeply");
        std::string text;
        try {
            // Allowed is what the files read so far leave of the total, so many small files are
            // limited just as one large one is.
            text = readRegularFile(path, maxLoadBytes - state_.bytes);
        } catch (const Error&) {
            // Reported at the url in the including file, where the reader can act on it.
            fail(url->pos, "Inline file cannot be read");
        }
        state_.bytes += text.size();
        scene_.inlinedFiles.push_back(path);
        state_.including.push_back(real);
        // The lexer inside keeps a reference to text, which therefore must live until parseScene
        // is done; path serves as the file name in errors.
        Parser inner(text, path, directoryOf(path), state_, scene_);
        node.inlined = inner.parseScene();
        // Taken off before the result is stored, so a finished file may be inlined again, while
        // one still open may not.
        state_.including.pop_back();
        state_.read[real] = node.inlined;
    }

    Lexer lexer_;
    std::string file_;
    std::string directory_;
    LoadState& state_;
    Scene& scene_;
    // Keyed by name for this file; an inlined file starts with an empty map and passes none of its
    // own back.
    std::map<std::string, std::shared_ptr<const Proto> > protos_;
    // Starts with the file's own scope. parseProto removes what it adds, so back() has a scope to
    // return throughout the parse.
    std::vector<DefScope> scopes_ = std::vector<DefScope>(1);
    int protoBodyDepth_ = 0;
};

Scene parse(const std::string& text, const std::string& name, const std::string& directory, const std::string& real)
{
    Scene scene;
    scene.file = name;
    LoadState state;
    // The outermost file is on the list from the start, so an Inline that leads back to it is
    // refused like the others.
    state.including.push_back(real);
    state.bytes = text.size();
    Parser parser(text, name, directory, state, scene);
    scene.roots = parser.parseScene();
    // Taken after parsing, when the inlined files have been added to the count.
    scene.bytes = state.bytes;
    return scene;
}

} // namespace

// O_NONBLOCK keeps a FIFO from blocking the open.
std::string readRegularFile(const std::string& path, std::size_t budget)
{
    // O_CLOEXEC keeps the descriptor from programs started meanwhile, and O_NOCTTY keeps a
    // terminal device from becoming the controlling one.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        // A missing file has an exception type of its own, so callers can tell it from one that
        // exists but cannot be opened.
        if (errno == ENOENT || errno == ENOTDIR) throw FileNotFound(path);
        throw Error(path + " cannot be opened: " + std::strerror(errno) + ".");
    }
    struct stat st;
    // Asks about the open descriptor, not the path, so the file tested is the one read.
    // Directories open without error and are turned away here.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw Error(path + " is not a regular file.");
    }
    // Refuses an oversized file before reading a byte of it; the loop below checks again, because
    // the file can grow in the meantime.
    if (static_cast<unsigned long long>(st.st_size) > budget) {
        ::close(fd);
        throw Error(path + " is too large for a model file.");
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal arrived before any data; the read is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, since close may overwrite errno.
            int err = errno;
            ::close(fd);
            throw Error(path + " cannot be read: " + std::strerror(err) + ".");
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > budget) {
            ::close(fd);
            throw Error(path + " is too large for a model file.");
        }
    }
    ::close(fd);
    return text;
}

Scene parseFile(const std::string& path)
{
    const std::string text = readRegularFile(path);
    // The path as given is used in messages and for relative Inlines, the canonical one to detect
    // a file that includes itself.
    return parse(text, path, directoryOf(path), canonical(path));
}

// There is no file to resolve, so name serves both in messages and as the identity for the
// recursion check; directory is where relative Inlines are looked up.
Scene parseText(const std::string& text, const std::string& name, const std::string& directory)
{
    return parse(text, name, directory, name);
}

} // namespace vrml
} // namespace hrp
