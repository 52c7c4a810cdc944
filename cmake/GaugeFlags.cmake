# Compiler and linker settings every target of the project shares.
#
# Floating point must round identically on both targets: no contraction into
# fused multiply-adds anywhere, and SSE2 arithmetic (not x87) on 32-bit x86.

add_compile_options(-ffp-contract=off -Wall -Wextra)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(i.86|x86)$" OR (WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 4))
  add_compile_options(-msse2 -mfpmath=sse)
endif()

if(MINGW)
  # Programs and plug-ins carry the C++ runtime, libgcc and winpthread, so a
  # plug-in imports only system DLLs and a test runs under Wine on its own.
  add_link_options(-static -static-libgcc -static-libstdc++)
endif()

if(GAUGE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()
