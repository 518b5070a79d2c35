# Dependencies of the Windows build, found in TARNWICK_WINDOWS_PREFIX (the
# static cJSON, capstone, expat and libfuzzy that scripts/build-windows.sh builds
# from Debian's source packages) and in the host's Boost headers. Digests use the system's
# CNG (bcrypt).

find_path(CJSON_INCLUDE_DIR cjson/cJSON.h REQUIRED)
find_library(CJSON_LIBRARY NAMES libcjson.a cjson REQUIRED)
find_path(CAPSTONE_INCLUDE_DIR capstone/capstone.h REQUIRED)
find_library(CAPSTONE_LIBRARY NAMES libcapstone.a capstone REQUIRED)
find_path(EXPAT_INCLUDE_DIR expat.h REQUIRED)
find_library(EXPAT_LIBRARY NAMES libexpat.a expat REQUIRED)
find_path(FUZZY_INCLUDE_DIR fuzzy.h REQUIRED)
find_library(FUZZY_LIBRARY NAMES libfuzzy.a fuzzy REQUIRED)

# Boost.Beast and Asio are header-only: expose the host's boost/ folder
# through a folder of our own that holds only that link, so that no other
# host header can be picked up by the Windows compiler.
set(TARNWICK_HOST_BOOST_DIR /usr/include/boost CACHE PATH "The host's Boost headers (the boost/ folder)")
if(NOT EXISTS ${TARNWICK_HOST_BOOST_DIR}/asio.hpp OR NOT EXISTS ${TARNWICK_HOST_BOOST_DIR}/beast.hpp)
  message(FATAL_ERROR "No Boost.Asio/Beast headers in ${TARNWICK_HOST_BOOST_DIR} (install libboost-dev)")
endif()
set(TARNWICK_BOOST_ONLY_DIR ${CMAKE_BINARY_DIR}/boost-only)
file(MAKE_DIRECTORY ${TARNWICK_BOOST_ONLY_DIR})
file(CREATE_LINK ${TARNWICK_HOST_BOOST_DIR} ${TARNWICK_BOOST_ONLY_DIR}/boost SYMBOLIC)

add_library(tarnwick_deps INTERFACE)
target_include_directories(tarnwick_deps SYSTEM INTERFACE
  ${CJSON_INCLUDE_DIR} ${CJSON_INCLUDE_DIR}/cjson
  ${CAPSTONE_INCLUDE_DIR} ${CAPSTONE_INCLUDE_DIR}/capstone ${EXPAT_INCLUDE_DIR}
  ${FUZZY_INCLUDE_DIR}
  ${TARNWICK_BOOST_ONLY_DIR})
target_compile_definitions(tarnwick_deps INTERFACE
  _WIN32_WINNT=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX _FILE_OFFSET_BITS=64 XML_STATIC)
target_link_libraries(tarnwick_deps INTERFACE ${CJSON_LIBRARY} ${CAPSTONE_LIBRARY} ${EXPAT_LIBRARY} ${FUZZY_LIBRARY}
  ws2_32 mswsock bcrypt)
# One self-contained program: the C++ run-time, libgcc and the thread library
# are linked in, so the .exe needs only the system's own DLLs.
target_link_options(tarnwick_deps INTERFACE -static)
