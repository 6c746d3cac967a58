# kav_check_layers(<layers-file>): the build fails when an include in the folders the layers file
# lists points to a higher layer or a peer (tools/check_layers.py; the format is described there).
# The check reruns when a source under the layers file's folder changes.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
get_filename_component(KAV_CHECK_LAYERS ${CMAKE_CURRENT_LIST_DIR}/../tools/check_layers.py ABSOLUTE)

function(kav_check_layers layers_file)
    get_filename_component(layers_file ${layers_file} ABSOLUTE)
    get_filename_component(dir ${layers_file} DIRECTORY)
    file(RELATIVE_PATH name ${PROJECT_SOURCE_DIR} ${dir})
    string(MAKE_C_IDENTIFIER "${name}" name)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS
        ${dir}/*.h ${dir}/*.hh ${dir}/*.hpp ${dir}/*.inl ${dir}/*.c ${dir}/*.cc ${dir}/*.cpp ${dir}/*.cxx ${dir}/*.S)
    set(stamp ${CMAKE_CURRENT_BINARY_DIR}/check_layers_${name}.stamp)
    add_custom_command(OUTPUT ${stamp}
        COMMAND ${Python3_EXECUTABLE} ${KAV_CHECK_LAYERS} ${layers_file}
        COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
        DEPENDS ${KAV_CHECK_LAYERS} ${layers_file} ${sources}
        COMMENT "Checking include layers of ${name}"
        VERBATIM)
    add_custom_target(check_layers_${name} ALL DEPENDS ${stamp})
endfunction()
