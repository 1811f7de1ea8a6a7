// The VRML reader on small fixtures, on the robot model and on malformed input.
#include <hrpVrml/ModelReader.h>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// VRML_TEST_DATA must be defined by the build as a string literal. Fixture names are appended with
// their own leading slash, and shape urls and error lines are compared in full, so a folder path
// ending in a slash would break those comparisons.
const std::string kData = VRML_TEST_DATA;

// A failed read is recorded with EXPECT_TRUE, since the ASSERT macros only work in functions
// returning void. The test therefore goes on with whatever the model holds, and the reader's error
// is printed with the failure.
hrp::ModelDescription readOrFail(const std::string& path)
{
    hrp::ModelDescription model;
    std::string error;
    EXPECT_TRUE(hrp::readModelFile(path, model, &error)) << error;
    return model;
}

// The result points into model.links, so it is valid only while that model lives and its links are
// not changed. With duplicate names the first link wins. With no match it is null, which callers
// must check before use.
const hrp::LinkDescription* linkNamed(const hrp::ModelDescription& model, const std::string& name)
{
    for (const hrp::LinkDescription& l : model.links)
        if (l.name == name) return &l;
    return nullptr;
}

// The error of reading `text` as a model file named "bad.wrl", "" when it reads.
std::string modelError(const std::string& text)
{
    // Both stages run inside the try, so an error from parsing and one from building the model
    // come back the same way. Any other exception type passes through and fails the calling test.
    // A text that unexpectedly reads gives "", which then differs from the expected message.
    try {
        hrp::describeModel(hrp::vrml::parseText(text, "bad.wrl"));
        return "";
    } catch (const hrp::vrml::Error& e) {
        return e.what();
    }
}

TEST(VrmlReader, SmallArmTreeJointsAndLimits)
{
    const hrp::ModelDescription model = readOrFail(kData + "/small_arm.wrl");
    EXPECT_EQ(model.name, "TestArm") << "the DEF name; the name field is ignored";
    EXPECT_TRUE(model.fallbackReason.empty());
    ASSERT_EQ(model.links.size(), 4u);
    const char* names[] = {"ROOT", "J1", "J2", "HAND"};
    const int parents[] = {-1, 0, 1, 2};
    // A jointId is not a position in model.links. Here the root has -1 and takes position 0, so J1
    // with id 0 is links[1]; parent and children hold positions, not ids.
    const int ids[] = {-1, 0, 1, 2};
    const char* types[] = {"fixed", "rotate", "rotate", "slide"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(model.links[i].name, names[i]);
        EXPECT_EQ(model.links[i].parent, parents[i]);
        // The arm is a single chain: link 0 lists {1}, link 1 lists {2}, link 2 lists {3} and the
        // last link lists nothing.
        EXPECT_EQ(model.links[i].children, i < 3 ? std::vector<int>{i + 1} : std::vector<int>{});
        EXPECT_EQ(model.links[i].jointId, ids[i]);
        EXPECT_EQ(model.links[i].jointType, types[i]);
    }
    // Commas as white space; numbers exactly as written.
    EXPECT_EQ(model.links[0].translation, (hrp::Vec3{{0.1, 0.2, 0.3}}));
    // The limit lists are independent and may differ in length: J1 has two upper position limits
    // but one lower. Code that pairs them must check both sizes first.
    const hrp::LinkDescription& j1 = model.links[1];
    EXPECT_EQ(j1.jointAxis, (hrp::Vec3{{0, 0, 1}})) << "PROTO default jointAxis";
    EXPECT_EQ(j1.ulimit, (std::vector<double>{2.9, 3.5})) << "every value is kept";
    EXPECT_EQ(j1.llimit, std::vector<double>{-2.9}) << "a single value without brackets";
    EXPECT_EQ(j1.uvlimit, std::vector<double>{1.5});
    EXPECT_EQ(j1.lvlimit, std::vector<double>{-1.5});
    const hrp::LinkDescription& hand = model.links[3];
    EXPECT_EQ(hand.jointAxis, (hrp::Vec3{{1, 0, 0}}));
    // A limit that is not given stays an empty list, so it can be told apart from a limit written
    // as 0. The scalar motor fields below have no such state and take fixed defaults instead.
    EXPECT_TRUE(hand.ulimit.empty() && hand.llimit.empty() && hand.uvlimit.empty() && hand.lvlimit.empty());
    EXPECT_TRUE(hand.climit.empty());
    EXPECT_EQ(hand.gearRatio, 1.0) << "defaults of fields the PROTO lacks";
    EXPECT_EQ(hand.torqueConst, 1.0);
    EXPECT_EQ(hand.encoderPulse, 1.0);
    EXPECT_EQ(hand.rotorInertia, 0.0);
}

TEST(VrmlReader, RotationAxisIsNormalised)
{
    const hrp::ModelDescription model = readOrFail(kData + "/small_arm.wrl");
    // The axis 0 0 2 has length 2 and is divided by it, giving 0 0 1, while the angle is left
    // alone. The division is exact here, so plain equality is enough.
    EXPECT_EQ(model.links[2].rotation, (hrp::AxisAngle{{0, 0, 1, 1.5707963267948966}})) << "0 0 2 pi/2";
    EXPECT_EQ(model.links[0].rotation, (hrp::AxisAngle{{0, 0, 1, 0}}));
}

