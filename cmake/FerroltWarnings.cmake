# The one place where warning flags live.
set(FERROLT_WARNINGS
    -Wall -Wextra -Werror -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough)

function(ferrolt_warnings target)
  target_compile_options(${target} PRIVATE ${FERROLT_WARNINGS})
endfunction()
