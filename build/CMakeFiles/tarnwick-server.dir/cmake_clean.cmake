file(REMOVE_RECURSE
  "CMakeFiles/tarnwick-server.dir/src/server/main.cpp.o"
  "CMakeFiles/tarnwick-server.dir/src/server/main.cpp.o.d"
  "tarnwick-server"
  "tarnwick-server.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/tarnwick-server.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