TEST(VrmlReader, SegmentsAddUp)
{
    const hrp::ModelDescription model = readOrFail(kData + "/small_arm.wrl");
    const hrp::LinkDescription& root = model.links[0];
    EXPECT_EQ(root.mass, 2.0);
    EXPECT_EQ(root.centerOfMass, (hrp::Vec3{{0, 0, 0.05}}));
    EXPECT_EQ(root.inertia, (hrp::Mat3{{0.1, 0, 0, 0, 0.2, 0, 0, 0, 0.3}}));
    // Two 1 kg segments at z = +-0.1, one with the PROTO default inertia:
    // inertias about the common centre (parallel axes).
    const hrp::LinkDescription& j1 = model.links[1];
    EXPECT_EQ(j1.mass, 2.0);
    // The centres at +0.1 and -0.1 with equal mass cancel. The map views the three stored doubles
    // as an Eigen vector without copying, just to take the norm.
    EXPECT_NEAR(Eigen::Map<const Eigen::Vector3d>(j1.centerOfMass.data()).norm(), 0.0, 1e-17);
    // Each 1 kg segment lies 0.1 from the common centre along z, adding 1 * 0.1 * 0.1 = 0.01 to
    // the x and y entries. With own inertias of 1.0 and 0.01, that gives 1.0 + 0.01 + 0.02 = 1.03
    // for x and y, and 1.01 for z, where the offset adds nothing.
    const double expected[9] = {1.03, 0, 0, 0, 1.03, 0, 0, 0, 1.01};
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(j1.inertia[i], expected[i], 1e-15) << i;
    // The link totals do not replace the parts: a segment keeps its own centre at -0.1 and its own
    // inertia of 0.01, before any shift to the common centre.
    ASSERT_EQ(j1.segments.size(), 2u) << "each segment as written";
    EXPECT_EQ(j1.segments[1].mass, 1.0);
    EXPECT_EQ(j1.segments[1].centerOfMass, (hrp::Vec3{{0, 0, -0.1}}));
    EXPECT_EQ(j1.segments[1].inertia, (hrp::Mat3{{0.01, 0, 0, 0, 0.01, 0, 0, 0, 0.01}}));
    EXPECT_EQ(j1.segments[1].transform, hrp::identityTransform());
    EXPECT_EQ(model.links[2].mass, 0.0) << "no Segment";
}

TEST(VrmlReader, SensorsWithProtoDefaults)
{
    const hrp::ModelDescription model = readOrFail(kData + "/small_arm.wrl");
    // The meaning of specValues depends on the sensor type: a Vision sensor carries seven values
    // and a Force sensor six. The values are floats, while the sensor position stays in doubles.
    const std::vector<hrp::SensorDescription>& sensors = model.links[3].sensors;
    ASSERT_EQ(sensors.size(), 2u);
    const hrp::SensorDescription& camera = sensors[0];
    EXPECT_EQ(camera.name, "CAMERA");
    EXPECT_EQ(camera.type, "Vision");
    EXPECT_EQ(camera.id, 0);
    EXPECT_EQ(camera.translation, (hrp::Vec3{{0, 0, -1.14531e-007}}));
    // front and back clip, field of view (PROTO defaults), COLOR, width, height, frame rate; as floats.
    EXPECT_EQ(camera.specValues, (std::vector<float>{0.01f, 10.0f, 0.785398f, 1.0f, 640.0f, 480.0f, 30.0f}));
    EXPECT_EQ(sensors[1].type, "Force");
    EXPECT_EQ(sensors[1].name, "WRIST_FS");
    // The six values are three for force followed by three for torque. A field the PROTO does not
    // declare is filled with -1, so the list keeps its length.
    EXPECT_EQ(sensors[1].specValues, std::vector<float>(6, -1.0f)) << "maxForce as declared, maxTorque undeclared";
}

TEST(VrmlReader, ShapesThroughDefUseAndTransform)
{
    const hrp::ModelDescription model = readOrFail(kData + "/small_arm.wrl");
    ASSERT_EQ(model.links[0].shapes.size(), 1u);
    ASSERT_EQ(model.links[2].shapes.size(), 1u);
    // The two references differ only in their transform; both point at entry 0 of model.shapes. A
    // change to that entry therefore shows on both links.
    ASSERT_EQ(model.shapes.size(), 1u) << "a USEd Shape is one shape";
    const hrp::ShapeReference& base = model.links[0].shapes[0];
    const hrp::ShapeReference& reused = model.links[2].shapes[0];
    EXPECT_EQ(base.shapeIndex, 0);
    EXPECT_EQ(reused.shapeIndex, 0);
    EXPECT_EQ(base.transform, hrp::identityTransform());
    // A Transform34 is stored row by row, four numbers to a row, so positions 3, 7 and 11 hold the
    // x, y and z shift. The last number here is a move of 0.1 along z.
    EXPECT_EQ(reused.transform, (hrp::Transform34{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0.1}}));
    // An index of -1 marks a shape that was not reached through an Inline, so there is no entry in
    // inlinedMatrices to look up.
    EXPECT_EQ(base.inlinedMatrixIndex, -1);
    const hrp::ShapeDescription& box = model.shapes[0];
    EXPECT_EQ(box.primitive, hrp::ShapeDescription::BOX);
    EXPECT_EQ(box.parameters, (std::vector<float>{0.2f, 0.2f, 0.1f}));
    // A box has 8 corners with 3 coordinates each, and 6 faces split into 2 triangles each, which
    // makes 12 triangles with 3 vertex indices each.
    EXPECT_EQ(box.vertices.size(), 8u * 3);
    EXPECT_EQ(box.triangles.size(), 12u * 3);
    EXPECT_EQ(box.url, kData + "/small_arm.wrl");
    // The colour is reached in two steps, from shape to appearance to material. Each index is
    // asserted before the next lookup because an index may also be -1.
    ASSERT_EQ(box.appearanceIndex, 0);
    ASSERT_EQ(model.appearances.at(0).materialIndex, 0);
    EXPECT_EQ(model.materials.at(0).diffuseColor, (std::array<float, 3>{{0.5f, 0.25f, 0.125f}}));
    EXPECT_EQ(model.links[0].segments[0].shapePositions, std::vector<int>{0});
    // A binary tree with n triangles as leaves has 2n - 1 nodes, so 12 triangles give 23. Without
    // triangles the formula would give -1, and the count is 0 instead.
    EXPECT_EQ(model.links[0].aabbMaxNum, 2 * 12 - 1);
    EXPECT_EQ(model.links[1].aabbMaxNum, 0) << "no triangles";
}

