// The VRML reader on small fixtures, on the robot model and on malformed input.
#include <hrpVrml/ModelReader.h>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string kData = VRML_TEST_DATA;

hrp::ModelDescription readOrFail(const std::string& path)
{
    hrp::ModelDescription model;
    std::string error;
    EXPECT_TRUE(hrp::readModelFile(path, model, &error)) << error;
    return model;
}

const hrp::LinkDescription* linkNamed(const hrp::ModelDescription& model, const std::string& name)
{
    for (const hrp::LinkDescription& l : model.links)
        if (l.name == name) return &l;
    return nullptr;
}

// The error of reading `text` as a model file named "bad.wrl", "" when it reads.
std::string modelError(const std::string& text)
{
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
    EXPECT_EQ(model.name, "TestArm");
    ASSERT_EQ(model.links.size(), 4u);
    const char* names[] = {"ROOT", "J1", "J2", "HAND"};
    const int parents[] = {-1, 0, 1, 2};
    const int ids[] = {-1, 0, 1, 2};
    const char* types[] = {"fixed", "rotate", "rotate", "slide"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(model.links[i].name, names[i]);
        EXPECT_EQ(model.links[i].parent, parents[i]);
        EXPECT_EQ(model.links[i].jointId, ids[i]);
        EXPECT_EQ(model.links[i].jointType, types[i]);
    }
    // Commas as white space; numbers exactly as written.
    EXPECT_EQ(model.links[0].translation, Eigen::Vector3d(0.1, 0.2, 0.3));
    const hrp::LinkDescription& j1 = model.links[1];
    EXPECT_EQ(j1.axis, Eigen::Vector3d::UnitZ()) << "PROTO default jointAxis";
    EXPECT_EQ(j1.ulimit, 2.9) << "only the first value counts";
    EXPECT_EQ(j1.llimit, -2.9) << "a single value without brackets";
    EXPECT_EQ(j1.uvlimit, 1.5);
    EXPECT_EQ(j1.lvlimit, -1.5);
    const hrp::LinkDescription& hand = model.links[3];
    EXPECT_EQ(hand.axis, Eigen::Vector3d::UnitX());
    EXPECT_EQ(hand.ulimit, DBL_MAX);
    EXPECT_EQ(hand.llimit, -DBL_MAX);
    EXPECT_EQ(hand.uvlimit, DBL_MAX);
    EXPECT_EQ(hand.lvlimit, -DBL_MAX);
}

TEST(VrmlReader, RotationAxisIsNormalised)
{
    const hrp::ModelDescription model = readOrFail(kData + "/small_arm.wrl");
    const Eigen::Matrix3d& r = model.links[2].rotation;   // 0 0 2 pi/2
    EXPECT_NEAR(r(0, 1), -1.0, 1e-15);
    EXPECT_NEAR(r(1, 0), 1.0, 1e-15);
    EXPECT_EQ(r(2, 2), 1.0);
    EXPECT_NEAR((r * r.transpose() - Eigen::Matrix3d::Identity()).norm(), 0.0, 1e-15);
    EXPECT_EQ(model.links[0].rotation, Eigen::Matrix3d::Identity()) << "0 0 1 0 is exactly the identity";
}

TEST(VrmlReader, SegmentsAddUp)
{
    const hrp::ModelDescription model = readOrFail(kData + "/small_arm.wrl");
    const hrp::LinkDescription& root = model.links[0];
    EXPECT_EQ(root.mass, 2.0);
    EXPECT_EQ(root.centerOfMass, Eigen::Vector3d(0, 0, 0.05));
    EXPECT_EQ(root.inertia, Eigen::Vector3d(0.1, 0.2, 0.3).asDiagonal().toDenseMatrix());
    // Two 1 kg segments at z = +-0.1, one with the PROTO default inertia:
    // inertias about the common centre (parallel axes).
    const hrp::LinkDescription& j1 = model.links[1];
    EXPECT_EQ(j1.mass, 2.0);
    EXPECT_NEAR(j1.centerOfMass.norm(), 0.0, 1e-17);
    const Eigen::Matrix3d expected = Eigen::Vector3d(1.03, 1.03, 1.01).asDiagonal();
    EXPECT_NEAR((j1.inertia - expected).norm(), 0.0, 1e-15);
    EXPECT_EQ(model.links[2].mass, 0.0) << "no Segment";
}

