// Building bodies from model files: frames, axes, sensors, and refusals that
// leave the body alone.
#include <hrpModel/Body.h>
#include <hrpModel/VrmlBodyLoader.h>
#include <hrpUtil/Eigen3d.h>
#include <hrpVrml/ModelReader.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <functional>

namespace {

// Checks what a kinematic body holds after it is built from a VRML model: link frames and axes,
// the joint table, limits, sensors, error texts and warnings. Tests of a model as stored load it
// in one step through loadOrFail. Tests of bad or odd input split the work: readModelFile gives a
// description, the test edits it in memory, and buildBody turns it into a body. The edits address
// links by index and the checks by name or joint id, so both depend on the layout of
// small_arm.wrl.
const std::string kData = VRML_TEST_DATA;
const std::string kRobotModel = std::string(OSTRA_SOURCE_DIR) + "/model/Ostra/Ostra3_WithArm_withCamera.wrl";

// Uses EXPECT because gtest's ASSERT macros return without a value and so can't stand in a
// function that returns one. A failed load is therefore recorded but the body still comes back and
// the calling test goes on, so callers guard counts and pointers with their own ASSERT before
// dereferencing.
hrp::BodyPtr loadOrFail(const std::string& path)
{
    hrp::BodyPtr body(new hrp::Body());
    std::string error;
    EXPECT_TRUE(hrp::loadBodyFromVrmlFile(body, path, &error)) << error;
    return body;
}

TEST(VrmlBody, FramesAxesAndPosesOfARotatedModel)
{
    hrp::BodyPtr body = loadOrFail(kData + "/small_arm.wrl");
    EXPECT_EQ(body->name(), "TestArm");
    ASSERT_EQ(body->numLinks(), 4);
    EXPECT_EQ(body->numJoints(), 3);
    hrp::Link* j2 = body->link("J2");
    hrp::Link* hand = body->link("HAND");
    ASSERT_TRUE(j2 && hand);
    // Joint ids and link indices differ: the root is link 0, so here J2 is link 2 but joint 1.
    EXPECT_EQ(body->joint(1), j2);
    EXPECT_EQ(body->joint(2), hand);
    const hrp::Matrix33 rz90 = hrp::rodrigues(hrp::Vector3::UnitZ(), M_PI / 2);
    // J2 is turned 90 degrees about z: its y axis is the world's -x.
    EXPECT_NEAR((j2->Rs - rz90).norm(), 0.0, 1e-15);
    EXPECT_NEAR((j2->a - hrp::Vector3(-1, 0, 0)).norm(), 0.0, 1e-15);
    // A rotary joint has its direction in a and a zero d; the sliding HAND below is the reverse.
    EXPECT_EQ(j2->d, hrp::Vector3::Zero());
    // HAND slides along its x, which is the world's y; its offset 0.1 along x too.
    EXPECT_NEAR((hand->b - hrp::Vector3(0, 0.1, 0)).norm(), 0.0, 1e-15);
    EXPECT_NEAR((hand->d - hrp::Vector3(0, 1, 0)).norm(), 0.0, 1e-15);
    EXPECT_EQ(hand->a, hrp::Vector3::Zero());
    // DBL_MAX is the value of a joint without an upper limit; RobotModel relies on this when it
    // asks for limits below it.
    EXPECT_EQ(hand->ulimit, DBL_MAX);
    EXPECT_EQ(body->link("J1")->ulimit, 2.9);
    // At q = 0 every R is the identity; attitude() is the file's frame.
    for (int i = 0; i < body->numLinks(); ++i) EXPECT_EQ(body->link(i)->R, hrp::Matrix33::Identity());
    EXPECT_EQ(body->rootLink()->p, hrp::Vector3(0.1, 0.2, 0.3));
    EXPECT_NEAR((hand->p - hrp::Vector3(0.1, 0.3, 0.65)).norm(), 0.0, 1e-15);
    EXPECT_NEAR((hand->attitude() - rz90).norm(), 0.0, 1e-15);
    // Turning J2 by q moves HAND about the world -x axis through J2.
    j2->q = 0.3;
    body->calcForwardKinematics();
    // With q = 0.3 the offset (0, 0.1, 0) becomes about (0, 0.0955, -0.0296), so HAND drops from z
    // = 0.65 to about 0.620. A wrong sign of the axis would raise it instead.
    const hrp::Vector3 expected = j2->p + hrp::rodrigues(hrp::Vector3(-1, 0, 0), 0.3) * hrp::Vector3(0, 0.1, 0);
    EXPECT_NEAR((hand->p - expected).norm(), 0.0, 1e-15);
}

TEST(VrmlBody, SensorsInTheLinkFrame)
{
    hrp::BodyPtr body = loadOrFail(kData + "/small_arm.wrl");
    hrp::VisionSensor* camera = body->sensor<hrp::VisionSensor>(0);
    ASSERT_NE(camera, nullptr);
    EXPECT_EQ(camera->name, "CAMERA");
    EXPECT_EQ(camera->link, body->link("HAND"));
    EXPECT_EQ(camera->localPos, hrp::Vector3(0, 0, -1.14531e-007));
    // localR is relative to the link's R, which is the identity at q = 0, not to the file's frame.
    // The rotation the file gives HAND therefore has to show up in the sensor's own rotation.
    EXPECT_NEAR((camera->localR - body->link("HAND")->Rs).norm(), 0.0, 1e-15);
    EXPECT_EQ(camera->width, 640);
    EXPECT_EQ(camera->height, 480);
    // The loader carries a camera's values as floats.
    EXPECT_EQ(camera->fovy, 0.785398f);
    // The f suffix matters: 0.01 has no exact binary form, so the float and the double differ and
    // an exact comparison with 0.01 would fail. 30.0 is exact in both and needs no suffix.
    EXPECT_EQ(camera->near, 0.01f);
    EXPECT_EQ(camera->far, 10.0f);
    EXPECT_EQ(camera->frameRate, 30.0);
    EXPECT_EQ(camera->imageType, hrp::VisionSensor::COLOR);
    hrp::Sensor* force = body->sensor(hrp::Sensor::FORCE, 0);
    ASSERT_NE(force, nullptr);
    EXPECT_EQ(force->name, "WRIST_FS");
    EXPECT_EQ(body->numSensors(hrp::Sensor::VISION), 1);
}

TEST(VrmlBody, FailedLoadLeavesTheBodyAlone)
{
    hrp::BodyPtr body = loadOrFail(kData + "/small_arm.wrl");
    hrp::Link* root = body->rootLink();
    std::string error;
    EXPECT_FALSE(hrp::loadBodyFromVrmlFile(body, kData + "/inline/loop_a.wrl", &error));
    EXPECT_NE(error.find("includes itself"), std::string::npos) << error;
    // Comparing the pointer, not just the values, shows that the old links were kept and not
    // replaced by equal ones.
    EXPECT_EQ(body->rootLink(), root);
    EXPECT_EQ(body->name(), "TestArm");
    EXPECT_EQ(body->numLinks(), 4);
}

// One row of the table below: edit spoils a sound description in one respect, expected is the
// complete error text, and what labels the row in a failure message.
struct BrokenModelCase
{
    const char* what;
    std::function<void(hrp::ModelDescription&)> edit;
    const char* expected;
};

TEST(VrmlBody, RefusesDescriptionsThatGiveNoSoundBody)
{
    hrp::ModelDescription good;
    std::string error;
    ASSERT_TRUE(hrp::readModelFile(kData + "/small_arm.wrl", good, &error)) << error;
    // In these edits links 1, 2 and 3 are J1, J2 and HAND, and HAND's sensors 0 and 1 are CAMERA
    // and WRIST_FS. In the row with two translations, J1 at 1e308 is still finite; adding the
    // second gives 2e308, above the double maximum of about 1.8e308, so the error names J2.
    const BrokenModelCase cases[] = {
        {"no links", [](hrp::ModelDescription& m) { m.links.clear(); }, "model TestArm has 0 root links instead of one"},
        {"two roots", [](hrp::ModelDescription& m) { m.links[2].parent = -1; },
         "model TestArm has 2 root links instead of one"},
        {"child list with a cycle", [](hrp::ModelDescription& m) { m.links[3].children = {1}; },
         "model TestArm: the child indices do not form a tree"},
        {"child out of range", [](hrp::ModelDescription& m) { m.links[3].children = {9}; },
         "model TestArm: the child indices do not form a tree"},
        {"shared joint id", [](hrp::ModelDescription& m) { m.links[2].jointId = 0; },
         "joints J1 and J2 of model TestArm have the same jointId 0"},
        {"id beyond 16 bits", [](hrp::ModelDescription& m) { m.links[2].jointId = 2147483647; },
         "joint J2 of model TestArm has a jointId above 32767"},
        {"zero axis", [](hrp::ModelDescription& m) { m.links[3].jointAxis = {{0, 0, 0}}; },
         "joint HAND of model TestArm has a zero joint axis"},
        {"sensor id beyond 16 bits", [](hrp::ModelDescription& m) { m.links[3].sensors[1].id = 40000; },
         "sensor WRIST_FS of model TestArm has a sensorId above 32767"},
        {"camera without its values", [](hrp::ModelDescription& m) { m.links[3].sensors[0].specValues.resize(3); },
         "sensor CAMERA of model TestArm has too few spec values"},
        // Each value finite as sent, the sum of two of them not.
        {"translations beyond the double range together",
         [](hrp::ModelDescription& m) { m.links[1].translation = m.links[2].translation = {{1e308, 0, 0}}; },
         "joint J2 of model TestArm has a non-finite pose in forward kinematics"},
        {"translation beyond the double range", [](hrp::ModelDescription& m) { m.links[3].translation[1] = INFINITY; },
         "joint HAND of model TestArm has a non-finite placement"},
        {"inertia not a number", [](hrp::ModelDescription& m) { m.links[3].inertia[4] = NAN; },
         "joint HAND of model TestArm has a non-finite mass property"},
        {"infinite gear ratio", [](hrp::ModelDescription& m) { m.links[1].gearRatio = INFINITY; },
         "joint J1 of model TestArm has a non-finite drive value"},
        {"sensor beyond the double range", [](hrp::ModelDescription& m) { m.links[3].sensors[1].translation[2] = -INFINITY; },
         "sensor WRIST_FS of model TestArm has a non-finite value"},
        {"camera field of view not a number", [](hrp::ModelDescription& m) { m.links[3].sensors[0].specValues[2] = NAN; },
         "sensor CAMERA of model TestArm has a non-finite value"},
    };
    for (const BrokenModelCase& c : cases) {
        // A fresh copy for each row keeps one edit from reaching the next; otherwise a later row
        // could fail with an earlier row's error.
        hrp::ModelDescription model = good;
        c.edit(model);
        hrp::Body body;
        body.setName("untouched");
        EXPECT_FALSE(hrp::buildBody(body, model, &error)) << c.what;
        // The same error string serves every row, so an exact match also shows that buildBody
        // replaces the old text and doesn't append to it.
        EXPECT_EQ(error, c.expected) << c.what;
        EXPECT_EQ(body.name(), "untouched") << c.what;
        // A new Body already has one link, its root. Any other count would mean that the refused
        // description had been partly built in.
        EXPECT_EQ(body.numLinks(), 1) << c.what;
    }
}

// What the standard client makes of odd but loadable descriptions, each with its one warning line.
TEST(VrmlBody, OddJointsLoadWithAWarningEach)
{
    hrp::ModelDescription model;
    std::string error;
    ASSERT_TRUE(hrp::readModelFile(kData + "/small_arm.wrl", model, &error)) << error;
    // An unknown type is no error: the joint becomes a free joint, with a warning.
    model.links[1].jointType = "hinge";
    // The joint table runs to the highest id, so 5 gives it six entries, of which J2 and HAND fill
    // 1 and 2.
    model.links[1].jointId = 5;           // ids 0, 3 and 4 are then unused
    model.links[2].jointType = "crawler";
    // The length is 2, so normalising gives (0, 0.6, 0.8).
    model.links[3].jointAxis = {{0, 1.2, 1.6}};
    // A negative sensor id means none was given: the build succeeds, but the sensor can't be found
    // by id afterwards.
    model.links[3].sensors[1].id = -1;
    model.links[1].ulimit = {1.0, 2.0};
    ::testing::internal::CaptureStderr();
    hrp::Body body;
    ASSERT_TRUE(hrp::buildBody(body, model, &error)) << error;
    const std::string printed = ::testing::internal::GetCapturedStderr();
    // The match is byte for byte, including the double space and the missing space in the sensor
    // line. The order counts too: joints and sensors first, then one line for each of the unused
    // ids 0, 3 and 4. The crawler and the second ulimit value print nothing.
    EXPECT_EQ(printed,
              "Warning: joint J1 of model TestArm has an unknown joint type; it is made a free joint.\n"
              "Warning: the joint axis of joint HAND of model TestArm is not of unit length; it is normalised.\n"
              "Warning:  sensor ID is not given to sensor WRIST_FSof model TestArm.\n"
              "Warning: Model TestArm has empty joint ID in the valid IDs.\n"
              "Warning: Model TestArm has empty joint ID in the valid IDs.\n"
              "Warning: Model TestArm has empty joint ID in the valid IDs.\n");
    hrp::Link* j1 = body.link("J1");
    EXPECT_EQ(j1->jointType, hrp::Link::FREE_JOINT);
    EXPECT_EQ(j1->ulimit, 1.0) << "the first value only";
    EXPECT_EQ(body.link("J2")->jointType, hrp::Link::FIXED_JOINT);
    EXPECT_TRUE(body.link("J2")->isCrawler);
    // A crawler keeps its track direction: Rs * jointAxis, as the standard client gives it.
    hrp::Link* crawler = body.link("J2");
    EXPECT_NEAR((crawler->a - crawler->Rs * hrp::Vector3(0, 1, 0)).norm(), 0.0, 1e-15);
    EXPECT_NEAR((crawler->a - hrp::Vector3(-1, 0, 0)).norm(), 0.0, 1e-15) << "Y turned by the joint's rotation";
    EXPECT_EQ(crawler->d, hrp::Vector3::Zero());
    EXPECT_EQ(body.joint(1), crawler) << "in the joint table by its id";
    // HAND is turned 90 degrees about z as well, so the normalised axis ends up as (-0.6, 0, 0.8)
    // in d.
    EXPECT_NEAR((body.link("HAND")->d - body.link("HAND")->Rs * hrp::Vector3(0, 0.6, 0.8)).norm(), 0.0, 1e-15);
    EXPECT_EQ(body.sensor(hrp::Sensor::FORCE, 0), nullptr);
    // Code that sets every joint by id must find a writable link for each.
    ASSERT_EQ(body.numJoints(), 6);
    for (int i = 0; i < body.numJoints(); ++i) {
        ASSERT_NE(body.joint(i), nullptr) << i;
        body.joint(i)->q = 0.1;
    }
    // Moving J1 to id 5 left id 0 without a joint. Its entry is a link that can be written to but
    // isn't part of the tree, so a non-null joint() doesn't prove that a joint exists;
    // isJointInTree tells the two apart.
    EXPECT_FALSE(body.isJointInTree(0));
    EXPECT_TRUE(body.isJointInTree(5));
    EXPECT_EQ(body.joint(6), nullptr) << "past the end";
    EXPECT_EQ(body.joint(-1), nullptr);
    // Nothing is checked afterwards: the pass has to run through with values written to the unused
    // entries as well.
    body.calcForwardKinematics();
}

TEST(VrmlBody, ManyUnusedIdsWarnInBoundedLines)
{
    hrp::ModelDescription model;
    std::string error;
    ASSERT_TRUE(hrp::readModelFile(kData + "/small_arm.wrl", model, &error)) << error;
    // The highest id accepted; RefusesDescriptionsThatGiveNoSoundBody covers those above it.
    model.links[3].jointId = 32767;
    ::testing::internal::CaptureStderr();
    hrp::Body body;
    ASSERT_TRUE(hrp::buildBody(body, model, &error)) << error;
    const std::string printed = ::testing::internal::GetCapturedStderr();
    // Ids 0, 1 and 32767 are taken, which leaves 2 to 32766, or 32765 unused. Twenty get a line
    // each and one last line sums up the other 32745.
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 21);
    EXPECT_NE(printed.find("Warning: Model TestArm has 32745 more empty joint IDs in the valid IDs.\n"), std::string::npos);
    EXPECT_EQ(body.numJoints(), 32768);
    EXPECT_EQ(body.joint(32767), body.link("HAND"));
}

TEST(VrmlBody, RobotModel)
{
    hrp::BodyPtr body = loadOrFail(kRobotModel);
    ASSERT_EQ(body->numJoints(), 9);
    for (int id = 0; id < 9; ++id) {
        hrp::Link* joint = body->joint(id);
        ASSERT_NE(joint, nullptr) << id;
        EXPECT_LT(joint->ulimit, DBL_MAX) << joint->name;
        EXPECT_LT(joint->uvlimit, DBL_MAX) << joint->name;
    }
    EXPECT_EQ(body->joint(8)->jointType, hrp::Link::SLIDE_JOINT);
    hrp::Link* base = body->link("BASE");
    hrp::Link* end = body->link("J6");
    ASSERT_TRUE(base && end);
    hrp::JointPathPtr path = body->getJointPath(base, end);
    ASSERT_EQ(path->numJoints(), 6);
    // The path lists its joints from BASE outwards and shares the body's own links: its entries 0
    // to 5 are the joints with ids 2 to 7.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(path->joint(i), body->joint(2 + i));
    hrp::VisionSensor* camera = body->sensor<hrp::VisionSensor>(0);
    ASSERT_NE(camera, nullptr);
    EXPECT_EQ(camera->link, end);
}

} // namespace
