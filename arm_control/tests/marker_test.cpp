// Marker: marker input and offset parsing, pose helpers, and, on the robot
// model loaded through the model loader, the update, servo step and limit
// checks.
#include "Marker.h"
#include "ArmSamples.h"

#include <ModelLoad.h>

#include <testing/ModelLoaderProcess.h>
#include <testing/Samples.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace
{
// Checks Marker in three stages: parsing and pose helpers on a bare object, the same object's
// answers when no model was set up, and the update, servo step and limit checks on a loaded robot
// body. Free helpers build input vectors and 20-value records and compare poses element by
// element. The model fixture gives its own body to Marker::setup and keeps a joint path and camera
// on it, so the tests read limits and link poses from the very model that Marker moves. Servo
// tests keep the order set_cur_marker, update, calc_delta_q, because update is what places the
// reference pose.
typedef Marker::Pose Pose;
typedef Marker::Vector Vector;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

::testing::Environment* const kLoader =
    ::testing::AddGlobalTestEnvironment(new ostra::test::ModelLoaderEnvironment);

Vector vec(const std::vector<double>& values)
{
  Vector v(values.size());
  std::copy(values.begin(), values.end(), v.begin());
  return v;
}

// One 20-value marker record with confidence conf and pose (R, p [mm]).
std::vector<double> record(double conf, const hrp::Matrix33& R, const hrp::Vector3& p_mm,
                           const std::vector<double>& fields = std::vector<double>(7, 0.0))
{
  // Callers in these tests pass millimetres while arm_test::markerRecord takes metres, hence the
  // division: (100, 0, 0) goes in as (0.1, 0, 0).
  return arm_test::markerRecord(conf, R, p_mm / 1000.0, fields);
}

// Copies entry by entry because Pose is a ublas matrix and hrp::Matrix33 an Eigen one, with no
// conversion between the two.
hrp::Matrix33 rotationOf(const Pose& M)
{
  hrp::Matrix33 R;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      R(r, c) = M(r, c);
  return R;
}

// The fourth column, in the unit of the pose itself, which is metres for the poses Marker returns.
hrp::Vector3 translationOf(const Pose& M)
{
  return hrp::Vector3(M(0, 3), M(1, 3), M(2, 3));
}

// Compares exactly, so it holds for a pose that was set to identity and not for one that was
// merely computed close to it. A NaN entry also gives false, since NaN differs from everything.
bool isIdentity(const Pose& M)
{
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      if (M(r, c) != (r == c ? 1.0 : 0.0))
        return false;
  return true;
}

// A tolerance of 0.0 demands equal values, which the tests use to show that a pose was kept or
// restored rather than recomputed with rounding.
void expectPosesEqual(const Pose& A, const Pose& B, double tolerance)
{
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      EXPECT_NEAR(A(r, c), B(r, c), tolerance) << "(" << r << ", " << c << ")";
}

// ---- marker input, offset and pose helpers: no model involved ----

TEST(MarkerInput, FortyValuesGiveTwoRecordsWithThePoseOfTheFirst)
{
  Marker marker;
  std::vector<double> v = record(0.5, hrp::rotFromRpy(0.1, 0.2, 0.3), hrp::Vector3(100, 0, 0));
  // Confidence and pose differ from the first record, so taking the pose from the wrong record
  // would show.
  const std::vector<double> second =
      record(0.75, hrp::Matrix33::Identity(), hrp::Vector3(1, 2, 3));
  v.insert(v.end(), second.begin(), second.end());
  EXPECT_TRUE(marker.set_cur_marker(vec(v)));
  ASSERT_EQ(marker.markers().size(), 2u);
  EXPECT_EQ(marker.marker_conf(0), 0.5);
  EXPECT_EQ(marker.marker_conf(1), 0.75);
  // An index past the last record yields 0.0 instead of an out-of-range read.
  EXPECT_EQ(marker.marker_conf(2), 0.0);
  const Pose& M = marker.cur_marker();
  EXPECT_DOUBLE_EQ(M(0, 3), 0.1);  // 100 mm along the camera's x axis
  EXPECT_EQ(M(1, 3), 0.0);
  EXPECT_EQ(M(2, 3), 0.0);
  // The rotation entries must come through bit for bit; only the translation column is scaled.
  const hrp::Matrix33 R = hrp::rotFromRpy(0.1, 0.2, 0.3);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      EXPECT_EQ(M(r, c), R(r, c));
  EXPECT_EQ(M(3, 3), 1.0);
}

TEST(MarkerInput, IntegerFieldsAreTruncatedTowardZero)
{
  Marker marker;
  // Far outside the range of int, where a plain cast is undefined behaviour, so the conversion has
  // to limit the value itself.
  const double big = 1.0e20;
  ASSERT_TRUE(marker.set_cur_marker(vec(record(
      1.0, hrp::Matrix33::Identity(), hrp::Vector3::Zero(), {4.99, -1.5, 7.0, -0.2, kNaN, big, -big}))));
  // -1.5 becomes -1, where rounding down would give -2, and -0.2 becomes 0. NaN also becomes 0,
  // and plus and minus 1e20 stop at the largest and smallest int.
  const int expected[7] = {4, -1, 7, 0, 0, std::numeric_limits<int>::max(),
                           std::numeric_limits<int>::min()};
  for (int f = 0; f < 7; ++f)
    EXPECT_EQ(marker.markers()[0].field[f], expected[f]) << f;
}

class MarkerBadLength : public ::testing::TestWithParam<std::size_t>
{
};

TEST_P(MarkerBadLength, ReportsAndChangesNothing)
{
  Marker marker;
  ASSERT_TRUE(marker.set_cur_marker(vec(record(0.95, hrp::rotFromRpy(0.3, 0, 0), hrp::Vector3(5, 6, 7)))));
  // A copy, so that it cannot change along with the marker's own pose.
  const Pose before = marker.cur_marker();
  ::testing::internal::CaptureStdout();
  // With 21 or 59 values there are whole records before the incomplete one, yet nothing of the
  // input may be taken. The filler 0.25 differs from the stored confidence 0.95, so a partly
  // parsed list would be noticed.
  EXPECT_FALSE(marker.set_cur_marker(Vector(GetParam(), 0.25)));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[set_cur_marker] size error.\n");
  EXPECT_EQ(marker.markers().size(), 1u);
  EXPECT_EQ(marker.marker_conf(0), 0.95);
  expectPosesEqual(marker.cur_marker(), before, 0.0);
}

// 19 and 21 lie on either side of one record, 1 is the shortest wrong length and 59 is one short
// of three records. Length 0 is absent because empty input is valid.
INSTANTIATE_TEST_SUITE_P(Lengths, MarkerBadLength, ::testing::Values(19u, 21u, 1u, 59u));

TEST(MarkerInput, EmptyInputEmptiesTheListAndKeepsThePreviousPose)
{
  Marker marker;
  EXPECT_EQ(marker.marker_conf(0), 0.0);  // before any input
  ASSERT_TRUE(marker.set_cur_marker(vec(record(0.95, hrp::Matrix33::Identity(), hrp::Vector3(10, 0, 0)))));
  // Zero values are a whole number of records, so this succeeds with an empty list. The old pose
  // stays at 0.01 m, but the confidence reads 0.0, a value with which update does not move the
  // reference.
  EXPECT_TRUE(marker.set_cur_marker(ostra::test::sequence({})));
  EXPECT_TRUE(marker.markers().empty());
  EXPECT_EQ(marker.marker_conf(0), 0.0);
  EXPECT_DOUBLE_EQ(marker.cur_marker()(0, 3), 0.01);
}

TEST(MarkerInput, SequenceFormMatchesVectorForm)
{
  Marker marker;
  ASSERT_TRUE(marker.set_cur_marker(
      ostra::test::sequence(record(0.92, hrp::rotFromRpy(0, 0.4, 0), hrp::Vector3(1, -2, 3)))));
  EXPECT_EQ(marker.marker_conf(0), 0.92);
  EXPECT_DOUBLE_EQ(marker.cur_marker()(1, 3), -0.002);
}

TEST(MarkerOffset, TwelveValuesAreABlockInMillimetres)
{
  Marker marker;
  // The twelve values are read row by row, three rotation entries and then that row's translation:
  // the fourth value, -35 mm, lands in O(0, 3) as -0.035 m. Marker adds the bottom row itself.
  EXPECT_TRUE(marker.set_offset(vec({0, -1, 0, -35, -1, 0, 0, 5, 0, 0, -1, 103.5})));
  const Pose& O = marker.offset();
  const double rows[3][3] = {{0, -1, 0}, {-1, 0, 0}, {0, 0, -1}};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      EXPECT_EQ(O(r, c), rows[r][c]);
  EXPECT_DOUBLE_EQ(O(0, 3), -0.035);
  EXPECT_DOUBLE_EQ(O(1, 3), 0.005);
  EXPECT_DOUBLE_EQ(O(2, 3), 0.1035);
  EXPECT_EQ(O(3, 3), 1.0);
}

TEST(MarkerOffset, SixValuesAreMetresAndRollPitchYaw)
{
  Marker marker;
  // The number of values alone selects the form. Here the position is stored unscaled, so 0.1
  // stays 0.1, whereas in the twelve-value form it would be divided by 1000.
  EXPECT_TRUE(marker.set_offset(vec({0.1, -0.2, 0.3, 0.4, -0.5, 0.6})));
  const hrp::Matrix33 R = hrp::rotFromRpy(0.4, -0.5, 0.6);
  const Pose& O = marker.offset();
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      EXPECT_EQ(O(r, c), R(r, c));
  EXPECT_EQ(O(0, 3), 0.1);
  EXPECT_EQ(O(1, 3), -0.2);
  EXPECT_EQ(O(2, 3), 0.3);
}

class MarkerOffsetBadLength : public ::testing::TestWithParam<std::size_t>
{
};

TEST_P(MarkerOffsetBadLength, LosesAnEarlierOffset)
{
  Marker marker;
  // Any offset other than identity will do; it makes the reset below visible.
  ASSERT_TRUE(marker.set_offset(vec({0.1, -0.2, 0.3, 0.4, -0.5, 0.6})));
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Unlike set_cur_marker, a wrong length here prints nothing and puts the offset back to
  // identity, so the return value is the only sign a caller gets.
  EXPECT_FALSE(marker.set_offset(Vector(GetParam(), 1.0)));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(isIdentity(marker.offset()));
}

// The neighbours of the two valid lengths 6 and 12, and 0, which is an error for an offset
// although it is accepted for markers.
INSTANTIATE_TEST_SUITE_P(Lengths, MarkerOffsetBadLength, ::testing::Values(0u, 5u, 7u, 11u, 13u));

TEST(MarkerPose, TransformAndInverseCompose)
{
  Marker marker;
  const Pose M = marker.transform_matrix(hrp::Vector3(0.1, -0.2, 0.3), hrp::rotFromRpy(0.3, -0.2, 1.1));
  const Pose I = marker.inverse_transform_matrix(M);
  const Pose P = boost::numeric::ublas::prod(M, I);
  Pose identity(4, 4);
  identity = boost::numeric::ublas::identity_matrix<double>(4);
  // Products of rounded sines and cosines miss 0 and 1 by a few units in the last place, so this
  // comparison needs a small tolerance, while the constant bottom row below is compared exactly.
  expectPosesEqual(P, identity, 1e-15);
  EXPECT_EQ(M(3, 0), 0.0);
  EXPECT_EQ(M(3, 3), 1.0);
  EXPECT_EQ(M(2, 3), 0.3);
}

// A rotation about x whose roll, as rpyFromRot reports it, is exactly `roll`.
bool rollRotation(double roll, hrp::Matrix33& out)
{
  // The round trip from angle to matrix and back may shift the last bits, so the search starts at
  // the wanted roll and corrects the input angle.
  double a = roll;
  for (int k = 0; k < 64; ++k)
  {
    out = hrp::rotFromRpy(a, 0, 0);
    const double got = hrp::rpyFromRot(out)(0);
    if (got == roll)
      return true;
    // Moves to the neighbouring double, downwards if the reported roll was too large and upwards
    // if it was too small.
    a = std::nextafter(a, got > roll ? -10.0 : 10.0);
  }
  // No match within 64 tries; `out` then holds the last attempt, which is why callers assert on
  // the result.
  return false;
}

TEST(MarkerPose, XyzRpyWrapsOnceAtTheShortPiBound)
{
  Marker marker;
  // A rotation by pi about x: rpyFromRot reports roll pi.
  hrp::Matrix33 flip = hrp::Matrix33::Identity();
  // Built from exact entries instead of sines and cosines, so no rounding decides on which side of
  // pi the roll falls.
  flip(1, 1) = -1;
  flip(2, 2) = -1;
  // Guards the premise: a roll reported as -pi would be at the other end of the range and would
  // not test the upper wrap.
  ASSERT_EQ(hrp::rpyFromRot(flip)(0), M_PI);
  Vector v = marker.xyzRPY(marker.transform_matrix(hrp::Vector3(1, 2, 3), flip));
  ASSERT_EQ(v.size(), 6u);
  EXPECT_EQ(v(0), 1.0);
  EXPECT_EQ(v(2), 3.0);
  // The bound is 3.141592, slightly below pi, and one turn is twice that, 6.283184. M_PI exceeds
  // the bound, so one turn is subtracted, giving about -3.1415913.
  EXPECT_EQ(v(3), M_PI - 6.283184);
  EXPECT_DOUBLE_EQ(v(3), -3.141591346410207);

  hrp::Matrix33 at_bound;
  ASSERT_TRUE(rollRotation(3.141592, at_bound));
  v = marker.xyzRPY(marker.transform_matrix(hrp::Vector3::Zero(), at_bound));
  // Exactly on the bound nothing is subtracted or added, so the comparison is strict on both
  // sides.
  EXPECT_EQ(v(3), 3.141592);
  ASSERT_TRUE(rollRotation(-3.141592, at_bound));
  v = marker.xyzRPY(marker.transform_matrix(hrp::Vector3::Zero(), at_bound));
  EXPECT_EQ(v(3), -3.141592);
}

struct ToleranceCase
{
  // Shift of the first pose along x in metres; the rotations are equal, so it is the whole error.
  double dx;
  bool within;
};

class PoseTolerance : public ::testing::TestWithParam<ToleranceCase>
{
};

TEST_P(PoseTolerance, SquaredErrorBelowOneMillionth)
{
  Marker marker;
  const hrp::Matrix33 R = hrp::rotFromRpy(0.2, 0.1, -0.4);
  const Pose A = marker.transform_matrix(hrp::Vector3(0.3 + GetParam().dx, 0.1, 0.2), R);
  const Pose B = marker.transform_matrix(hrp::Vector3(0.3, 0.1, 0.2), R);
  // The difference is first pose minus second, with the position in elements 0 to 2 and the
  // rotation in 3 to 5.
  const Vector e = marker.calc_delta_p(A, B);
  EXPECT_NEAR(e(0), GetParam().dx, 1e-15);
  EXPECT_EQ(marker.check_pose_err(A, B), GetParam().within);
}

// 0.0009 squares to 8.1e-7 and is within the bound of 1e-6. 0.001 lands on the bound, apart from
// rounding, and counts as outside; -0.0011 gives 1.21e-6.
INSTANTIATE_TEST_SUITE_P(Translations, PoseTolerance,
                         ::testing::Values(ToleranceCase{0.0009, true}, ToleranceCase{0.001, false},
                                           ToleranceCase{0.0, true}, ToleranceCase{-0.0011, false}));

TEST(MarkerPose, RotationErrorIsInTheModelFrame)
{
  Marker marker;
  // The quarter turn about z makes the frames distinguishable: the same rotation seen from the
  // second pose's own frame would be -0.3 about y, not 0.3 about x.
  const hrp::Matrix33 R_B = hrp::rotFromRpy(0, 0, M_PI / 2);
  const hrp::Matrix33 R_A = hrp::rodrigues(hrp::Vector3(1, 0, 0), 0.3) * R_B;  // 0.3 rad about model x
  const Vector e = marker.calc_delta_p(marker.transform_matrix(hrp::Vector3::Zero(), R_A),
                                       marker.transform_matrix(hrp::Vector3::Zero(), R_B));
  EXPECT_NEAR(e(3), 0.3, 1e-12);
  EXPECT_NEAR(e(4), 0.0, 1e-12);
  EXPECT_NEAR(e(5), 0.0, 1e-12);
}

TEST(MarkerWithoutModel, EveryOperationIsSafe)
{
  Marker marker;
  EXPECT_FALSE(marker.ready());
  const RTC::TimedDoubleSeq q = ostra::test::sequence(std::vector<double>(6, 0.1));
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(marker.update(q));
  EXPECT_FALSE(marker.check_joint_limit(q));
  EXPECT_TRUE(marker.get_angle().empty());
  EXPECT_TRUE(marker.calc_delta_q().empty());
  // Without a model there are no velocity limits to apply, so the huge values pass unchanged, but
  // NaN is still replaced by 0.0.
  Vector dq = vec({1e9, -1e9, kNaN});
  marker.check_joint_velocity_limit(dq);
  // Starts with three values so that the test sees get_end_pose empty the sequence rather than
  // leave old data in it.
  RTC::TimedDoubleSeq pose = ostra::test::sequence({1, 2, 3});
  marker.get_end_pose(pose);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(pose.data.length(), 0u);
  EXPECT_EQ(dq(0), 1e9);
  EXPECT_EQ(dq(2), 0.0);
  marker.clear();
  EXPECT_TRUE(isIdentity(marker.ref_end()));
}

// ---- on the robot model ----

class MarkerOnModel : public ::testing::Test
{
protected:
  void SetUp() override
  {
    ::testing::internal::CaptureStderr();
    ModelLoad(body, arm_test::modelPath());
    ::testing::internal::GetCapturedStderr();
    // Marker works on this same body, so the path and camera fetched below follow every pose it
    // gives the model.
    ASSERT_TRUE(marker.setup(body, "BASE", "J6", 0));
    ASSERT_EQ(marker.joint_count(), 6u);
    path = body->getJointPath(body->link("BASE"), body->link("J6"));
    camera = body->sensor(hrp::Sensor::VISION, 0);
  }

  // Joint limits of path joint i.
  const hrp::Link& joint(int i) const { return *path->joint(i); }

  RTC::TimedDoubleSeq angles(const std::vector<double>& q) const { return ostra::test::sequence(q); }

  // A marker record that places the reference end pose at T_end_refend = D
  // in the current end-link frame (with the identity offset).
  std::vector<double> markerFor(const Pose& D, double conf)
  {
    // The camera's pose relative to the end link. Marker chains it with the camera-to-marker pose,
    // so the record must hold its inverse times D for the product to come out as D.
    const Pose cam = marker.transform_matrix(camera->localPos, camera->localR);
    const Pose cam_marker = boost::numeric::ublas::prod(marker.inverse_transform_matrix(cam), D);
    // Back to millimetres, which record() expects.
    return record(conf, rotationOf(cam_marker), 1000.0 * translationOf(cam_marker));
  }

  // A zero step, with the model left at kBent.
  void expectZeroStepAtBent(const Vector& dq)
  {
    // A failed assertion here leaves only this helper, not the calling test.
    ASSERT_EQ(dq.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i)
      EXPECT_EQ(dq(i), 0.0) << i;
    // Compared exactly: the angles must be put back as measured, not reached again by stepping
    // backwards.
    const Vector q = marker.get_angle();
    for (std::size_t i = 0; i < 6; ++i)
      EXPECT_EQ(q(i), kBent[i]) << i;
  }

  // The end link's pose in the model frame as the model holds it now.
  Pose endPose() { return marker.transform_matrix(path->endLink()->p, path->endLink()->attitude()); }

  hrp::BodyPtr body;
  Marker marker;
  hrp::JointPathPtr path;
  // Points into `body`, which owns the sensor.
  hrp::Sensor* camera = nullptr;
  // All six angles are nonzero, so they cannot be confused with the zeros left by setup. Tests
  // that spoil one or two of them rely on the others being within their limits.
  const std::vector<double> kBent = {0.1, 0.3, 0.6, 0.2, -0.5, 0.1};
};

TEST_F(MarkerOnModel, SetupZeroesTheAngles)
{
  const Vector q = marker.get_angle();
  ASSERT_EQ(q.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i)
    EXPECT_EQ(q(i), 0.0);
}

struct SetupErrorCase
{
  const char* model;  // "" for the robot model
  const char* base;
  const char* end;
  int camera;
  const char* message;
};

class MarkerSetupError : public ::testing::TestWithParam<SetupErrorCase>
{
};

TEST_P(MarkerSetupError, ReportsTheMissingPart)
{
  const SetupErrorCase c = GetParam();
  Marker marker;
  const std::string model = *c.model ? std::string(c.model) : arm_test::modelPath();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(marker.setup(model, c.base, c.end, c.camera));
  const std::string errors = ::testing::internal::GetCapturedStderr();
  // Searches for the message instead of comparing the whole output, because a failed load may
  // print text of its own.
  EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
  EXPECT_FALSE(marker.ready());
  EXPECT_TRUE(marker.get_angle().empty());
}

// The last case has correct names but no loadable file: the failure shows up at the first lookup,
// so the message names the base link.
INSTANTIATE_TEST_SUITE_P(
    Parts, MarkerSetupError,
    ::testing::Values(SetupErrorCase{"", "NOPE", "J6", 0, "name error: base= NOPE\n"},
                      SetupErrorCase{"", "BASE", "J9", 0, "name error: end= J9\n"},
                      SetupErrorCase{"", "BASE", "J6", 3, "cameraID error: ID= 3\n"},
                      SetupErrorCase{"/no/such/file.wrl", "BASE", "J6", 0,
                                     "name error: base= BASE\n"}));

TEST_F(MarkerOnModel, EndPoseRecordCarriesTheEndLinkInMillimetres)
{
  ASSERT_TRUE(marker.update(angles(kBent)));
  RTC::TimedDoubleSeq out;
  marker.get_end_pose(out);
  ASSERT_EQ(out.data.length(), 20u);
  const double header[8] = {0, 0, 0, 1, 1, 0, 0, 0};
  for (CORBA::ULong k = 0; k < 8; ++k)
    EXPECT_EQ(out.data[k], header[k]);
  const hrp::Link* end = path->endLink();
  const hrp::Matrix33 R = end->attitude();
  for (int r = 0; r < 3; ++r)
  {
    // After the eight header values come three rows of four. Row r starts at 8 + 4r and its
    // translation is at 11 + 4r, so row 2 fills 16 to 19.
    for (int c = 0; c < 3; ++c)
      EXPECT_EQ(out.data[8 + 4 * r + c], R(r, c));
    EXPECT_EQ(out.data[11 + 4 * r], 1000.0 * end->p(r));
  }
  expectPosesEqual(marker.cur_end(), endPose(), 0.0);
}

TEST_F(MarkerOnModel, UpdateOfTheWrongLengthKeepsTheAngles)
{
  ASSERT_TRUE(marker.update(angles(kBent)));
  const Pose before = marker.cur_end();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(marker.update(angles({0.5, 0.5, 0.5, 0.5, 0.5})));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "size error.\nsize is 5\n");
  const Vector q = marker.get_angle();
  for (std::size_t i = 0; i < 6; ++i)
    EXPECT_EQ(q(i), kBent[i]);
  expectPosesEqual(marker.cur_end(), before, 0.0);
}