TEST(VrmlReader, SensorsWithProtoDefaults)
{
    const hrp::ModelDescription model = readOrFail(kData + "/small_arm.wrl");
    ASSERT_EQ(model.sensors.size(), 2u);
    const hrp::SensorDescription& camera = model.sensors[0];
    EXPECT_EQ(camera.name, "CAMERA");
    EXPECT_EQ(camera.type, "Vision");
    EXPECT_EQ(camera.id, 0);
    EXPECT_EQ(camera.link, 3);
    EXPECT_EQ(camera.translation, Eigen::Vector3d(0, 0, -1.14531e-007));
    EXPECT_EQ(camera.imageType, "COLOR");
    EXPECT_EQ(camera.width, 640);
    EXPECT_EQ(camera.height, 480);
    EXPECT_EQ(camera.fieldOfView, 0.785398) << "PROTO default";
    EXPECT_EQ(camera.frontClipDistance, 0.01);
    EXPECT_EQ(camera.backClipDistance, 10.0);
    EXPECT_EQ(camera.frameRate, 30.0);
    EXPECT_EQ(model.sensors[1].type, "Force");
    EXPECT_EQ(model.sensors[1].name, "WRIST_FS");
}

TEST(VrmlReader, ShapesThroughDefUseAndTransform)
{
    const hrp::ModelDescription model = readOrFail(kData + "/small_arm.wrl");
    ASSERT_EQ(model.links[0].shapes.size(), 1u);
    ASSERT_EQ(model.links[2].shapes.size(), 1u);
    const hrp::ShapeDescription& base = model.links[0].shapes[0];
    const hrp::ShapeDescription& reused = model.links[2].shapes[0];
    EXPECT_EQ(base.primitive, hrp::ShapeDescription::BOX);
    EXPECT_EQ(base.parameters, (std::vector<double>{0.2, 0.2, 0.1}));
    EXPECT_EQ(base.diffuseColor, (std::array<double, 3>{{0.5, 0.25, 0.125}}));
    EXPECT_EQ(reused.parameters, base.parameters);
    EXPECT_EQ(reused.translation, Eigen::Vector3d(0, 0, 0.1));
    EXPECT_EQ(base.translation, Eigen::Vector3d::Zero());
}

TEST(VrmlReader, GeometryOnlyOnRequest)
{
    hrp::ModelDescription model;
    std::string error;
    ASSERT_TRUE(hrp::readModelFile(kData + "/small_arm.wrl", model, &error, false)) << error;
    for (const hrp::LinkDescription& l : model.links) EXPECT_TRUE(l.shapes.empty()) << l.name;
}

TEST(VrmlReader, ExternProtoIsSkippedWithANote)
{
    const hrp::ModelDescription model = readOrFail(kData + "/small_arm.wrl");
    ASSERT_EQ(model.notes.size(), 1u);
    EXPECT_NE(model.notes[0].find("small_arm.wrl:45:1: EXTERNPROTO Site skipped"), std::string::npos) << model.notes[0];
}

TEST(VrmlReader, InlineHasItsOwnNames)
{
    const hrp::ModelDescription model = readOrFail(kData + "/inline/main.wrl");
    ASSERT_EQ(model.links.size(), 1u);
    const std::vector<hrp::ShapeDescription>& shapes = model.links[0].shapes;
    ASSERT_EQ(shapes.size(), 3u);
    EXPECT_EQ(shapes[0].primitive, hrp::ShapeDescription::CYLINDER);
    EXPECT_EQ(shapes[1].primitive, hrp::ShapeDescription::CYLINDER);
    EXPECT_EQ(shapes[1].translation, Eigen::Vector3d(0, 0, 0.3));
    EXPECT_EQ(shapes[2].primitive, hrp::ShapeDescription::SPHERE) << "USE after the Inline is the including file's";
    EXPECT_EQ(shapes[2].parameters, std::vector<double>{0.5});
}

struct FileCase
{
    const char* path;       // under the fixture folder
    const char* expected;   // the error, the fixture folder written as "@"
};

class VrmlFileErrors : public ::testing::TestWithParam<FileCase> {};

TEST_P(VrmlFileErrors, OneLineNamingTheFile)
{
    std::string expected = GetParam().expected;
    for (std::string::size_type at = expected.find('@'); at != std::string::npos; at = expected.find('@', at))
        expected.replace(at, 1, kData);
    hrp::ModelDescription model;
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
        FileCase{"/inline/loop_a.wrl", "@/inline/loop_b.wrl:3:16: Inline of @/inline/loop_a.wrl includes itself"},
        FileCase{"/inline/missing.wrl", "@/inline/missing.wrl:2:14: Inline: @/inline/nothere.wrl cannot be found."}));

