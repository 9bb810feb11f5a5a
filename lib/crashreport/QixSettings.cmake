# Included by lib/crashreport and by test directories built before it (the generator target
# qixres_gen is defined in lib/crashreport; targets are resolved when the build is generated).
# The settings table of a program or library becomes its ".qixres.RCDATA.TQIXEXCEPT" section:
# qix_add_settings_resource(<target> <table>).
function(qix_add_settings_resource target table)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_qixsettings.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND qixres_gen ${table} ${out}
    DEPENDS qixres_gen ${table}
    COMMENT "Crash reporter settings of ${target}")
  target_sources(${target} PRIVATE ${out})
endfunction()


# The pictures of the reporter's windows (dialog buttons, big icon, please-wait) become the
# sections ".qixres.BITMAP.QEI*" of the target: qix_add_bitmap_resources(<target>).
function(qix_add_bitmap_resources target)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_qixbitmaps.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND qixbmp_gen ${out}
    DEPENDS qixbmp_gen
    COMMENT "Crash reporter pictures of ${target}")
  target_sources(${target} PRIVATE ${out})
endfunction()

# The assistant forms of a program: qix_add_forms_resource(<target> <table>) puts each form of the
# table into its section ".qixres.RCDATA.TQE<NAME>".
function(qix_add_forms_resource target table)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_qixforms.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND qixres_gen --forms ${table} ${out}
    DEPENDS qixres_gen ${table}
    COMMENT "Crash reporter assistant forms of ${target}")
  target_sources(${target} PRIVATE ${out})
endfunction()