TEST(VrmlReader, GeometryOnlyOnRequest)
{
    hrp::ModelDescription model;
    std::string error;
    // The last argument turns mesh building off. The shape keeps its entry, so indices into
    // model.shapes stay valid, but its vertex and triangle lists are empty. readOrFail cannot be
    // used here because it leaves that argument at its default.
    ASSERT_TRUE(hrp::readModelFile(kData + "/small_arm.wrl", model, &error, false)) << error;
    ASSERT_EQ(model.shapes.size(), 1u);
    EXPECT_TRUE(model.shapes[0].vertices.empty());
    EXPECT_TRUE(model.shapes[0].triangles.empty());
}

TEST(VrmlReader, ExternProtoIsSkippedWithANote)
{
    const hrp::ModelDescription model = readOrFail(kData + "/small_arm.wrl");
    // Both fragments must occur in the same note, and counting the matches makes a repeated note
    // fail too. The line number belongs to the fixture, so adding or removing lines above the
    // EXTERNPROTO in small_arm.wrl changes the expected text.
    int found = 0;
    for (const std::string& note : model.notes)
        if (note.find("EXTERNPROTO Site skipped") != std::string::npos && note.find("at line 45 of") != std::string::npos)
            ++found;
    EXPECT_EQ(found, 1);
}

// An Inline file is read once, but each Inline is a file of its own: a
// Shape reached through two Inline nodes is two shapes, a USE inside the
// file shares one.
TEST(VrmlReader, InlineHasItsOwnNamesAndIsReadOnce)
{
    const hrp::ModelDescription model = readOrFail(kData + "/inline/main.wrl");
    ASSERT_EQ(model.links.size(), 1u);
    const std::vector<hrp::ShapeReference>& refs = model.links[0].shapes;
    ASSERT_EQ(refs.size(), 5u);
    ASSERT_EQ(model.shapes.size(), 3u) << "the cylinder of each Inline, and the sphere";
    EXPECT_EQ(model.appearances.size(), 3u);
    const int cylinder = refs[0].shapeIndex, sphere = refs[2].shapeIndex;
    EXPECT_EQ(model.shapes[cylinder].primitive, hrp::ShapeDescription::CYLINDER);
    EXPECT_EQ(model.shapes[cylinder].url, kData + "/inline/parts/link.wrl");
    EXPECT_EQ(model.shapes[sphere].primitive, hrp::ShapeDescription::SPHERE) << "USE after the Inline is the including file's";
    EXPECT_EQ(model.shapes[sphere].parameters, std::vector<float>{0.5f});
    const int inlines[] = {0, 0, -1, 1, 1};
    const double heights[] = {1, 1.3, 0, 0, 0.3};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(refs[i].inlinedMatrixIndex, inlines[i]) << i;
        EXPECT_NEAR(refs[i].transform[11], heights[i], 1e-15) << i;
    }
    EXPECT_EQ(refs[1].shapeIndex, cylinder) << "USE inside the inlined file";
    EXPECT_NE(refs[3].shapeIndex, cylinder) << "the file inlined again";
    EXPECT_EQ(refs[4].shapeIndex, refs[3].shapeIndex);
    EXPECT_EQ(model.shapes[refs[3].shapeIndex].url, kData + "/inline/parts/link.wrl");
    ASSERT_EQ(model.links[0].inlinedMatrices.size(), 2u);
    EXPECT_EQ(model.links[0].inlinedMatrices[0][11], 1.0);
    EXPECT_EQ(model.links[0].inlinedMatrices[1], hrp::identityTransform());
    EXPECT_EQ(model.inlinedFiles, std::vector<std::string>{kData + "/inline/parts/link.wrl"});
}

// Every spelling of a local file url names the file; another scheme is refused.
TEST(VrmlReader, InlineUrlsNameLocalFiles)
{
    const std::string part = kData + "/inline/parts/link.wrl";
    for (const std::string& url : {"file://localhost" + part, "file://" + part, "file:" + part, part,
                                   std::string("parts\\\\link.wrl"), std::string("file:parts/link.wrl")}) {
        SCOPED_TRACE(url);
        const hrp::vrml::Scene scene =
            hrp::vrml::parseText("Inline { url \"" + url + "\" }", "inlining.wrl", kData + "/inline");
        ASSERT_EQ(scene.roots.size(), 1u);
        EXPECT_EQ(scene.roots[0]->inlined.size(), 2u) << "the Shape and the Transform of link.wrl";
    }
    EXPECT_EQ(modelError("Inline { url \"http://localhost/x.wrl\" }"), "Inline url is not a local file at line 1 of bad.wrl");
}

struct FileCase
{
    // The path is joined to kData without a separator, so entries start with a slash. The empty
    // entry names the fixture folder itself, which exists but is a directory.
    const char* path;       // under the fixture folder
    const char* expected;   // the error, the fixture folder written as "@"
};

class VrmlFileErrors : public ::testing::TestWithParam<FileCase> {};

TEST_P(VrmlFileErrors, OneLineNamingTheFile)
{
    std::string expected = GetParam().expected;
    // The marker may occur more than once in a message, so the loop replaces every one. For
    // instance, "@/inline is not a regular file." becomes the full folder path followed by the
    // same words.
    for (std::string::size_type at = expected.find('@'); at != std::string::npos; at = expected.find('@', at))
        expected.replace(at, 1, kData);
    hrp::ModelDescription model;
    // The name acts as a marker: a failed read must leave the caller's model as it was, not half
    // filled. The last check of this test relies on it.
    model.name = "untouched";
    std::string error;
    EXPECT_FALSE(hrp::readModelFile(kData + GetParam().path, model, &error));
    EXPECT_EQ(error, expected);
    EXPECT_EQ(model.name, "untouched");
}

