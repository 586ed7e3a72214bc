# Installs BUILD_DIR into PREFIX, compiles SOURCE as C with nothing but the
# installed include folder, and runs it on the installed module.
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}")
  endif()
  message(STATUS "${what}: ${out}")
endfunction()

file(REMOVE_RECURSE ${PREFIX})
run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})
file(GLOB installed_headers RELATIVE ${PREFIX}/${INCLUDE_DIR} ${PREFIX}/${INCLUDE_DIR}/*)
if(NOT installed_headers STREQUAL "vieweventdest.h")
  message(FATAL_ERROR "installed headers: ${installed_headers}, expected vieweventdest.h alone")
endif()
run("compile" ${C_COMPILER} -std=c11 -pedantic -Wall -Wextra -Werror ${C_FLAGS}
    -I${PREFIX}/${INCLUDE_DIR} ${SOURCE} -o ${PREFIX}/consumer -rdynamic -ldl)
run("run" ${PREFIX}/consumer ${PREFIX}/${MODULE_DIR}/vieweventdest.so)
