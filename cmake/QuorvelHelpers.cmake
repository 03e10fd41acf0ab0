# Compiler settings shared by every target of the project.
add_library(qv_options INTERFACE)
target_compile_options(qv_options INTERFACE
    -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Woverloaded-virtual -Wimplicit-fallthrough
    $<$<BOOL:${QV_WERROR}>:-Werror>)
target_compile_definitions(qv_options INTERFACE
    QT_NO_KEYWORDS QT_NO_CAST_FROM_ASCII QT_NO_CAST_TO_ASCII QT_NO_CAST_FROM_BYTEARRAY
    QV_VERSION_MAJOR=${PROJECT_VERSION_MAJOR} QV_VERSION_MINOR=${PROJECT_VERSION_MINOR}
    QV_VERSION_RELEASE=${PROJECT_VERSION_PATCH} QV_VERSION_BUILD=${PROJECT_VERSION_TWEAK})
if(QV_SANITIZE)
    target_compile_options(qv_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer)
    target_link_options(qv_options INTERFACE -fsanitize=address,undefined)
endif()

# qv_library(<name> SOURCES ... [DEPS ...]): one subsystem library; its public headers live in its folder.
function(qv_library name)
    cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
    add_library(${name} STATIC ${A_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/..)
    target_link_libraries(${name} PUBLIC qv_options ${A_DEPS})
endfunction()

# qv_gtest(<name> LABEL <subsystem> SOURCES ... [DEPS ...]): a GoogleTest binary whose cases CTest lists
# one by one, all carrying the subsystem's label; QV_TEST_SOURCE_DIR names the source root.
function(qv_gtest name)
    cmake_parse_arguments(A "" "LABEL" "SOURCES;DEPS" ${ARGN})
    add_executable(${name} ${A_SOURCES})
    target_link_libraries(${name} PRIVATE qv_options GTest::gtest GTest::gmock GTest::gtest_main ${A_DEPS})
    # Tests find the project's data (schemas, fixtures) from the source root.
    target_compile_definitions(${name} PRIVATE QV_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    gtest_discover_tests(${name}
        DISCOVERY_MODE PRE_TEST
        PROPERTIES LABELS ${A_LABEL} ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endfunction()
