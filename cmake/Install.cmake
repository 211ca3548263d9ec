# The installed layout: one folder, /opt/Zelmora/Palisor unless a prefix is given, with the programs in bin/ (the
# service starts the snapshot tool from there and the worker from its own folder) and the shared libraries and the
# snapshot driver plug-in in lib/, found from bin/ through the run path. The service makes its data folder below
# it at start. Tests and stand-ins are not installed.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
    set(CMAKE_INSTALL_PREFIX /opt/Zelmora/Palisor CACHE PATH "Installation folder" FORCE)
endif()

function(palisor_install_deliverables)
    foreach(target IN LISTS ARGN)
        if(NOT TARGET ${target})
            continue()
        endif()
        get_target_property(kind ${target} TYPE)
        if(kind STREQUAL "EXECUTABLE")
            set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/../lib")
            install(TARGETS ${target} RUNTIME DESTINATION bin PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
        else()
            set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
            install(TARGETS ${target} LIBRARY DESTINATION lib)
        endif()
    endforeach()
endfunction()