TEST(VrmlReader, LongInlineChainsAreRefused)
{
    char dir[] = "/tmp/vrml_chain_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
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
    EXPECT_EQ(error, std::string(dir) + "/f31.wrl:1:14: Inline files nested too deeply");
    for (int i = 0; i < files; ++i) unlink((std::string(dir) + "/f" + std::to_string(i) + ".wrl").c_str());
    rmdir(dir);
}

TEST(VrmlReader, RefusesDevicesAndFifosWithoutReading)
{
    hrp::ModelDescription model;
    std::string error;
    EXPECT_FALSE(hrp::readModelFile("/dev/zero", model, &error));
    EXPECT_EQ(error, "/dev/zero is not a regular file.");
    char dir[] = "/tmp/vrml_fifo_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string fifo = std::string(dir) + "/model.wrl";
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
    double value;
};

class VrmlNumbers : public ::testing::TestWithParam<NumberCase> {};

TEST_P(VrmlNumbers, ExactDouble)
{
    const hrp::vrml::Scene scene =
        hrp::vrml::parseText(std::string("Transform { scale ") + GetParam().text + " }", "n.wrl");
    const hrp::vrml::FieldValue* scale = scene.roots.at(0)->field("scale");
    ASSERT_NE(scale, nullptr);
    ASSERT_EQ(scale->numbers.size(), 1u);
    EXPECT_EQ(scale->numbers[0], GetParam().value) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Literals, VrmlNumbers,
    ::testing::Values(NumberCase{"2.9", 2.9}, NumberCase{"-1.14531e-007", -1.14531e-007},
                      NumberCase{"0.1", 0.1}, NumberCase{"1E3", 1000.0}, NumberCase{"+.5", 0.5},
                      NumberCase{"5.", 5.0}, NumberCase{"-0", -0.0}, NumberCase{"0x1F", 31.0},
                      NumberCase{"1.7976931348623157e308", DBL_MAX},
                      NumberCase{"4.9406564584124654e-324", 4.9406564584124654e-324},
                      NumberCase{"0.30000000000000004", 0.30000000000000004},
                      NumberCase{"3.14159265358979323846264338", 3.14159265358979323846264338}));

// A Joint PROTO on one line, so errors in the case text are on line 2.
const std::string kJointProto =
    "PROTO Joint [ exposedField SFVec3f translation 0 0 0 exposedField SFRotation rotation 0 0 1 0 "
    "exposedField MFNode children [] exposedField SFString jointType \"rotate\" exposedField SFInt32 "
    "jointId -1 exposedField SFString jointAxis \"Z\" ] { Transform { children IS children } }\n";

struct MalformedCase
{
    bool withJointProto;
    const char* text;
    const char* expected;   // the whole error line
};

class VrmlMalformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(VrmlMalformed, OneErrorWithFileLineColumn)
{
    const MalformedCase& c = GetParam();
    EXPECT_EQ(modelError((c.withJointProto ? kJointProto : std::string()) + c.text), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, VrmlMalformed,
    ::testing::Values(
        MalformedCase{false, "", "bad.wrl:1:1: no Humanoid and no Joint in the model"},
        MalformedCase{false, "Group {", "bad.wrl:1:1: unterminated Group node"},
        MalformedCase{false, "Group { children [ Box { } }", "bad.wrl:1:28: expected a value"},
        MalformedCase{false, "Group { children [\n  Box { }", "bad.wrl:1:18: unterminated '['"},
        MalformedCase{false, "Gruop { }", "bad.wrl:1:1: unknown node type 'Gruop'"},
        MalformedCase{false, "Transform {\n  translation 1 2 3.4.5 }", "bad.wrl:2:19: malformed number"},
        MalformedCase{false, "Transform { scale 1e }", "bad.wrl:1:19: malformed number"},
        MalformedCase{false, "Transform { scale 1x }", "bad.wrl:1:19: malformed number"},
        MalformedCase{false, "Transform { scale 1e999 }", "bad.wrl:1:19: number out of range"},
        MalformedCase{false, "WorldInfo {\n title \"abc }", "bad.wrl:2:8: unterminated string"},
        MalformedCase{false, "Group { children [ USE X ] }", "bad.wrl:1:24: USE of undefined name 'X'"},
        MalformedCase{false, "Group { children [ NULL ] }", "bad.wrl:1:20: NULL is not allowed here"},
        MalformedCase{false, "Group { }\x01", "bad.wrl:1:10: unexpected character 0x01"},
        MalformedCase{false, "Group { } }", "bad.wrl:1:11: expected a node"},
        MalformedCase{false, "ROUTE a.b c.d", "bad.wrl:1:11: expected TO in ROUTE"},
        MalformedCase{false, "Shape { geometry IS box }", "bad.wrl:1:18: IS outside a PROTO body"},
        MalformedCase{false, "#VRML V1.0 ascii\nSeparator { }", "bad.wrl:1:1: VRML 1.0 is not supported"},
        MalformedCase{false, "\xEF\xBB\xBF#VRML V1.0 ascii\n", "bad.wrl:1:1: VRML 1.0 is not supported"},
        MalformedCase{false, "\xEF\xBB\xBFGroup { ] }", "bad.wrl:1:9: expected a field name in Group"},
        MalformedCase{false, "DEF J Joint { }", "bad.wrl:1:7: unknown node type 'Joint'"},
        MalformedCase{false, "PROTO P [ exposedField SFVec3f t 0 0 ] { Group { } }",
                      "bad.wrl:1:34: field 't' needs a value of type SFVec3f"},
        MalformedCase{false, "PROTO P [ exposedField SFVec3f t 0 0 0 ] { Group { } }\nP { u 1 }",
                      "bad.wrl:2:5: PROTO P has no field 'u'"},
        MalformedCase{false, "PROTO P [ exposedField SFInt32 n 0 ] { Group { } }\nP { n 1.5 }",
                      "bad.wrl:2:7: field 'n' of P needs a value of type SFInt32"},
        MalformedCase{false, "PROTO P [ exposedField SFInt32 n 0 ] { Group { } }\nP { n \"one\" }",
                      "bad.wrl:2:7: field 'n' of P needs a value of type SFInt32"},
        MalformedCase{false, "PROTO P [ exposedField SFVec9 n 0 ] { Group { } }",
                      "bad.wrl:1:33: field 'n' needs a known field type instead of 'SFVec9'"},
        MalformedCase{false, "PROTO P [ exposedField MFNode n [ 1 ] ] { Group { } }",
                      "bad.wrl:1:33: field 'n' needs a value of type MFNode"},
        MalformedCase{false, "Group { children [ Box { } \"x\" ] }",
                      "bad.wrl:1:18: values of different kinds in one list"},
        MalformedCase{true, "DEF J Joint { rotation 0 0 0 1 }",
                      "bad.wrl:2:24: field 'rotation' of Joint has a zero rotation axis"},
        MalformedCase{true, "DEF J Joint { jointType \"twist\" }", "bad.wrl:2:25: unknown jointType 'twist'"},
        MalformedCase{true, "DEF J Joint { jointType \"ro\ntate\" }", "bad.wrl:2:25: unknown jointType 'ro?tate'"},
        MalformedCase{true, "Joint { }", "bad.wrl:2:1: Joint without a DEF name"},
        MalformedCase{true, "DEF J Joint { children [ DEF J Joint { } ] }", "bad.wrl:2:32: a second Joint named J"},
        MalformedCase{true, "DEF J Joint { jointId 0 children [ DEF K Joint { jointId 0 } ] }",
                      "bad.wrl:2:58: jointId 0 is used by both J and K"},
        MalformedCase{true, "DEF J Joint { children [ Transform { translation 0 0 1 children [ DEF K Joint { } ] } ] }",
                      "bad.wrl:2:73: Joint K inside a Transform that moves it (give the offset as the Joint's "
                      "translation and rotation)"},
        MalformedCase{true, "DEF J Joint { translation 0 0 }",
                      "bad.wrl:2:27: field 'translation' of Joint needs a value of type SFVec3f"},
        MalformedCase{true, "DEF J Joint { }\nDEF K Joint { }", "bad.wrl:1:1: more than one root Joint in the model"}));

TEST(VrmlReader, IdentityTransformAroundAJointIsAllowed)
{
    EXPECT_EQ(modelError(kJointProto +
                         "DEF J Joint { children [ Transform { center 1 2 3 children [ DEF K Joint { } ] } ] }"),
              "");
}

TEST(VrmlReader, ShapeFramesThroughNestedTransforms)
{
    const std::string text = kJointProto +
        "DEF J Joint { children [\n"
        "  Transform { translation 1 0 0 rotation 0 0 1 1.5707963267948966 scale 2 2 2\n"
        "    children Transform { center 0 1 0 rotation 1 0 0 3.141592653589793 children Shape { geometry Box { } } } }\n"
        "] }";
    const hrp::ModelDescription model = hrp::describeModel(hrp::vrml::parseText(text, "frames.wrl"));
    ASSERT_EQ(model.links.at(0).shapes.size(), 1u);
    const hrp::ShapeDescription& box = model.links[0].shapes[0];
    // Inner: turn by pi about x through (0, 1, 0), so the origin goes to (0, 2, 0);
    // outer: scale 2, turn 90 degrees about z, move by (1, 0, 0).
    const Eigen::Matrix3d rz = Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    const Eigen::Matrix3d rx = Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitX()).toRotationMatrix();
    EXPECT_NEAR((box.linear - 2.0 * rz * rx).norm(), 0.0, 1e-14);
    EXPECT_NEAR((box.translation - Eigen::Vector3d(1 - 4, 0, 0)).norm(), 0.0, 1e-14);
    EXPECT_EQ(box.parameters, (std::vector<double>{2, 2, 2})) << "Box default size";
}

