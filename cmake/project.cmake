# Flags for the project's own code, and helpers to declare targets.

set(QIRO_WARNINGS -Wall -Wextra -Werror)
# Product code: no exceptions, no RTTI.
set(QIRO_PRODUCT_CXX_FLAGS -fno-exceptions -fno-rtti)

if(QIRO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# qiro_product(target): warnings and product flags on a library or program.
function(qiro_product target)
  target_compile_options(${target} PRIVATE ${QIRO_WARNINGS}
    $<$<COMPILE_LANGUAGE:CXX>:${QIRO_PRODUCT_CXX_FLAGS}>)
endfunction()

# qiro_unit_test(name SOURCES ... LIBS ... [PREFIX p]): a GoogleTest binary,
# registered with CTest (each test's name after the prefix p, if given) and
# listed for the virtual device's "unit" scenario.
function(qiro_unit_test name)
  cmake_parse_arguments(T "" "PREFIX" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${QIRO_WARNINGS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${T_PREFIX}"
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES LABELS unit)
  set_property(GLOBAL APPEND PROPERTY QIRO_UNIT_TESTS ${name})
endfunction()

# qiro_vm_program(target): a program copied into the virtual device's image
# (/opt/qiro/bin) for the VM scenarios, beside the unit-test binaries.
function(qiro_vm_program target)
  set_property(GLOBAL APPEND PROPERTY QIRO_VM_PROGRAMS ${target})
endfunction()
