# Warnings for our own targets. Call quillbax_warnings(target) on every target we build.
function(quillbax_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow=local -Wno-missing-field-initializers)
endfunction()