TEST(VrmlReader, CommentsMayHoldAnyBytes)
{
    // Shift-JIS, Latin-1, a NUL and a byte order mark inside comments.
    const std::string text = std::string("#VRML V2.0 utf8\n# \x83\x52\x83\x81\x83\x93\x83\x67 \xe9\n") +
                             std::string("Group { # \0\xEF\xBB\xBF\n", 15) + "children [] } # \x82\xa0";
    const hrp::vrml::Scene scene = hrp::vrml::parseText(text, "comments.wrl");
    ASSERT_EQ(scene.roots.size(), 1u);
    EXPECT_EQ(scene.roots[0]->type, "Group");
    EXPECT_EQ(modelError(text + "\nGroup { ]"), "bad.wrl:5:9: expected a field name in Group") << "lines still counted";
}

TEST(VrmlReader, JointAxisAsAVector)
{
    const std::string text =
        "PROTO Joint [ exposedField MFNode children [] exposedField SFString jointType \"rotate\" "
        "exposedField SFVec3f jointAxis 0 0 1 ] { Group { } }\nDEF J Joint { jointAxis 0 0.6 0.8 }";
    const hrp::ModelDescription model = hrp::describeModel(hrp::vrml::parseText(text, "axis.wrl"));
    EXPECT_EQ(model.links.at(0).axis, Eigen::Vector3d(0, 0.6, 0.8)) << "used as written";
}

TEST(VrmlReader, DeepNestingIsAnErrorNotACrash)
{
    std::string text;
    for (int i = 0; i < 100000; ++i) text += "Group { children [ ";
    const std::string error = modelError(text);
    EXPECT_EQ(error, "bad.wrl:1:3801: nodes nested too deeply");
}

TEST(VrmlReader, SharedSubtreesCannotExplode)
{
    // Each level USEs the previous one twice: 2^40 nodes from a few lines.
    std::string text = kJointProto + "DEF J Joint { children [ DEF G0 Group { }\n";
    for (int i = 1; i <= 40; ++i)
        text += "DEF G" + std::to_string(i) + " Group { children [ USE G" + std::to_string(i - 1) + " USE G" +
                std::to_string(i - 1) + " ] }\n";
    text += "] }";
    EXPECT_NE(modelError(text).find("the model tree is too large"), std::string::npos);
}

TEST(VrmlReader, RobotModelFile)
{
    const std::string path = std::string(OSTRA_SOURCE_DIR) + "/model/Ostra/Ostra3_WithArm_withCamera.wrl";
    const hrp::ModelDescription model = readOrFail(path);
    EXPECT_TRUE(model.notes.empty());
    int joints = 0;
    for (const hrp::LinkDescription& l : model.links) {
        if (l.jointId < 0) continue;
        ++joints;
        EXPECT_LT(l.ulimit, DBL_MAX) << l.name;
        EXPECT_GT(l.llimit, -DBL_MAX) << l.name;
        EXPECT_LT(l.uvlimit, DBL_MAX) << l.name;
        EXPECT_GT(l.lvlimit, -DBL_MAX) << l.name;
        EXPECT_FALSE(l.shapes.empty()) << l.name;
    }
    EXPECT_EQ(joints, 9);
    ASSERT_NE(linkNamed(model, "BASE"), nullptr);
    ASSERT_NE(linkNamed(model, "J6"), nullptr);
    ASSERT_EQ(model.sensors.size(), 1u);
    EXPECT_EQ(model.sensors[0].type, "Vision");
    EXPECT_EQ(model.sensors[0].id, 0);
    EXPECT_EQ(model.links.at(model.sensors[0].link).name, "J6");
}

} // namespace