struct ConfidenceCase
{
  double conf;
  bool follows;
};

class MarkerConfidence : public MarkerOnModel, public ::testing::WithParamInterface<ConfidenceCase>
{
};

TEST_P(MarkerConfidence, ReferenceFollowsOnlyAboveThreshold)
{
  // 10 mm along the end link's x axis, enough to tell a followed reference from the current end
  // pose.
  const Pose D = marker.transform_matrix(hrp::Vector3(0.01, 0, 0), hrp::Matrix33::Identity());
  ASSERT_TRUE(marker.set_cur_marker(vec(markerFor(D, GetParam().conf))));
  ASSERT_TRUE(marker.update(angles(kBent)));
  if (GetParam().follows)
  {
    const Pose expected = boost::numeric::ublas::prod(marker.cur_end(), D);
    expectPosesEqual(marker.ref_end(), expected, 1e-12);
  }
  else
  {
    // The reference was never set on this fresh object, so it still has its initial identity
    // value.
    EXPECT_TRUE(isIdentity(marker.ref_end()));
  }
}

// The threshold is strict: 0.9 itself does not count. NaN fails as well, because a comparison with
// it is false.
INSTANTIATE_TEST_SUITE_P(Confidences, MarkerConfidence,
                         ::testing::Values(ConfidenceCase{0.9, false},
                                           ConfidenceCase{0.9000001, true},
                                           ConfidenceCase{0.0, false}, ConfidenceCase{1.0, true},
                                           ConfidenceCase{kNaN, false}));

