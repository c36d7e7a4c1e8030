# What the page's build sets before any library of the tree is defined, since
# the page links the same libraries as the command line.

# emscripten's optimizer is a Node.js program that needs acorn, which Debian
# installs where the Node.js of many machines does not look.
find_path(KESTREL_NODE_MODULES acorn PATHS /usr/share/nodejs /usr/lib/nodejs /usr/lib/node_modules
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH DOC "The folder holding Debian's Node.js modules (acorn)")
if(NOT KESTREL_NODE_MODULES)
  message(FATAL_ERROR "acorn not found: install Debian's node-acorn (it comes with emscripten)")
endif()
set(node_env ${CMAKE_COMMAND} -E env NODE_PATH=${KESTREL_NODE_MODULES})
set(CMAKE_CXX_COMPILER_LAUNCHER ${node_env})
set(CMAKE_CXX_LINKER_LAUNCHER ${node_env})

# The line scan and the Doc compressor look at 16 bytes at a time with SSE2,
# which emscripten maps onto WebAssembly SIMD; the build of the plain paths
# alone leaves both out, so that its page runs them. A platform switch that
# is not defined reads as 0 to #if and quietly leaves its pocket out: the
# build refuses it.
add_compile_options(-Wall -Wextra -Wpedantic -Werror=undef)
if(NOT KESTREL_DISABLE_CPU_FEATURES)
  add_compile_options(-msimd128 -msse2)
endif()
