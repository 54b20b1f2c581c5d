# Warnings for every target of the project (not for third-party code added later).
add_compile_options(-Wall -Wextra -Wpedantic -Wshadow=local -Wno-missing-field-initializers)
if(BVT_WERROR)
  add_compile_options(-Werror)
endif()