TEST_F(MarkerOnModel, ReferenceUsesThePlainTranslationDifference)
{
  // Offset with a rotation and a translation; marker pose M in the end frame.
  const hrp::Matrix33 R_o = hrp::rotFromRpy(0.1, 0.2, -0.3);
  const hrp::Vector3 p_o(0.01, -0.02, 0.1);
  ASSERT_TRUE(marker.set_offset(vec({p_o(0), p_o(1), p_o(2), 0.1, 0.2, -0.3})));
  const hrp::Matrix33 R_m = hrp::rotFromRpy(0.15, 0.1, -0.2);
  const hrp::Vector3 p_m(0.02, -0.01, 0.12);
  ASSERT_TRUE(marker.set_cur_marker(vec(markerFor(marker.transform_matrix(p_m, R_m), 0.95))));
  ASSERT_TRUE(marker.update(angles(kBent)));
  // In the end frame the reference position is p_m - p_o, here (0.01, 0.01, 0.02). Multiplying by
  // the inverse of the offset would instead give p_m - R_m * R_o^T * p_o; the two rotations differ
  // so that the formulas give different results.
  const Pose end_ref = marker.transform_matrix(p_m - p_o, R_m * R_o.transpose());
  expectPosesEqual(marker.ref_end(), boost::numeric::ublas::prod(marker.cur_end(), end_ref), 1e-12);
}

