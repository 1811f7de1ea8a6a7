// Decodes PNG and JPEG texture files into rows of 8-bit pixels.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct DecodedImage
{
    std::vector<unsigned char> pixels;   ///< top row first, components interleaved
    int numComponents = 0;               ///< 1 grey, 2 grey+alpha, 3 RGB, 4 RGBA
    int width = 0, height = 0;
};

/// Decodes the PNG or JPEG file at `path` (told apart by content), reading and
/// decoding at most `budget` bytes each. Throws std::runtime_error with one
/// line naming the path.
DecodedImage readImageFile(const std::string& path, std::size_t budget);
