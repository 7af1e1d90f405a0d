# Shared settings of the module's own code.
#
# Every folder of src/ is one OBJECT library: objects are linked into the addon whole, so the
# load-time registration entries that they hold are never dropped by the linker.

# GCC 12 reports false -Wrestrict positives inside libstdc++'s string concatenation (GCC PR 105329).
set(MORVEX_WARNINGS -Wall -Wextra -Werror -Wno-restrict)

set(MORVEX_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${MORVEX_GENERATED_DIR})

function(morvex_object_library name)
  add_library(${name} OBJECT ${ARGN})
  # The Node-API headers are visible everywhere (types only); pure libraries make no Node-API calls.
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${MORVEX_GENERATED_DIR} ${CMAKE_JS_INC})
  target_compile_options(${name} PRIVATE ${MORVEX_WARNINGS})
endfunction()

# Code that calls Node-API: it needs the Node-API headers and can only link into the addon.
function(morvex_napi_library name)
  morvex_object_library(${name} ${ARGN})
  target_include_directories(${name} PUBLIC ${CMAKE_JS_INC})
endfunction()

# A part of the addon: built as above and linked into morvexdb.node.
# Code without Node-API calls is also linked into every native test.
function(morvex_module_library name)
  morvex_object_library(${name} ${ARGN})
  set_property(GLOBAL APPEND PROPERTY MORVEX_MODULE_LIBS ${name})
  set_property(GLOBAL APPEND PROPERTY MORVEX_PURE_LIBS ${name})
endfunction()

function(morvex_napi_module_library name)
  morvex_napi_library(${name} ${ARGN})
  set_property(GLOBAL APPEND PROPERTY MORVEX_MODULE_LIBS ${name})
endfunction()