INSTANTIATE_TEST_SUITE_P(
    Files, VrmlFileErrors,
    ::testing::Values(
        FileCase{"/no_such_file.wrl", "@/no_such_file.wrl cannot be found."},
        FileCase{"", "@ is not a regular file."},
        FileCase{"/inline", "@/inline is not a regular file."},
        FileCase{"/inline/loop_a.wrl", "Inline file includes itself at line 3 of @/inline/loop_b.wrl"},
        FileCase{"/inline/missing.wrl", "Inline file cannot be read at line 2 of @/inline/missing.wrl"}));

TEST(VrmlReader, LongInlineChainsAreRefused)
{
    // mkdtemp writes the final name over the six X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char dir[] = "/tmp/vrml_chain_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // The reader gives up at the Inline in f31.wrl, with f0 to f31 making 32 files in the chain.
    // The count must stay above that: the last file names f40.wrl, which does not exist, and
    // reaching it would give a different error.
    const int files = 40;
    for (int i = 0; i < files; ++i) {
        const std::string path = std::string(dir) + "/f" + std::to_string(i) + ".wrl";
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fprintf(f, "Inline { url \"f%d.wrl\" }\n", i + 1);
        std::fclose(f);
    }
    hrp::ModelDescription model;
    std::string error;
    EXPECT_FALSE(hrp::readModelFile(std::string(dir) + "/f0.wrl", model, &error));
    EXPECT_EQ(error, "Inline files nested too deeply at line 1 of " + std::string(dir) + "/f31.wrl");
    // rmdir removes only an empty directory, so the files have to go first.
    for (int i = 0; i < files; ++i) unlink((std::string(dir) + "/f" + std::to_string(i) + ".wrl").c_str());
    rmdir(dir);
}

TEST(VrmlReader, RefusesDevicesAndFifosWithoutReading)
{
    hrp::ModelDescription model;
    std::string error;
    // /dev/zero never reaches an end, so the file type has to be checked before any attempt to
    // read the whole content.
    EXPECT_FALSE(hrp::readModelFile("/dev/zero", model, &error));
    EXPECT_EQ(error, "/dev/zero is not a regular file.");
    char dir[] = "/tmp/vrml_fifo_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string fifo = std::string(dir) + "/model.wrl";
    // Opening a FIFO for reading normally waits until someone opens it for writing. If the reader
    // did that before checking the type, the test would hang instead of failing.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(hrp::readModelFile(fifo, model, &error)) << "a FIFO with no writer must not block";
    EXPECT_EQ(error, fifo + " is not a regular file.");
    unlink(fifo.c_str());
    rmdir(dir);
}

// Numbers are read as correctly rounded doubles, exactly as written.
struct NumberCase
{
    const char* text;
    // The compiler converts this literal itself, so the test compares the reader's rounding with
    // the compiler's, without any tolerance.
    double value;
};

class VrmlNumbers : public ::testing::TestWithParam<NumberCase> {};

TEST_P(VrmlNumbers, ExactDouble)
{
    // Only the parser runs here. It keeps the single number given for scale as a list of one and
    // does not insist on three, which lets each literal be tested alone.
    const hrp::vrml::Scene scene =
        hrp::vrml::parseText(std::string("Transform { scale ") + GetParam().text + " }", "n.wrl");
    const hrp::vrml::FieldValue* scale = scene.roots.at(0)->field("scale");
    ASSERT_NE(scale, nullptr);
    ASSERT_EQ(scale->numbers.size(), 1u);
    EXPECT_EQ(scale->numbers[0], GetParam().value) << GetParam().text;
}

// The cases cover a missing digit on either side of the point, hexadecimal, three-digit exponents,
// the largest finite double, the smallest positive one, and more digits than a double can hold.
INSTANTIATE_TEST_SUITE_P(
    Literals, VrmlNumbers,
    ::testing::Values(NumberCase{"2.9", 2.9}, NumberCase{"-1.14531e-007", -1.14531e-007},
                      NumberCase{"0.1", 0.1}, NumberCase{"1E3", 1000.0}, NumberCase{"+.5", 0.5},
                      NumberCase{"5.", 5.0}, NumberCase{"-0", -0.0}, NumberCase{"0x1F", 31.0},
                      NumberCase{"1.7976931348623157e308", DBL_MAX},
                      NumberCase{"4.9406564584124654e-324", 4.9406564584124654e-324},
                      NumberCase{"0.30000000000000004", 0.30000000000000004},
                      NumberCase{"3.14159265358979323846264338", 3.14159265358979323846264338}));

// Joint and Humanoid PROTOs on one line, so errors in the case text are on line 2.
const std::string kJointProto =
    "PROTO Joint [ exposedField SFVec3f translation 0 0 0 exposedField SFRotation rotation 0 0 1 0 "
    "exposedField MFNode children [] exposedField SFString jointType \"rotate\" exposedField SFInt32 "
    "jointId -1 exposedField SFString jointAxis \"Z\" ] { Transform { children IS children } } "
    "PROTO Humanoid [ exposedField MFNode humanoidBody [] ] { Group { } }\n";

// `joints` as the body of a Humanoid named H, after the PROTOs.
std::string inHumanoid(const std::string& joints)
{
    return kJointProto + "DEF H Humanoid { humanoidBody [ " + joints + " ] }";
}

struct MalformedCase
{
    bool asModel;           // the text goes into a Humanoid after the PROTOs
    const char* text;
    // Comparing the whole line also shows that nothing from the input leaks into it: words such as
    // SECRET in the texts would make the comparison fail.
    const char* expected;   // the whole error line
};

class VrmlMalformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(VrmlMalformed, OneErrorNamingLineAndFileOnly)
{
    const MalformedCase& c = GetParam();
    EXPECT_EQ(modelError(c.asModel ? inHumanoid(c.text) : std::string(c.text)), c.expected);
}

// Every message names the place; none quotes what the file says there.
INSTANTIATE_TEST_SUITE_P(
    Inputs, VrmlMalformed,
    ::testing::Values(
        MalformedCase{false, "Group {", "unterminated node at line 1 of bad.wrl"},
        MalformedCase{false, "Group { children [ Box { } }", "expected a value at line 1 of bad.wrl"},
        MalformedCase{false, "Group { children [\n  Box { }", "unterminated '[' at line 1 of bad.wrl"},
        MalformedCase{false, "SECRET_token_42 { }", "unknown node type at line 1 of bad.wrl"},
        MalformedCase{false, "Transform {\n  translation 1 2 3.4.5 }", "illegal float value at line 2 of bad.wrl"},
        MalformedCase{false, "Transform { scale 1e }", "illegal float value at line 1 of bad.wrl"},
        MalformedCase{false, "Transform { scale 1x }", "illegal float value at line 1 of bad.wrl"},
        MalformedCase{false, "Transform { scale 1e999 }", "number out of range at line 1 of bad.wrl"},
        MalformedCase{false, "WorldInfo {\n title \"abc }", "unterminated string at line 2 of bad.wrl"},
        MalformedCase{false, "Group { children [ USE SECRET ] }", "USE of an undefined name at line 1 of bad.wrl"},
        MalformedCase{false, "Group { children [ NULL ] }", "NULL is not allowed here at line 1 of bad.wrl"},
        MalformedCase{false, "Group { }\x01", "unexpected character at line 1 of bad.wrl"},
        MalformedCase{false, "Group { } }", "expected a node at line 1 of bad.wrl"},
        MalformedCase{false, "ROUTE a.b c.d", "expected TO in ROUTE at line 1 of bad.wrl"},
        MalformedCase{false, "Shape { geometry IS box }", "IS outside a PROTO body at line 1 of bad.wrl"},
        MalformedCase{false, "#VRML V1.0 ascii\nSeparator { }", "VRML 1.0 is not supported at line 1 of bad.wrl"},
        MalformedCase{false, "\xEF\xBB\xBF#VRML V1.0 ascii\n", "VRML 1.0 is not supported at line 1 of bad.wrl"},
        MalformedCase{false, "\xEF\xBB\xBFGroup { ] }", "expected a field name at line 1 of bad.wrl"},
        MalformedCase{false, "DEF J Joint { }", "unknown node type at line 1 of bad.wrl"},
        MalformedCase{false, "PROTO P [ exposedField SFVec3f t 0 0 ] { Group { } }", "illegal float value at line 1 of bad.wrl"},
        MalformedCase{false, "PROTO P [ exposedField SFVec3f t 0 0 0 ] { Group { } }\nP { SECRET 1 }",
                      "undefined field at line 2 of bad.wrl"},
        MalformedCase{false, "PROTO P [ exposedField SFInt32 n 0 ] { Group { } }\nP { n 1.5 }",
                      "illegal integer value at line 2 of bad.wrl"},
        MalformedCase{false, "PROTO P [ exposedField SFInt32 n 0 ] { Group { } }\nP { n \"SECRET\" }",
                      "illegal integer value at line 2 of bad.wrl"},
        MalformedCase{false, "PROTO P [ exposedField SFVec9 n 0 ] { Group { } }", "unknown field type at line 1 of bad.wrl"},
        MalformedCase{false, "PROTO P [ exposedField MFNode n [ 1 ] ] { Group { } }", "illegal node value at line 1 of bad.wrl"},
        MalformedCase{false, "Group { children [ Box { } \"x\" ] }", "values of different kinds in one list at line 1 of bad.wrl"},
        MalformedCase{false, "Inline { url \"http://SECRET/x.wrl\" }", "Inline url is not a local file at line 1 of bad.wrl"},
        MalformedCase{true, "DEF J Joint { rotation 0 0 0 1 }", "zero rotation axis at line 2 of bad.wrl"},
        MalformedCase{true, "DEF J Joint { translation 0 0 }", "illegal float value at line 2 of bad.wrl"},
        MalformedCase{true, "DEF J Joint { translation 0 nan 0 }", "illegal float value at line 2 of bad.wrl"},
        MalformedCase{true, "DEF J Joint { jointId 32768 }", "jointId out of range (-1, or 0 to 32767) at line 2 of bad.wrl"},
        MalformedCase{true, "DEF J Joint { jointId 2147483647 }", "jointId out of range (-1, or 0 to 32767) at line 2 of bad.wrl"},
        MalformedCase{true, "DEF J Joint { jointId -2 }", "jointId out of range (-1, or 0 to 32767) at line 2 of bad.wrl"},
        MalformedCase{true, "DEF J Joint { } ] }\nPROTO ExtraJoint [ exposedField SFString jointType \"xyz\" ] { Group { } }\n"
                            "DEF E ExtraJoint { jointType \"SECRET\" } Group { children [",
                      "ExtraJoint type is not xyz, xy or z at line 4 of bad.wrl"}));

// Bad values inside links are worded as the standard loader words them.
TEST(VrmlReader, LinkValueErrors)
{
    const std::string protos = "PROTO Segment [ exposedField MFFloat momentsOfInertia [] ] { Group { } }\n"
                               "PROTO VisionSensor [ exposedField SFString type \"NONE\" ] { Group { } }\n";
    // The matrix needs nine numbers and the list holds eight. Unlike syntax errors, this message
    // gives neither line nor file, and the link is called unnamed although it has a DEF name.
    EXPECT_EQ(modelError(protos + inHumanoid("DEF J Joint { children [ DEF S Segment { momentsOfInertia [ 1 0 0 0 1 0 0 0 ] } ] }")),
              "Unnamed JointNode: illegal size of a matrix field");
    // The spelling inside the message is part of the compared text, so correcting it on one side
    // only would fail the test.
    EXPECT_EQ(modelError(protos + inHumanoid("DEF J Joint { children [ DEF CAM VisionSensor { type \"SECRET\" } ] }")),
              "Unnamed JointNode: H: Sensor node has unkown type string");
}

