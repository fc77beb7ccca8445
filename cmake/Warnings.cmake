# Warnings are errors on every target of the project.
function(movra_set_warnings target)
    target_compile_options(${target} PRIVATE
        -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
        -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
        -Wdouble-promotion -Wformat=2 -Werror)
endfunction()
