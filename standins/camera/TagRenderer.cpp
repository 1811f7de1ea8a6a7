/*
 * Draws square tags by casting rays from the image back onto each tag's plane. The constructor
 * prepares what depends on the settings alone: image buffers, blur kernel and noise table.
 * render() then works on one float image in a fixed order: background, tags from far to near,
 * exposure, blur, and last the conversion to integers with noise. The image, its scratch copy, the
 * cell cache and the random generator are shared state, so one renderer cannot run two calls at
 * once.
 */
#include "TagRenderer.h"

#include <apriltag/apriltag.h>
#include <apriltag/tag36h11.h>

#include <algorithm>
#include <cmath>

namespace standins
{
TagRenderer::TagRenderer(const CameraModel& camera, double tag_size_m, const ImageEffects& effects)
    : m_camera(camera),
      m_tag_size_m(tag_size_m),
      m_effects(effects),
      m_intensity(static_cast<std::size_t>(camera.width) * camera.height),
      m_scratch(m_intensity.size()),
      m_random(effects.seed)
{
  // The family is created only to read its number of codes and its width in cells, then freed.
  apriltag_family_t* family = tag36h11_create();
  m_family_codes = static_cast<int>(family->ncodes);
  m_total_cells = family->total_width;
  tag36h11_destroy(family);
  m_cells.resize(static_cast<std::size_t>(m_family_codes));

  if (effects.blur_sd_px > 0.0)
  {
    // Three standard deviations to each side: a blur of 0.5 pixel gives radius 2 and five weights.
    // The count is always odd, and blur() recovers the radius from it.
    const int radius = static_cast<int>(std::ceil(3.0 * effects.blur_sd_px));
    float sum = 0.0f;
    for (int i = -radius; i <= radius; ++i)
    {
      m_kernel.push_back(static_cast<float>(std::exp(-0.5 * i * i / (effects.blur_sd_px * effects.blur_sd_px))));
      sum += m_kernel.back();
    }
    // Weights that sum to 1 keep a uniform area at its brightness.
    for (float& k : m_kernel)
      k /= sum;
  }
  if (effects.noise_sd > 0.0)
  {
    std::mt19937 random(effects.seed);
    std::normal_distribution<float> gauss(0.0f, static_cast<float>(effects.noise_sd));
    // 65536 entries, matching the 16-bit mask with which pack() picks from the table.
    m_noise.resize(1 << 16);
    for (float& n : m_noise)
      n = gauss(random);
  }
}

// An empty entry means the id has not been drawn yet. The id must be below m_family_codes, which
// render() ensures before calling.
const std::vector<bool>& TagRenderer::cells(int id)
{
  std::vector<bool>& cells = m_cells[static_cast<std::size_t>(id)];
  if (cells.empty())
  {
    apriltag_family_t* family = tag36h11_create();
    image_u8_t* image = apriltag_to_image(family, id);
    for (int row = 0; row < image->height; ++row)
      for (int col = 0; col < image->width; ++col)
        cells.push_back(image->buf[row * image->stride + col] > 127);
    image_u8_destroy(image);
    tag36h11_destroy(family);
  }
  return cells;
}

void TagRenderer::render(const std::vector<TagInCamera>& tags, std::int32_t* pixels)
{
  std::fill(m_intensity.begin(), m_intensity.end(), kBackground);
  // Painted from the farthest tag to the nearest.
  const TagInCamera* order[16];
  std::size_t count = 0;
  // At most 16 tags are drawn; further ones in the vector are left out.
  for (const TagInCamera& tag : tags)
    if (tag.id >= 0 && tag.id < m_family_codes && count < 16)
      order[count++] = &tag;
  // The camera looks along -Z, so the farther tag has the smaller z: -0.5 is painted before -0.1,
  // and the nearer tag covers it.
  std::sort(order, order + count, [](const TagInCamera* a, const TagInCamera* b) { return a->p_m.z() < b->p_m.z(); });
  for (std::size_t i = 0; i < count; ++i)
    drawTag(*order[i], cells(order[i]->id));
  if (m_effects.exposure != 1.0)
    for (float& value : m_intensity)
      value *= static_cast<float>(m_effects.exposure);
  if (!m_kernel.empty())
    blur();
  pack(pixels);
}

void TagRenderer::drawTag(const TagInCamera& tag, const std::vector<bool>& cells)
{
  const CameraModel& c = m_camera;
  // The tag size spans the cells without the two border cells: 0.04 m / 8 = 0.005 m per cell, so
  // half the printed square is 0.025 m.
  const double cell = m_tag_size_m / (m_total_cells - 2);
  const double half = cell * m_total_cells / 2.0;
  // The printed square's corners: all in front of the near clip plane, or
  // the tag is not drawn.
  double u_min = c.width, u_max = 0.0, v_min = c.height, v_max = 0.0;
  for (int corner = 0; corner < 4; ++corner)
  {
    // Bit 0 of the corner number chooses the side in x, bit 1 the side in y.
    const hrp::Vector3 local((corner & 1) ? half : -half, (corner & 2) ? half : -half, 0.0);
    const hrp::Vector3 p = tag.p_m + tag.R * local;
    // One corner outside the clip range drops the whole tag, also beyond the far distance. With
    // all corners in front, the box around their projections contains the whole projected square.
    if (-p.z() < c.near_m || -p.z() > c.far_m)
      return;
    double u = 0.0, v = 0.0;
    c.project(p, u, v);
    u_min = std::min(u_min, u);
    u_max = std::max(u_max, u);
    v_min = std::min(v_min, v);
    v_max = std::max(v_max, v);
  }
  // The end is exclusive: 12.3 to 20.1 covers columns 12 to 20. For a tag outside the image the
  // range is empty and the loops do nothing.
  const int col_begin = std::max(0, static_cast<int>(std::floor(u_min)));
  const int col_end = std::min(c.width, static_cast<int>(std::ceil(u_max)));
  const int row_begin = std::max(0, static_cast<int>(std::floor(v_min)));
  const int row_end = std::min(c.height, static_cast<int>(std::ceil(v_max)));

  // A ray d through image point (u, v) meets the tag's plane at t d with
  // t = (n . o) / (n . d); the hit's tag coordinates are x = X . (t d - o),
  // y = Y . (t d - o), with X, Y, n the tag's axes and o its centre.
  const hrp::Vector3 X = tag.R.col(0), Y = tag.R.col(1), n = tag.R.col(2);
  // These products are the same for every ray of the tag, so they are taken out of the pixel
  // loops.
  const double n_o = n.dot(tag.p_m);
  const double X_o = X.dot(tag.p_m), Y_o = Y.dot(tag.p_m);
  const int total = m_total_cells;
  const float scale = 1.0f / (kSamples * kSamples);
  for (int row = row_begin; row < row_end; ++row)
    for (int col = col_begin; col < col_end; ++col)
    {
      float sum = 0.0f;
      int covered = 0;
      for (int sy = 0; sy < kSamples; ++sy)
        for (int sx = 0; sx < kSamples; ++sx)
        {
          // With three samples they lie at 1/6, 1/2 and 5/6 of the pixel.
          const double u = col + (sx + 0.5) / kSamples;
          const double v = row + (sy + 0.5) / kSamples;
          // The inverse of CameraModel::project() at depth 1; v grows downwards and y upwards,
          // hence the sign.
          const hrp::Vector3 d((u - c.cx) / c.fx, -(v - c.cy) / c.fy, -1.0);
          const double n_d = n.dot(d);
          if (n_d >= 0.0)
            continue;  // the tag's back, or edge-on
          // A negative t is a hit behind the camera. It cannot lie on the square, whose corners
          // are all in front, so the cell test drops it.
          const double t = n_o / n_d;
          const double x = t * X.dot(d) - X_o;
          const double y = t * Y.dot(d) - Y_o;
          // With 10 cells, x = 0.024 m gives 4.8 + 5, column 9. floor() matters left of the tag,
          // where a cast alone would turn -0.3 into column 0.
          const int cell_col = static_cast<int>(std::floor(x / cell + total / 2.0));
          const int cell_row = static_cast<int>(std::floor(total / 2.0 - y / cell));
          if (cell_col < 0 || cell_col >= total || cell_row < 0 || cell_row >= total)
            continue;
          sum += cells[static_cast<std::size_t>(cell_row * total + cell_col)] ? kWhite : kBlack;
          ++covered;
        }
      if (covered == 0)
        continue;
      float& pixel = m_intensity[static_cast<std::size_t>(row) * c.width + col];
      // Samples that missed keep what was painted before. Three white hits of nine over the
      // background give 3 * 235 / 9 + 110 * 6 / 9, about 151.7.
      pixel = sum * scale + pixel * (1.0f - covered * scale);
    }
}

// A Gaussian separates into a row pass and a column pass, which costs two short sums per pixel
// instead of one over the full square.
void TagRenderer::blur()
{
  const int w = m_camera.width, h = m_camera.height;
  const int radius = static_cast<int>(m_kernel.size() / 2);
  // Rows into the scratch image, then columns back; edges repeat the border pixel.
  for (int row = 0; row < h; ++row)
  {
    const float* in = &m_intensity[static_cast<std::size_t>(row) * w];
    float* out = &m_scratch[static_cast<std::size_t>(row) * w];
    for (int col = 0; col < w; ++col)
    {
      float sum = 0.0f;
      for (int k = -radius; k <= radius; ++k)
        sum += m_kernel[static_cast<std::size_t>(k + radius)] * in[std::clamp(col + k, 0, w - 1)];
      out[col] = sum;
    }
  }
  for (int row = 0; row < h; ++row)
    for (int col = 0; col < w; ++col)
    {
      float sum = 0.0f;
      for (int k = -radius; k <= radius; ++k)
        sum += m_kernel[static_cast<std::size_t>(k + radius)] *
               m_scratch[static_cast<std::size_t>(std::clamp(row + k, 0, h - 1)) * w + col];
      // Writing back is possible here because this pass reads only the scratch image.
      m_intensity[static_cast<std::size_t>(row) * w + col] = sum;
    }
}

void TagRenderer::pack(std::int32_t* pixels)
{
  const std::size_t n = m_intensity.size();
  const bool noisy = !m_noise.empty();
  for (std::size_t i = 0; i < n; ++i)
  {
    float value = m_intensity[i];
    // The generator runs on from frame to frame, so the noise changes between frames but repeats
    // for the same seed.
    if (noisy)
      value += m_noise[m_random() & 0xffff];
    // Clamped here, after the gain and noise that can push a value outside the range, so that grey
    // fits in one byte.
    const std::int32_t grey = static_cast<std::int32_t>(std::lround(std::clamp(value, 0.0f, 255.0f)));
    // Copies the grey level into all three colour bytes: 0x80 becomes 0x808080.
    pixels[i] = grey * 0x010101;
  }
}
}  // namespace standins
