# Finds libdivsufsort (Debian ships it without a CMake package) and makes the imported
# target Divsufsort::divsufsort. Installed beside the package config, which uses it too.
find_path(DIVSUFSORT_INCLUDE_DIR divsufsort.h)
find_library(DIVSUFSORT_LIBRARY divsufsort)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Divsufsort REQUIRED_VARS DIVSUFSORT_LIBRARY DIVSUFSORT_INCLUDE_DIR)
if(Divsufsort_FOUND AND NOT TARGET Divsufsort::divsufsort)
  add_library(Divsufsort::divsufsort UNKNOWN IMPORTED)
  set_target_properties(Divsufsort::divsufsort PROPERTIES IMPORTED_LOCATION "${DIVSUFSORT_LIBRARY}"
                        INTERFACE_INCLUDE_DIRECTORIES "${DIVSUFSORT_INCLUDE_DIR}")
endif()
