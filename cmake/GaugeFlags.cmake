# Compiler and linker settings of the SDK's own build: the host, the tools,
# the tests. Plug-ins do not rely on these directory-level options; they get
# theirs from their targets (GaugePlugin.cmake), the same lists as here, so
# host and plug-ins round floating point alike.
include(GaugePlugin)

add_compile_options(${GAUGE_FP_COMPILE_OPTIONS} -Wall -Wextra)
add_link_options(${GAUGE_STATIC_RUNTIME_LINK_OPTIONS})

if(GAUGE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()
