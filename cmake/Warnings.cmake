include(GNUInstallDirs)

# Every target of ours is built with the same warnings; -Werror stays off by default so a
# newer compiler's new warning does not break a user's build, and the CI presets turn it on
# (VIVODO_WERROR) to keep the tree clean.
function(vivodo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra $<$<BOOL:${VIVODO_WERROR}>:-Werror>
                                           $<$<CXX_COMPILER_ID:Clang>:-Wthread-safety>)
endfunction()

# A program: stamped with the project's one version (VIVODO_VERSION, for --version) and
# installed into bin/, where the viewers look for the helper beside themselves.
function(vivodo_program target)
  target_compile_definitions(${target} PRIVATE VIVODO_VERSION="${PROJECT_VERSION}")
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
endfunction()
