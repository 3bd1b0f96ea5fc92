# vy_add_library(name sources...): one internal OBJECT library of the runtime.
# vy_link_internal(target): links every internal library's objects into target.
function(vy_add_library name)
  add_library(${name} OBJECT ${ARGN})
  target_link_libraries(${name} PUBLIC vy_base)
  set_property(GLOBAL APPEND PROPERTY VY_OBJECT_LIBRARIES ${name})
endfunction()

function(vy_link_internal target)
  get_property(libs GLOBAL PROPERTY VY_OBJECT_LIBRARIES)
  target_link_libraries(${target} PRIVATE ${libs})
  foreach(lib IN LISTS libs)
    get_target_property(deps ${lib} INTERFACE_LINK_LIBRARIES)
    if(deps)
      target_link_libraries(${target} PRIVATE ${deps})
    endif()
  endforeach()
endfunction()
