/* stb_impl.h - the stb PNG coder as gauge-host and its tests use it.
 *
 *   #include "stb_impl.h"      // link gauge_stb
 *   unsigned char* rgb = stbi_load_from_memory(bytes, size, &w, &h, &channels, 3);
 *   ...
 *   stbi_image_free(rgb);
 *
 * Include this instead of stb_image.h / stb_image_write.h: it gives the
 * declarations with stb's own warnings silenced, and stb_impl.cpp (target
 * gauge_stb) holds the one implementation, so no program carries two copies.
 * The decoder knows PNG only. Memory from stbi_load* belongs to the caller,
 * who gives it back with stbi_image_free.
 */
#ifndef GAUGE_FORMATS_STB_IMPL_H
#define GAUGE_FORMATS_STB_IMPL_H

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include "stb_image.h"
#include "stb_image_write.h"
#pragma GCC diagnostic pop

#endif