TEST_F(MarkerOnModel, ServoStepAtTheReferenceIsZeroAndLeavesTheModel)
{
  // Passing through the camera frame leaves rounding errors in the reference, and an error that
  // small must still produce a step of exactly zero.
  ASSERT_TRUE(marker.set_cur_marker(vec(markerFor(boost::numeric::ublas::identity_matrix<double>(4), 1.0))));
  ASSERT_TRUE(marker.update(angles(kBent)));
  const Vector dq = marker.calc_delta_q();
  expectZeroStepAtBent(dq);
}

TEST_F(MarkerOnModel, ServoStepReachesAReachableReferenceAndRestoresTheModel)
{
  // 10 mm and 5 degrees away from the current end pose.
  const Pose D = marker.transform_matrix(hrp::Vector3(0.006, -0.008, 0.0),
                                         hrp::rodrigues(hrp::Vector3(0, 0.6, 0.8), 5.0 * M_PI / 180));
  ASSERT_TRUE(marker.set_cur_marker(vec(markerFor(D, 0.95))));
  ASSERT_TRUE(marker.update(angles(kBent)));
  const Pose end_before = endPose();
  // Copied before the second update, which derives the reference anew from the end pose of that
  // moment and the same marker, so it would move on with the arm.
  const Pose ref = marker.ref_end();
  const Vector dq = marker.calc_delta_q();
  ASSERT_EQ(dq.size(), 6u);
  double moved = 0;
  for (std::size_t i = 0; i < 6; ++i)
    moved += std::fabs(dq(i));
  // A failed solution also returns zeros and would pass the checks for a restored model, so this
  // makes sure a real step was found.
  EXPECT_GT(moved, 0.01);

  // The model holds the measured angles and their poses again.
  const Vector q = marker.get_angle();
  for (std::size_t i = 0; i < 6; ++i)
    EXPECT_EQ(q(i), kBent[i]);
  // Link poses must match too, not just joint angles: the forward kinematics have to be run again
  // after the angles are restored.
  expectPosesEqual(endPose(), end_before, 0.0);
  expectPosesEqual(marker.ref_end(), ref, 0.0);

  // Applying the step puts the end link within tolerance of the reference.
  std::vector<double> moved_q(6);
  for (std::size_t i = 0; i < 6; ++i)
    moved_q[i] = kBent[i] + dq(i);
  ASSERT_TRUE(marker.update(angles(moved_q)));
  // The joint step is added whole to the measured angles and judged by the same bound on the
  // squared error that PoseTolerance checks.
  EXPECT_TRUE(marker.check_pose_err(ref, endPose()));
}