// Files the standard loader reads as plain scenes: one fixed "root" link holding every shape.
struct FallbackCase
{
    std::string text;
    const char* reason;
    // How many shapes the single root link must hold, counted over the whole file and not just its
    // top level.
    std::size_t shapes;
};

TEST(VrmlReader, FilesThatAreNotBodiesReadAsScenes)
{
    const std::string box = "Shape { geometry Box { } }";
    // The order matters, since the last entry is used again by index after the loop. The cases run
    // from an empty file, through shapes and a Joint outside any Humanoid, to a Humanoid without a
    // Joint and one whose inner Joint is shifted by its parent Transform.
    const FallbackCase cases[] = {
        {"", "no Humanoid node in the model", 0},
        {"Transform { translation 1 0 0 children [ " + box + " ] } " + box, "no Humanoid node in the model", 2},
        {kJointProto + "DEF J Joint { children [ " + box + " ] }", "no Humanoid node in the model", 1},
        {inHumanoid(""), "humanoidBody does not hold exactly one Joint", 0},
        {inHumanoid("DEF J Joint { children [ Transform { translation 0 0 1 children [ DEF K Joint { children [ " + box +
                    " ] } ] } ] }"),
         "a Joint inside a Transform that moves it", 1},
    };
    for (const FallbackCase& c : cases) {
        SCOPED_TRACE(c.text);
        const hrp::ModelDescription model = hrp::describeModel(hrp::vrml::parseText(c.text, "scene.wrl"));
        // A scene is not an error: the model is returned as usual, and a reason that is not empty
        // is what tells it from a real body, where the field is empty.
        EXPECT_EQ(model.fallbackReason, c.reason);
        EXPECT_EQ(model.name, "");
        EXPECT_TRUE(model.info.empty());
        ASSERT_EQ(model.links.size(), 1u);
        const hrp::LinkDescription& root = model.links[0];
        EXPECT_EQ(root.name, "root");
        EXPECT_EQ(root.jointType, "fixed");
        EXPECT_EQ(root.jointId, -1);
        EXPECT_EQ(root.parent, -1);
        EXPECT_EQ(root.jointAxis, (hrp::Vec3{{0, 0, 1}}));
        EXPECT_EQ(root.rotation, (hrp::AxisAngle{{0, 0, 1, 0}}));
        EXPECT_EQ(root.mass, 0.0);
        EXPECT_EQ(root.shapes.size(), c.shapes);
        EXPECT_TRUE(model.extraJoints.empty());
    }
    // Shapes keep their place in the file's root frame, through Joints too.
    const hrp::ModelDescription moved = hrp::describeModel(hrp::vrml::parseText(cases[4].text, "scene.wrl"));
    // The box sits in Joint K, which has no shift of its own, inside a Transform moved by 0 0 1.
    // The z shift at position 11 is therefore 1.
    EXPECT_EQ(moved.links[0].shapes.at(0).transform[11], 1.0);
}

// Values the standard loader passes on, and doubtful models that still load
// with one note naming the model and the node.
TEST(VrmlReader, PassesOnWhatItNeedNotJudge)
{
    // The text repeats both the name J and jointId 3, uses joint types other than rotate and
    // slide, and has a Joint without a DEF name. All three links must survive, and the missing
    // name stays empty instead of being made up.
    const hrp::ModelDescription model = hrp::describeModel(hrp::vrml::parseText(
        inHumanoid("DEF J Joint { jointType \"hinge\" jointId 3 children [ DEF J Joint { jointType \"crawler\" "
                   "jointId 3 } Joint { } ] }"),
        "odd.wrl"));
    ASSERT_EQ(model.links.size(), 3u);
    EXPECT_EQ(model.links[0].jointType, "hinge");
    EXPECT_EQ(model.links[1].jointType, "crawler");
    EXPECT_EQ(model.links[2].name, "");
    int named = 0;
    // Searching backwards from position 0 can match only at the start, so the first condition
    // means that the note begins with the model name. Notes about anything else are not counted.
    for (const std::string& note : model.notes)
        if (note.rfind("model H: ", 0) == 0 && note.find(" at line 2 of odd.wrl") != std::string::npos) ++named;
    EXPECT_EQ(named, 3) << "second J, its jointId, the unnamed Joint";
}

TEST(VrmlReader, IdentityTransformAroundAJointIsAllowed)
{
    // A centre matters only for a rotation or scale. Without either, moving to 1 2 3 and back
    // cancels out, so the Transform as a whole moves nothing and the Joint below it is accepted.
    // What counts is the combined matrix, not whether fields are present.
    const hrp::ModelDescription model = hrp::describeModel(hrp::vrml::parseText(
        inHumanoid("DEF J Joint { children [ Transform { center 1 2 3 children [ DEF K Joint { } ] } ] }"), "t.wrl"));
    EXPECT_TRUE(model.fallbackReason.empty());
    EXPECT_EQ(model.links.size(), 2u);
}

