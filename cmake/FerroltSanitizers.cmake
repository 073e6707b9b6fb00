# Sanitizers apply to every target of the build, third-party headers included,
# so they are set globally rather than per target.
if(FERROLT_SANITIZE AND FERROLT_TSAN)
  message(FATAL_ERROR "FERROLT_SANITIZE and FERROLT_TSAN cannot be combined")
endif()

if(FERROLT_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(FERROLT_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
