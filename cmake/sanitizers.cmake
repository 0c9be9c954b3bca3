# The checking builds (presets asan and tsan): DUDIVIZO_SANITIZE names the
# sanitizers, "address,undefined" or "thread". Every target is instrumented,
# and shared objects link the runtime too, so vpn.so keeps its -z defs check.
if(DUDIVIZO_SANITIZE STREQUAL "address,undefined")
  # An undefined-behaviour report ends the program instead of scrolling past.
  set(sanitize_options -fsanitize=address,undefined -fno-sanitize-recover=undefined)
elseif(DUDIVIZO_SANITIZE STREQUAL "thread")
  set(sanitize_options -fsanitize=thread)
else()
  message(FATAL_ERROR "DUDIVIZO_SANITIZE: \"address,undefined\" or \"thread\", not \"${DUDIVIZO_SANITIZE}\"")
endif()
add_compile_options(${sanitize_options} -fno-omit-frame-pointer)
add_link_options(${sanitize_options})
# -O1 and line tables only: the instrumented -O2 -g build took twice the
# compile time, and reports need no more than file, line and function.
add_compile_options(-O1 -g1)
# GCC's flow analysis behind this warning sees the instrumentation and then
# warns inside the standard library (std::regex); the ci build keeps it.
add_compile_options(-Wno-maybe-uninitialized)