TEST_F(MarkerOnModel, UnreachableReferenceGivesZerosAfterTheStepLimit)
{
  // Five metres away, a distance the arm cannot cover, so the iteration runs out of steps and its
  // partial result must be dropped.
  const Pose D = marker.transform_matrix(hrp::Vector3(5.0, 0, 0), hrp::Matrix33::Identity());
  ASSERT_TRUE(marker.set_cur_marker(vec(markerFor(D, 0.95))));
  ASSERT_TRUE(marker.update(angles(kBent)));
  ::testing::internal::CaptureStdout();
  const Vector dq = marker.calc_delta_q();
  ::testing::internal::GetCapturedStdout();
  expectZeroStepAtBent(dq);
}

TEST_F(MarkerOnModel, NonFiniteReferenceGivesZerosWithoutTouchingTheModel)
{
  std::vector<double> r = markerFor(boost::numeric::ublas::identity_matrix<double>(4), 0.95);
  // Index 11 is the translation of the first row, after eight leading values and three rotation
  // entries. Parsing and update accept the NaN, so calc_delta_q has to catch it.
  r[11] = kNaN;
  ASSERT_TRUE(marker.set_cur_marker(vec(r)));
  ASSERT_TRUE(marker.update(angles(kBent)));
  expectZeroStepAtBent(marker.calc_delta_q());
}

