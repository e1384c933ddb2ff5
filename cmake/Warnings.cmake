# Every target of ours is built with the same warnings; -Werror stays off so a newer
# compiler's new warning does not break a user's build, but CI keeps the tree clean.
function(vivodo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()
