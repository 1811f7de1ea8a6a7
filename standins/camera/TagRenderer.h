// Renders what the model's camera sees of AprilTag markers (family 36h11)
// on a plain background: each tag a flat square of 10 x 10 cells, the 8 x 8
// black-bordered code of the library's own family inside a white border of
// one cell. Antialiased (each pixel the mean of kSamples x kSamples rays),
// then optional exposure gain, Gaussian blur and pixel noise, and written
// as the system's image buffer: one packed RGB value (0xRRGGBB) per pixel,
// rows from the top. Owns its scratch images; render() allocates nothing.
#pragma once

#include "CameraModel.h"

#include <hrpUtil/Eigen3d.h>

#include <cstdint>
#include <random>
#include <vector>

namespace standins
{
// Edge of the markers' black squares [m]: 50 mm printed with the border, so
// that a marker 83 mm ahead (the nearer reference pose) fits in the image.
constexpr double kTagSize_m = 0.04;

// A tag's pose in the camera frame. Tag frame: origin at the tag's centre,
// +Z out of its printed face, +X along the code's rows (left to right as
// printed), +Y along its columns upwards.
struct TagInCamera
{
  int id;
  hrp::Vector3 p_m;
  hrp::Matrix33 R;
};

struct ImageEffects
{
  double exposure = 1.0;      // gain on every intensity (1: as lit)
  double blur_sd_px = 0.0;    // Gaussian blur, standard deviation [pixel]
  double noise_sd = 0.0;      // pixel noise, standard deviation [grey levels of 255]
  unsigned seed = 1;
};

class TagRenderer
{
 public:
  static constexpr int kSamples = 3;
  // Intensities [0, 255] of the three surfaces.
  static constexpr float kWhite = 235.0f;
  static constexpr float kBlack = 25.0f;
  static constexpr float kBackground = 110.0f;

  // tag_size_m: edge of a tag's black square (8 of its 10 cells); the white
  // border makes the printed square 10/8 of it.
  TagRenderer(const CameraModel& camera, double tag_size_m, const ImageEffects& effects);

  const CameraModel& camera() const { return m_camera; }
  double tagSize_m() const { return m_tag_size_m; }

  // Renders the tags (ids 0 to 586 of the family; others are left out) into
  // pixels[0 .. width * height - 1]. Tags behind the camera or nearer than
  // its near clip distance are not drawn; a nearer tag hides a farther one.
  void render(const std::vector<TagInCamera>& tags, std::int32_t* pixels);

 private:
  // A tag's cells, row by row from the top as printed: true for white.
  const std::vector<bool>& cells(int id);
  void drawTag(const TagInCamera& tag, const std::vector<bool>& cells);
  void blur();
  void pack(std::int32_t* pixels);

  CameraModel m_camera;
  double m_tag_size_m;
  ImageEffects m_effects;
  std::vector<std::vector<bool>> m_cells;  // by id, filled on first use
  int m_family_codes = 0;
  int m_total_cells = 0;                   // 10 for 36h11
  std::vector<float> m_intensity;          // width x height
  std::vector<float> m_scratch;            // blur's horizontal pass
  std::vector<float> m_kernel;
  std::vector<float> m_noise;              // a table of N(0, noise_sd) values
  std::minstd_rand m_random;
};
}  // namespace standins