TEST_F(MarkerOnModel, JointLimitsAreInclusive)
{
  std::vector<double> q(6);
  // Even joints sit on their lower limit and odd ones on their upper, so both ends are covered in
  // a single call.
  for (int i = 0; i < 6; ++i)
    q[i] = i % 2 ? joint(i).ulimit : joint(i).llimit;
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(marker.check_joint_limit(vec(q)));
  EXPECT_TRUE(marker.check_joint_limit(angles(q)));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(MarkerOnModel, EachJointOutOfItsLimitsIsReported)
{
  std::vector<double> q(kBent);
  // The smallest excess counts, since the limits have no tolerance. Joint 4 is out on the other
  // side, and the check goes on after the first hit, with one line per joint in ascending order.
  q[1] = joint(1).ulimit + 1e-9;
  q[4] = joint(4).llimit - 0.5;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(marker.check_joint_limit(vec(q)));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[check_joint_limit] angle limit over. joint = 1\n"
            "[check_joint_limit] angle limit over. joint = 4\n");
}

TEST_F(MarkerOnModel, NonFiniteAnglesFailLikeOutOfLimits)
{
  std::vector<double> q(kBent);
  // NaN is neither below the lower nor above the upper limit, so a check for "outside" would miss
  // it; the test has to be that the angle is inside.
  q[0] = kNaN;
  q[5] = std::numeric_limits<double>::infinity();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(marker.check_joint_limit(angles(q)));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[check_joint_limit] angle limit over. joint = 0\n"
            "[check_joint_limit] angle limit over. joint = 5\n");
}

