# The manual page and the shell completions, made at build time from the built
# tool's own command tree (never kept by hand), and the install layout a Debian
# package expects.
include(GNUInstallDirs)

# Prints oakrune(1); built, never installed.
add_executable(oakrune_man src/man_main.cpp)
target_link_libraries(oakrune_man PRIVATE oakrune_core)
oakrune_warnings(oakrune_man)

# The build directory's share/ mirrors the installed layout, so
# `man -l build/share/man/man1/oakrune.1` shows what gets installed.
set(OAKRUNE_SHARE_DIR ${CMAKE_CURRENT_BINARY_DIR}/share)
set(OAKRUNE_MAN_PAGE ${OAKRUNE_SHARE_DIR}/man/man1/oakrune.1)
set(OAKRUNE_BASH_COMPLETION ${OAKRUNE_SHARE_DIR}/bash-completion/completions/oakrune)
set(OAKRUNE_ZSH_COMPLETION ${OAKRUNE_SHARE_DIR}/zsh/vendor-completions/_oakrune)
set(OAKRUNE_FISH_COMPLETION ${OAKRUNE_SHARE_DIR}/fish/vendor_completions.d/oakrune.fish)

# SOURCE_DATE_EPOCH (set by package builds) fixes the date, so the page is reproducible.
string(TIMESTAMP OAKRUNE_MAN_DATE "%Y-%m-%d" UTC)

function(oakrune_capture output target)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${output} -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/capture.cmake
            -- $<TARGET_FILE:${target}> ${ARGN}
    DEPENDS ${target} ${CMAKE_CURRENT_SOURCE_DIR}/cmake/capture.cmake
    COMMENT "Generating ${output}"
    VERBATIM)
endfunction()

oakrune_capture(${OAKRUNE_MAN_PAGE} oakrune_man ${OAKRUNE_MAN_DATE})
oakrune_capture(${OAKRUNE_BASH_COMPLETION} oakrune completion bash)
oakrune_capture(${OAKRUNE_ZSH_COMPLETION} oakrune completion zsh)
oakrune_capture(${OAKRUNE_FISH_COMPLETION} oakrune completion fish)
add_custom_target(oakrune_shell_files ALL DEPENDS
  ${OAKRUNE_MAN_PAGE} ${OAKRUNE_BASH_COMPLETION} ${OAKRUNE_ZSH_COMPLETION} ${OAKRUNE_FISH_COMPLETION})

install(TARGETS oakrune RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${OAKRUNE_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${OAKRUNE_BASH_COMPLETION} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${OAKRUNE_ZSH_COMPLETION} DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${OAKRUNE_FISH_COMPLETION} DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
