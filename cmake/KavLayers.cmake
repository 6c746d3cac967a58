# kav_check_layers(<layers-file>): the build fails when an include in the trees the layers file
# lists breaks its rules (tools/check_layers.py; the format is described there). The check reruns
# when a source under a tree's folder ("[name] FOLDER" lines) or the layers file changes.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
get_filename_component(KAV_CHECK_LAYERS ${CMAKE_CURRENT_LIST_DIR}/../tools/check_layers.py ABSOLUTE)

function(kav_check_layers layers_file)
    get_filename_component(layers_file ${layers_file} ABSOLUTE)
    get_filename_component(dir ${layers_file} DIRECTORY)
    file(RELATIVE_PATH name ${PROJECT_SOURCE_DIR} ${dir})
    string(MAKE_C_IDENTIFIER "${name}" name)
    # A file without sections covers its own folder.
    set(folders ${dir})
    file(STRINGS ${layers_file} sections REGEX "^\\[[^] \t]+\\][ \t]+[^ \t#]+")
    if(sections)
        set(folders)
        foreach(section IN LISTS sections)
            string(REGEX REPLACE "^\\[[^] \t]+\\][ \t]+([^ \t#]+).*" "\\1" folder "${section}")
            list(APPEND folders ${dir}/${folder})
        endforeach()
    endif()
    set(sources)
    foreach(folder IN LISTS folders)
        file(GLOB_RECURSE found CONFIGURE_DEPENDS ${folder}/*.h ${folder}/*.hh ${folder}/*.hpp
             ${folder}/*.inl ${folder}/*.c ${folder}/*.cc ${folder}/*.cpp ${folder}/*.cxx
             ${folder}/*.S)
        list(APPEND sources ${found})
    endforeach()
    if(name)
        set(name _${name})
    endif()
    set(stamp ${CMAKE_CURRENT_BINARY_DIR}/check_layers${name}.stamp)
    add_custom_command(OUTPUT ${stamp}
        COMMAND ${Python3_EXECUTABLE} ${KAV_CHECK_LAYERS} ${layers_file}
        COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
        DEPENDS ${KAV_CHECK_LAYERS} ${layers_file} ${sources}
        COMMENT "Checking include layers against ${layers_file}"
        VERBATIM)
    add_custom_target(check_layers${name} ALL DEPENDS ${stamp})
endfunction()