TEST(VrmlReader, ShapeFramesThroughNestedTransforms)
{
    const std::string text = inHumanoid(
        "DEF J Joint { children [\n"
        "  Transform { translation 1 0 0 rotation 0 0 1 1.5707963267948966 scale 2 2 2\n"
        "    children Transform { center 0 1 0 rotation 1 0 0 3.141592653589793 children Shape { geometry Box { } } } }\n"
        "] }");
    const hrp::ModelDescription model = hrp::describeModel(hrp::vrml::parseText(text, "frames.wrl"));
    ASSERT_EQ(model.links.at(0).shapes.size(), 1u);
    const hrp::Transform34& m = model.links[0].shapes[0].transform;
    // Inner: turn by pi about x through (0, 1, 0), so the origin goes to (0, 2, 0);
    // outer: scale 2, turn 90 degrees about z, move by (1, 0, 0).
    const Eigen::Matrix3d rz = Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    const Eigen::Matrix3d rx = Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitX()).toRotationMatrix();
    // The outer Transform acts last and so stands on the left. Swapping the factors would describe
    // the opposite nesting.
    const Eigen::Matrix3d expected = 2.0 * rz * rx;
    // The index 4 * r + c covers the 3 by 3 part of each row and skips the shift in the fourth
    // column, which is checked separately below.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(m[4 * r + c], expected(r, c), 1e-14);
    // The inner origin (0, 2, 0) is scaled to (0, 4, 0), turned to (-4, 0, 0) and then moved by 1
    // along x, which leaves -3.
    EXPECT_NEAR(m[3], 1 - 4, 1e-14);
    EXPECT_NEAR(m[7], 0, 1e-14);
    EXPECT_NEAR(m[11], 0, 1e-14);
    // The scale of 2 stays in the transform and is not multiplied into the size. Applying it to
    // the parameters as well would enlarge the box twice.
    EXPECT_EQ(model.shapes.at(0).parameters, (std::vector<float>{2, 2, 2})) << "Box default size";
}

