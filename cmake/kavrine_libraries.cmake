# The shared pieces of the wheel and the rule for an extension module that uses them.
#
# Wheel layout (the build tree mirrors it, so PYTHONPATH=build works):
#   kavrine.abi3.so                       the `kavrine` module, exports PyInit_kavrine only
#   kavrine.libs/libkavrine_core.so       the Python-free core: the worker pool, the process hash
#                                         keys and every algorithm, once per process
#   kavrine.libs/libkavrine_binding.so    the binder shared by every module: argument binding,
#                                         failure -> exception, the NumPy bridge, and their
#                                         process-wide state (the internal-failure class, the
#                                         remembered NumPy table)
# An extension module links both libraries and finds them through an $ORIGIN-relative RPATH, so
# the wheel works from any site-packages and from the build tree alike.

set(KAVRINE_LIBS_DIR "kavrine.libs")
set(KAVRINE_NAMESPACE_MAP "${CMAKE_CURRENT_LIST_DIR}/kavrine_namespace.map")

# A shared library of the wheel, in kavrine.libs/: compiled with default visibility but exporting
# only namespace kavrine (the map), calls inside it bound locally (no interposition, no PLT hop:
# the same code as a static library's), libraries next to it found through $ORIGIN.
function(kavrine_add_shared_library name)
  add_library(${name} SHARED ${ARGN})
  set_target_properties(${name} PROPERTIES
    CXX_VISIBILITY_PRESET default
    LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/${KAVRINE_LIBS_DIR}"
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "$ORIGIN"
    LINK_DEPENDS "${KAVRINE_NAMESPACE_MAP}")
  target_compile_options(${name} PRIVATE -fno-semantic-interposition)
  target_link_options(${name} PRIVATE
    "-Wl,--version-script=${KAVRINE_NAMESPACE_MAP}" -Wl,-Bsymbolic-functions)
  if(KAVRINE_BUILD_MODULE)
    install(TARGETS ${name} LIBRARY DESTINATION ${KAVRINE_LIBS_DIR})
  endif()
endfunction()

# kavrine_add_extension(<name> [DESTINATION <dir in the wheel>] SOURCES <files...>)
# A stable-ABI (3.8) extension module <name> linking the core and the binder. It exports
# PyInit_<name> and nothing else, is built at <dir> of the build tree and installed at <dir> of
# the wheel (default: the top level), and reaches kavrine.libs/ relative to its own directory.
function(kavrine_add_extension name)
  cmake_parse_arguments(ARG "" "DESTINATION" "SOURCES" ${ARGN})
  if(NOT ARG_DESTINATION)
    set(ARG_DESTINATION ".")
  endif()
  Python_add_library(${name} MODULE USE_SABI 3.8 WITH_SOABI ${ARG_SOURCES})
  target_compile_definitions(${name} PRIVATE Py_LIMITED_API=0x03080000)
  target_link_libraries(${name} PRIVATE kavrine_binding kavrine_core)

  set(map "${CMAKE_CURRENT_BINARY_DIR}/${name}.map")
  file(CONFIGURE OUTPUT "${map}" CONTENT "{\n  global: PyInit_${name};\n  local: *;\n};\n")
  target_link_options(${name} PRIVATE "-Wl,--version-script=${map}" -Wl,--exclude-libs,ALL)

  cmake_path(ABSOLUTE_PATH ARG_DESTINATION BASE_DIRECTORY "${CMAKE_BINARY_DIR}"
             NORMALIZE OUTPUT_VARIABLE module_dir)
  file(RELATIVE_PATH to_libs "${module_dir}" "${CMAKE_BINARY_DIR}/${KAVRINE_LIBS_DIR}")
  set_target_properties(${name} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY "${module_dir}"
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "$ORIGIN/${to_libs}"
    LINK_DEPENDS "${map}")
  install(TARGETS ${name} LIBRARY DESTINATION ${ARG_DESTINATION})
endfunction()
