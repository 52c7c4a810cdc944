/* stb_impl.cpp - the one copy of the stb PNG reader and writer (target
 * gauge_stb); see stb_impl.h. Only PNG is decoded: golden pictures are PNGs,
 * and fewer decoders means less code facing files an author hands in. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include "formats/stb_impl.h"
#pragma GCC diagnostic pop
