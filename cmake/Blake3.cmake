# BLAKE3 from the reference C sources that Debian's librust-blake3-dev installs.
# The sources are compiled from their installed location, never copied here.
file(GLOB _blake3_dirs LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
set(BLAKE3_SOURCE_DIR "")
if(_blake3_dirs)
  # The newest version when several are installed.
  list(SORT _blake3_dirs COMPARE NATURAL ORDER DESCENDING)
  list(GET _blake3_dirs 0 BLAKE3_SOURCE_DIR)
endif()
if(NOT BLAKE3_SOURCE_DIR OR NOT EXISTS ${BLAKE3_SOURCE_DIR}/blake3.h)
  message(FATAL_ERROR "BLAKE3 sources not found under /usr/share/cargo/registry/blake3-*/c: "
                      "install librust-blake3-dev (tools/install-deps.sh)")
endif()

enable_language(ASM)
add_library(vx_blake3 STATIC
  ${BLAKE3_SOURCE_DIR}/blake3.c
  ${BLAKE3_SOURCE_DIR}/blake3_dispatch.c
  ${BLAKE3_SOURCE_DIR}/blake3_portable.c
  ${BLAKE3_SOURCE_DIR}/blake3_sse2_x86-64_unix.S
  ${BLAKE3_SOURCE_DIR}/blake3_sse41_x86-64_unix.S
  ${BLAKE3_SOURCE_DIR}/blake3_avx2_x86-64_unix.S
  ${BLAKE3_SOURCE_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(vx_blake3 SYSTEM PUBLIC ${BLAKE3_SOURCE_DIR})
# The reference sources are compiled as they are, one by one.
set_target_properties(vx_blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON UNITY_BUILD OFF)
