# Warnings for every target of the project (not for third-party code added later).
add_compile_options(-Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
# GCC can limit shadowing warnings to locals; clang's plain -Wshadow is the
# nearest it has (clang does not know -Wshadow=local).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wshadow=local)
else()
  add_compile_options(-Wshadow)
endif()
if(BVT_WERROR)
  add_compile_options(-Werror)
endif()