class JointLimitLength : public MarkerOnModel, public ::testing::WithParamInterface<std::size_t>
{
};

TEST_P(JointLimitLength, WrongLengthIsASizeError)
{
  ::testing::internal::CaptureStderr();
  // The length is checked first, so no joint is reported even for vectors long enough to hold all
  // six angles.
  EXPECT_FALSE(marker.check_joint_limit(Vector(GetParam(), 0.0)));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[check_joint_limit] size error.\n");
}

INSTANTIATE_TEST_SUITE_P(Lengths, JointLimitLength, ::testing::Values(0u, 5u, 7u, 1000u));

TEST_F(MarkerOnModel, VelocityBeyondTheMarginIsReportedAndClamped)
{
  const double lower = joint(2).lvlimit, upper = joint(3).uvlimit;
  Vector dq(6, 0.0);
  dq(2) = 2.0 * lower;
  // Within the joint's limit but beyond 90 % of it, which is the margin applied. With the 2.0
  // rad/s that the Norvane tests list for joint 3, 1.9 is cut to 1.8.
  dq(3) = 0.95 * upper;
  dq(4) = 0.9 * joint(4).uvlimit;  // exactly at the margin: untouched
  const double at_margin = dq(4);
  ::testing::internal::CaptureStdout();
  marker.check_joint_velocity_limit(dq);
  std::ostringstream expected;
  // The message gives the velocity before clamping, in the default stream format, which is why the
  // text is built with a stream here as well.
  expected << "velocity lower limit over: joint2\nvelocity is " << 2.0 * lower << "\n"
           << "velocity upper limit over: joint3\nvelocity is " << 0.95 * upper << "\n";
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), expected.str());
  EXPECT_EQ(dq(2), 0.9 * lower);
  EXPECT_EQ(dq(3), 0.9 * upper);
  EXPECT_EQ(dq(4), at_margin);
}

