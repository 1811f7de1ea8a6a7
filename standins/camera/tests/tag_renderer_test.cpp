// The rendered tags: the library's own codes cell for cell with their white
// border, on the plain background; hidden tags; and the image effects.
#include "TagRenderer.h"

#include <apriltag/apriltag.h>
#include <apriltag/tag36h11.h>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{
using standins::CameraModel;
using standins::ImageEffects;
using standins::TagInCamera;
using standins::TagRenderer;

constexpr double kTagSize = 0.032;  // black square; cells of 4 mm

// The model's camera: 640 x 480, 0.8 rad vertical field of view.
CameraModel camera() { return CameraModel::pinhole(640, 480, 0.8, 0.05, 2.0); }

// A tag facing the camera 0.2 m ahead, rows along the image's.
TagInCamera frontal(int id, double x = 0.0, double z = -0.2)
{
  return TagInCamera{id, hrp::Vector3(x, 0.0, z), hrp::Matrix33::Identity()};
}

int grey(const std::vector<std::int32_t>& image, double u, double v)
{
  return image[static_cast<std::size_t>(std::floor(v)) * 640 + static_cast<std::size_t>(std::floor(u))] & 0xff;
}

// The image point of a tag-frame point of a frontal tag.
void imageOf(const CameraModel& c, const TagInCamera& tag, double x, double y, double& u, double& v)
{
  c.project(tag.p_m + tag.R * hrp::Vector3(x, y, 0.0), u, v);
}

TEST(TagRenderer, DrawsTheFamilysCodeCellForCellInsideAWhiteBorder)
{
  apriltag_family_t* family = tag36h11_create();
  for (int id : {0, 1, 2, 3, 586})
  {
    image_u8_t* code = apriltag_to_image(family, id);
    ASSERT_EQ(code->width, 10);
    TagRenderer renderer(camera(), kTagSize, ImageEffects{});
    std::vector<std::int32_t> image(640 * 480);
    const TagInCamera tag = frontal(id);
    renderer.render({tag}, image.data());
    const double cell = kTagSize / 8;
    int wrong = 0;
    for (int row = 0; row < 10; ++row)
      for (int col = 0; col < 10; ++col)
      {
        double u = 0, v = 0;
        imageOf(camera(), tag, (col - 5 + 0.5) * cell, (5 - row - 0.5) * cell, u, v);
        const bool white = code->buf[row * code->stride + col] > 127;
        const int expected = static_cast<int>(white ? TagRenderer::kWhite : TagRenderer::kBlack);
        wrong += std::abs(grey(image, u, v) - expected) > 1;
        if (row == 0 || row == 9 || col == 0 || col == 9)
        {
          EXPECT_TRUE(white) << "the outer ring is the white border";
        }
      }
    EXPECT_EQ(wrong, 0) << "cells of id " << id;
    // Outside the printed square: the background; every pixel packs R = G = B.
    double u = 0, v = 0;
    imageOf(camera(), tag, 0.0, 6.0 * cell, u, v);
    EXPECT_EQ(grey(image, u, v), static_cast<int>(TagRenderer::kBackground));
    EXPECT_EQ(image[0], static_cast<int>(TagRenderer::kBackground) * 0x010101);
    image_u8_destroy(code);
  }
  tag36h11_destroy(family);
}

TEST(TagRenderer, LeavesOutTagsBehindOrTooNearAndHidesTheFartherOne)
{
  TagRenderer renderer(camera(), kTagSize, ImageEffects{});
  std::vector<std::int32_t> image(640 * 480);
  const std::int32_t background = static_cast<std::int32_t>(TagRenderer::kBackground) * 0x010101;
  for (const TagInCamera& hidden : {frontal(0, 0.0, 0.2), frontal(0, 0.0, -0.03), frontal(-1), frontal(587)})
  {
    renderer.render({hidden}, image.data());
    for (std::int32_t pixel : image)
      ASSERT_EQ(pixel, background) << "tag id " << hidden.id << " at z " << hidden.p_m.z();
  }
  // A tag seen from behind is not drawn either.
  TagInCamera back = frontal(0);
  back.R = hrp::rotFromRpy(M_PI, 0.0, 0.0);
  renderer.render({back}, image.data());
  for (std::int32_t pixel : image)
    ASSERT_EQ(pixel, background);

  // Tag 1 in front of tag 0, both at the image centre: the centre shows tag 1.
  std::vector<std::int32_t> alone(640 * 480);
  renderer.render({frontal(1, 0.0, -0.15)}, alone.data());
  renderer.render({frontal(1, 0.0, -0.15), frontal(0, 0.0, -0.3)}, image.data());
  renderer.render({frontal(0, 0.0, -0.3), frontal(1, 0.0, -0.15)}, image.data());
  int differ = 0;
  for (int v = 200; v < 280; ++v)
    for (int u = 280; u < 360; ++u)
      differ += image[v * 640 + u] != alone[v * 640 + u];
  EXPECT_EQ(differ, 0);
}

TEST(TagRenderer, ExposureBlurAndNoiseAsAsked)
{
  std::vector<std::int32_t> clean(640 * 480), effect(640 * 480);
  TagRenderer(camera(), kTagSize, ImageEffects{}).render({frontal(0)}, clean.data());

  ImageEffects dim;
  dim.exposure = 0.5;
  TagRenderer(camera(), kTagSize, dim).render({frontal(0)}, effect.data());
  for (std::size_t i = 0; i < clean.size(); i += 97)
    ASSERT_NEAR(effect[i] & 0xff, 0.5 * (clean[i] & 0xff), 0.51);

  ImageEffects noisy;
  noisy.noise_sd = 5.0;
  TagRenderer(camera(), kTagSize, noisy).render({}, effect.data());
  double sum = 0, sum_sq = 0;
  for (std::int32_t pixel : effect)
  {
    const double e = (pixel & 0xff) - TagRenderer::kBackground;
    sum += e;
    sum_sq += e * e;
  }
  EXPECT_NEAR(sum / effect.size(), 0.0, 0.1);
  EXPECT_NEAR(std::sqrt(sum_sq / effect.size()), 5.0, 0.2);

  // Blur spreads the white border's outer edge: the rise from background to
  // white takes about 2.5 sigma each side instead of one pixel.
  ImageEffects blurred;
  blurred.blur_sd_px = 2.0;
  TagRenderer(camera(), kTagSize, blurred).render({frontal(0)}, effect.data());
  const auto rise = [](const std::vector<std::int32_t>& image) {
    int start = 0;
    while (start < 320 && (image[240 * 640 + start] & 0xff) <= TagRenderer::kBackground + 10)
      ++start;
    int end = start;
    while (end < 320 && (image[240 * 640 + end] & 0xff) < TagRenderer::kWhite - 10)
      ++end;
    return end - start;
  };
  EXPECT_LE(rise(clean), 1);
  EXPECT_GE(rise(effect), 4);
}
}  // namespace
