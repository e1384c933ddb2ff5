if(VIVODO_ASAN AND VIVODO_TSAN)
  message(FATAL_ERROR "VIVODO_ASAN and VIVODO_TSAN cannot be combined")
endif()
if(VIVODO_ASAN)
  # GCC's uninitialised-use analysis misfires on instrumented std::variant code (a vector
  # alternative); the plain build keeps the warning.
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
                      $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
  add_link_options(-fsanitize=address,undefined)
endif()
if(VIVODO_TSAN)
  # Asio issues fences the thread sanitizer cannot model; GCC warns about each one.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer $<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>)
  add_link_options(-fsanitize=thread)
endif()
