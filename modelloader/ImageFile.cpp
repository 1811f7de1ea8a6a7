/*
 * Turns the bytes of a texture file into tightly packed 8-bit rows, choosing the decoder by the
 * leading signature and not by the file name. One byte budget covers the file and its pixels
 * together, since both are in memory while decoding. Each decoder learns the dimensions from the
 * header and checks them before it allocates pixels. Failures leave as one-line exceptions naming
 * the path; the JPEG decoder reports through return values instead, because libjpeg errors come
 * back by a jump.
 */
#include "ImageFile.h"

#include <hrpVrml/VrmlParser.h>

#include <csetjmp>
#include <cstdio>
#include <stdexcept>

#include <jpeglib.h>
#include <png.h>

namespace {

// Texture sizes go out as shorts.
const long kMaxSide = 32767;

[[noreturn]] void fail(const std::string& path, const std::string& why)
{
    throw std::runtime_error("texture " + path + " " + why);
}

void checkSize(const std::string& path, long width, long height, int components, std::size_t budget)
{
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) fail(path, "has an unsupported size.");
    // The product is formed in unsigned long long: 32767 x 32767 x 4 components is 4294705156,
    // more than a 32-bit int holds.
    if (static_cast<unsigned long long>(width) * height * components > budget) fail(path, "is too large to load.");
}

DecodedImage decodePng(const std::string& path, const std::string& data, std::size_t budget)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) fail(path, "is not a readable PNG image.");
    // Palettes are expanded; 16-bit samples come out as 8-bit.
    image.format &= PNG_FORMAT_FLAG_COLOR | PNG_FORMAT_FLAG_ALPHA;
    DecodedImage out;
    // Masking the format leaves one grey or three colour channels, plus one for alpha, so the
    // count is 1 to 4.
    out.numComponents = static_cast<int>(PNG_IMAGE_PIXEL_CHANNELS(image.format));
    // libpng's read state is a plain C resource, so it has to be released by hand when the size is
    // refused or the allocation throws.
    try {
        checkSize(path, image.width, image.height, out.numComponents, budget);
        out.pixels.resize(PNG_IMAGE_SIZE(image));
    } catch (...) {
        png_image_free(&image);
        throw;
    }
    // A row stride of 0 means rows without padding, which matches the buffer sized above.
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        fail(path, "is not a readable PNG image.");
    }
    out.width = static_cast<int>(image.width);
    out.height = static_cast<int>(image.height);
    return out;
}

// The manager has to stay the first member: libjpeg hands back a pointer to it, and jpegFailed
// casts that to the whole struct to reach the jump buffer.
struct JpegErrors
{
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

// libjpeg requires that error_exit does not return, so control goes back to the setjmp in
// decodeJpegInto.
void jpegFailed(j_common_ptr info)
{
    std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1);
}

// Drops warnings and trace messages, so damage that libjpeg can work around neither prints nor
// stops the decoding.
void jpegQuiet(j_common_ptr, int) {}

// Decodes into `out`; false on a decoding error. No C++ object with a
// destructor lives across the setjmp.
bool decodeJpegInto(const std::string& data, DecodedImage& out, std::size_t budget, bool& tooLarge)
{
    jpeg_decompress_struct info;
    JpegErrors errors;
    info.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = jpegFailed;
    errors.manager.emit_message = jpegQuiet;
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    jpeg_read_header(&info, TRUE);
    info.out_color_space = info.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    // Fills in the output dimensions ahead of jpeg_start_decompress, so an oversized image is
    // refused before the decoder sets up its working memory.
    jpeg_calc_output_dimensions(&info);
    const long width = info.output_width, height = info.output_height;
    const int components = info.output_components;
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide ||
        static_cast<unsigned long long>(width) * height * components > budget) {
        tooLarge = true;
        jpeg_destroy_decompress(&info);
        return false;
    }
    out.pixels.resize(static_cast<std::size_t>(width) * height * components);
    jpeg_start_decompress(&info);
    const std::size_t stride = static_cast<std::size_t>(width) * components;
    // jpeg_read_scanlines advances output_scanline, which both ends the loop and selects the next
    // row's place in the buffer.
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = out.pixels.data() + stride * info.output_scanline;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    out.numComponents = components;
    out.width = static_cast<int>(width);
    out.height = static_cast<int>(height);
    return true;
}

} // namespace

DecodedImage readImageFile(const std::string& path, std::size_t budget)
{
    std::string data;
    try {
        data = hrp::vrml::readRegularFile(path, budget);
    } catch (const hrp::vrml::FileNotFound&) {
        fail(path, "cannot be found.");
    } catch (const std::exception&) {
        fail(path, "cannot be read.");
    }
    static const char pngSignature[] = "\x89PNG\r\n\x1a\n";
    // A file shorter than the signature compares unequal and falls through. The bytes already read
    // are taken off the budget left for pixels.
    if (data.compare(0, 8, pngSignature, 8) == 0) return decodePng(path, data, budget - data.size());
    if (data.size() >= 3 && data.compare(0, 3, "\xff\xd8\xff", 3) == 0) {
        DecodedImage out;
        bool tooLarge = false;
        if (decodeJpegInto(data, out, budget - data.size(), tooLarge)) return out;
        fail(path, tooLarge ? "is too large to load." : "is not a readable JPEG image.");
    }
    fail(path, "is neither a PNG nor a JPEG image.");
}
