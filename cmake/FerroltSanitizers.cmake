# Sanitizers apply to every target of the build, third-party headers included,
# so they are set globally rather than per target.
if(FERROLT_SANITIZE AND FERROLT_TSAN)
  message(FATAL_ERROR "FERROLT_SANITIZE and FERROLT_TSAN cannot be combined")
endif()

# GCC's own manual warns that sanitizer instrumentation raises the rate of
# false -Wmaybe-uninitialized reports (GCC 12 flags std::optional and
# std::shared_ptr destructors in code that is clean without instrumentation);
# the warning stays an error in uninstrumented optimised builds.
if(FERROLT_SANITIZE OR FERROLT_TSAN)
  add_compile_options(-Wno-maybe-uninitialized)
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
