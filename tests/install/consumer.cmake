# Installs BUILD_DIR into PREFIX, compiles the C host and the other party's
# module of SOURCE_DIR with nothing but the installed include folder, and runs
# the host on the installed module and the other one.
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
set(c_options -std=c11 -pedantic -Wall -Wextra -Werror ${C_FLAGS} -I${PREFIX}/${INCLUDE_DIR})
run("compile the host" ${C_COMPILER} ${c_options} ${SOURCE_DIR}/consumer.c
    -o ${PREFIX}/consumer -rdynamic -ldl)
run("compile the other module" ${C_COMPILER} ${c_options} -fPIC -shared -fvisibility=hidden
    ${SOURCE_DIR}/thirdparty.c -o ${PREFIX}/thirdparty.so)
run("run" ${PREFIX}/consumer ${PREFIX}/${MODULE_DIR}/vieweventdest.so ${PREFIX}/thirdparty.so)