// Each primitive: its parameters and a closed triangle mesh around its frame.
TEST(VrmlReader, PrimitivesAreTriangulated)
{
    const std::string text = inHumanoid(
        "DEF J Joint { children [ Shape { geometry Box { size 1 2 3 } } "
        "Shape { geometry Cylinder { radius 0.5 height 2 top FALSE } } "
        "Shape { geometry Cone { bottomRadius 0.5 height 1 } } Shape { geometry Sphere { radius 2 } } "
        "Shape { geometry IndexedFaceSet { coord Coordinate { point [ 0 0 0, 1 0 0, 1 1 0, 0 1 0 ] } "
        "coordIndex [ 0 1 2 3 -1 0 2 1 ] normal Normal { vector [ -nan 0 1, 0 0 -1 ] } normalPerVertex FALSE } } ] }");
    const hrp::ModelDescription model = hrp::describeModel(hrp::vrml::parseText(text, "shapes.wrl"));
    ASSERT_EQ(model.shapes.size(), 5u);
    struct Expected
    {
        hrp::ShapeDescription::Primitive primitive;
        std::vector<float> parameters;
        float extent;   // largest |coordinate|
    };
    const Expected expected[] = {
        {hrp::ShapeDescription::BOX, {1, 2, 3}, 1.5f},
        {hrp::ShapeDescription::CYLINDER, {0.5f, 2, 0, 1, 1}, 1.0f},
        {hrp::ShapeDescription::CONE, {0.5f, 1, 1, 1}, 0.5f},
        {hrp::ShapeDescription::SPHERE, {2}, 2.0f},
        {hrp::ShapeDescription::MESH, {}, 1.0f},
    };
    for (int i = 0; i < 5; ++i) {
        const hrp::ShapeDescription& s = model.shapes[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(s.primitive, expected[i].primitive);
        EXPECT_EQ(s.parameters, expected[i].parameters);
        ASSERT_FALSE(s.triangles.empty());
        EXPECT_EQ(s.triangles.size() % 3, 0u);
        float extent = 0;
        for (float v : s.vertices) extent = std::max(extent, std::fabs(v));
        EXPECT_NEAR(extent, expected[i].extent, 1e-6);
        for (int t : s.triangles) EXPECT_LT(static_cast<std::size_t>(t), s.vertices.size() / 3);
    }
    EXPECT_EQ(model.shapes[4].triangles, (std::vector<int>{3, 0, 1, 3, 1, 2, 0, 2, 1})) << "polygons split by ear clipping";
    const hrp::AppearanceDescription& mesh = model.appearances.at(model.shapes[4].appearanceIndex);
    EXPECT_TRUE(mesh.normalIndices.empty()) << "one normal per face, without an index: one per triangle";
    ASSERT_EQ(mesh.normals.size(), 9u);
    EXPECT_TRUE(std::isnan(mesh.normals.at(0))) << "geometry values are passed on as written";
    EXPECT_EQ(mesh.normals.at(8), -1.0f) << "the second polygon's";
    EXPECT_EQ(model.materials.size(), 0u);
    EXPECT_EQ(model.appearances.at(0).materialIndex, -1);
}

// The length 15 given with the second literal counts its bytes up to and including the newline.
// Without it the string would be cut at the NUL, and the text would no longer test one inside a
// comment.
TEST(VrmlReader, CommentsMayHoldAnyBytes)
{
    // Shift-JIS, Latin-1, a NUL and a byte order mark inside comments.
    const std::string text = std::string("#VRML V2.0 utf8\n# \x83\x52\x83\x81\x83\x93\x83\x67 \xe9\n") +
                             std::string("Group { # \0\xEF\xBB\xBF\n", 15) + "children [] } # \x82\xa0";
    const hrp::vrml::Scene scene = hrp::vrml::parseText(text, "comments.wrl");
    ASSERT_EQ(scene.roots.size(), 1u);
    EXPECT_EQ(scene.roots[0]->type, "Group");
    EXPECT_EQ(modelError(text + "\nGroup { ]"), "expected a field name at line 5 of bad.wrl") << "lines still counted";
}

TEST(VrmlReader, JointAxisAsAVectorOrAString)
{
    // The two PROTOs declare jointAxis with different types, so the type has to come from the
    // PROTO that is actually used, here the vector one.
    const std::string text =
        "PROTO Joint [ exposedField MFNode children [] exposedField SFString jointType \"rotate\" "
        "exposedField SFVec3f jointAxis 0 0 1 ] { Group { } }\n"
        "PROTO Joint2 [ exposedField MFNode children [] exposedField SFString jointAxis \"Z\" ] { Group { } }\n"
        "PROTO Humanoid [ exposedField MFNode humanoidBody [] ] { Group { } }\n"
        "DEF H Humanoid { humanoidBody DEF J Joint { jointAxis 0 1.2 1.6 } }";
    const hrp::ModelDescription model = hrp::describeModel(hrp::vrml::parseText(text, "axis.wrl"));
    // The vector 0 1.2 1.6 has length 2 and is not scaled to 1, unlike a rotation axis. Code that
    // needs a unit axis has to normalise it.
    EXPECT_EQ(model.links.at(0).jointAxis, (hrp::Vec3{{0, 1.2, 1.6}})) << "used as written";
}

TEST(VrmlReader, DeepNestingIsAnErrorNotACrash)
{
    std::string text;
    // Nothing is ever closed, yet the expected error is the nesting one. The depth limit therefore
    // has to stop the parser on the way down, before it meets the end of the text or runs out of
    // stack.
    for (int i = 0; i < 100000; ++i) text += "Group { children [ ";
    EXPECT_EQ(modelError(text), "nodes nested too deeply at line 1 of bad.wrl");
    // PROTOs declared inside PROTO bodies count too.
    std::string protos;
    for (int i = 0; i < 60000; ++i) protos += "PROTO P" + std::to_string(i) + " [ ] { ";
    EXPECT_EQ(modelError(protos), "nodes nested too deeply at line 1 of bad.wrl");
}

TEST(VrmlReader, SharedSubtreesCannotExplode)
{
    // Each level USEs the previous one twice: 2^40 nodes from a few lines.
    std::string text = "DEF J Joint { children [ DEF G0 Group { }\n";
    // Each group must be defined before the next one USEs it. G1 stands for two copies of G0, G2
    // for four, and G40 for 2^40, though the parser stores only one node per group. Only a walk
    // that follows every USE grows, so that walk needs the bound.
    for (int i = 1; i <= 40; ++i)
        text += "DEF G" + std::to_string(i) + " Group { children [ USE G" + std::to_string(i - 1) + " USE G" +
                std::to_string(i - 1) + " ] }\n";
    text += "] }";
    EXPECT_NE(modelError(inHumanoid(text)).find("the model tree is too large"), std::string::npos);
}

// Nine files, each inlining the next ten times: each file is read once, and
// the walk over the 10^8 nodes they describe stops at its bound.
TEST(VrmlReader, InlineFanOutIsReadOnceAndBounded)
{
    char dir[] = "/tmp/vrml_fanout_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // The files are f0 to f8. The first eight each multiply by ten, and f8 holds the box, which
    // gives the 10^8 boxes.
    const int files = 9;
    for (int i = 0; i < files; ++i) {
        const std::string path = std::string(dir) + "/f" + std::to_string(i) + ".wrl";
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        if (i + 1 < files) {
            std::fprintf(f, "Group { children [\n");
            for (int k = 0; k < 10; ++k) std::fprintf(f, "Inline { url \"f%d.wrl\" }\n", i + 1);
            std::fprintf(f, "] }\n");
        } else {
            std::fprintf(f, "Shape { geometry Box { } }\n");
        }
        std::fclose(f);
    }
    const auto start = std::chrono::steady_clock::now();
    // Parsing alone succeeds, because repeated Inlines share the nodes already read. The list
    // leaves out f0, the file that was opened, so nine files give eight entries.
    const hrp::vrml::Scene scene = hrp::vrml::parseFile(std::string(dir) + "/f0.wrl");
    EXPECT_EQ(scene.inlinedFiles.size(), static_cast<std::size_t>(files - 1)) << "each file once";
    hrp::ModelDescription model;
    std::string error;
    EXPECT_FALSE(hrp::readModelFile(std::string(dir) + "/f0.wrl", model, &error));
    EXPECT_NE(error.find("the model tree is too large"), std::string::npos) << error;
    // The time covers both the parse and the failed read above. The steady clock is used because
    // it does not jump when the system time is changed.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 20.0);
    for (int i = 0; i < files; ++i) unlink((std::string(dir) + "/f" + std::to_string(i) + ".wrl").c_str());
    rmdir(dir);
}

TEST(VrmlReader, RobotModelFile)
{
    const std::string path = std::string(OSTRA_SOURCE_DIR) + "/model/Ostra/Ostra3_WithArm_withCamera.wrl";
    const hrp::ModelDescription model = readOrFail(path);
    EXPECT_TRUE(model.notes.empty());
    int joints = 0;
    for (const hrp::LinkDescription& l : model.links) {
        // A negative id means that the link has no numbered joint, so it is neither counted nor
        // required to have limits or shapes.
        if (l.jointId < 0) continue;
        ++joints;
        EXPECT_EQ(l.ulimit.size(), 1u) << l.name;
        EXPECT_EQ(l.llimit.size(), 1u) << l.name;
        EXPECT_EQ(l.uvlimit.size(), 1u) << l.name;
        EXPECT_EQ(l.lvlimit.size(), 1u) << l.name;
        EXPECT_FALSE(l.shapes.empty()) << l.name;
    }
    EXPECT_EQ(joints, 9);
    ASSERT_NE(linkNamed(model, "BASE"), nullptr);
    // The pointer refers into model, which outlives it here. It is asserted before use, so a
    // renamed link fails the test instead of crashing it.
    const hrp::LinkDescription* j6 = linkNamed(model, "J6");
    ASSERT_NE(j6, nullptr);
    ASSERT_EQ(j6->sensors.size(), 1u);
    EXPECT_EQ(j6->sensors[0].type, "Vision");
    EXPECT_EQ(j6->sensors[0].id, 0);
}

} // namespace