TEST_F(MarkerOnModel, VelocityCheckNeverLetsNaNThroughOrReadsPastTheVector)
{
  // Three values for a six-joint model: the loop must end with the vector. NaN becomes 0.0 without
  // a message, while infinity is reported and clamped like any other excess.
  Vector dq = vec({kNaN, 0.0, std::numeric_limits<double>::infinity()});
  ::testing::internal::CaptureStdout();
  marker.check_joint_velocity_limit(dq);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(dq.size(), 3u);
  EXPECT_EQ(dq(0), 0.0);
  EXPECT_EQ(dq(2), 0.9 * joint(2).uvlimit);
  EXPECT_EQ(printed, "velocity upper limit over: joint2\nvelocity is inf\n");
}

TEST_F(MarkerOnModel, ClearKeepsTheListAndTheModel)
{
  ASSERT_TRUE(marker.set_cur_marker(vec(markerFor(boost::numeric::ublas::identity_matrix<double>(4), 0.97))));
  ASSERT_TRUE(marker.set_offset(vec({0.1, 0, 0, 0, 0, 0})));
  ASSERT_TRUE(marker.update(angles(kBent)));
  marker.clear();
  EXPECT_TRUE(isIdentity(marker.cur_end()));
  EXPECT_TRUE(isIdentity(marker.ref_end()));
  EXPECT_TRUE(isIdentity(marker.cur_marker()));
  EXPECT_TRUE(isIdentity(marker.offset()));
  // Only the four poses return to identity. The marker list keeps its confidence, still above the
  // 0.9 threshold, and the model keeps its angles.
  EXPECT_EQ(marker.marker_conf(0), 0.97);
  EXPECT_EQ(marker.get_angle()(2), kBent[2]);
}
}  // namespace
