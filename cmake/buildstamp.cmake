# The build stamp: version, commit, commit time, dirty flag, tags, compiler and platform,
# compiled into kivosh_buildinfo as one generated source.
#
# This file has two roles. Included from the top-level CMakeLists.txt it sets up a target that
# runs on every build and calls this same file in script mode (cmake -P), which asks git about
# the checkout and writes the source. The source is rewritten only when its text changes, so
# an unchanged checkout recompiles and relinks nothing.

if(NOT CMAKE_SCRIPT_MODE_FILE)
  set(KIVOSH_BUILD_TAGS "" CACHE STRING "Build tags recorded in the binary, separated by commas")
  option(KIVOSH_BUILD_RECORD "Embed the record of build settings (tags, checkout state)" ON)

  find_package(Git QUIET)

  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set(_compiler "g++")
  elseif(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    set(_compiler "clang++")
  else()
    string(TOLOWER "${CMAKE_CXX_COMPILER_ID}" _compiler)
  endif()

  # The target's platform as "os/arch", with the usual short names for the architectures.
  string(TOLOWER "${CMAKE_SYSTEM_NAME}" _os)
  string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" _arch)
  if(_arch MATCHES "^(x86_64|amd64|x64)$")
    set(_arch "amd64")
  elseif(_arch MATCHES "^(aarch64|arm64)$")
    set(_arch "arm64")
  elseif(_arch MATCHES "^i[3-6]86$")
    set(_arch "386")
  endif()

  # A build directory inside the source tree is no change to the checkout, whether or not it
  # is ignored there.
  file(RELATIVE_PATH _bin_rel "${PROJECT_SOURCE_DIR}" "${PROJECT_BINARY_DIR}")
  if(_bin_rel STREQUAL "" OR _bin_rel MATCHES "^\\.\\.(/|$)")
    set(_bin_rel "")
  endif()

  # What the script needs from the configuration, handed over in a file so that no value has
  # to survive a command line. Written only when it changes.
  set(_dir "${PROJECT_BINARY_DIR}/generated/buildinfo")
  set(KIVOSH_STAMP_PARAMS_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
  set(KIVOSH_STAMP_PARAMS_EXCLUDE "${_bin_rel}")
  set(KIVOSH_STAMP_PARAMS_GIT "${GIT_EXECUTABLE}")
  set(KIVOSH_STAMP_PARAMS_COMPILER "${_compiler} ${CMAKE_CXX_COMPILER_VERSION}")
  set(KIVOSH_STAMP_PARAMS_PLATFORM "${_os}/${_arch}")
  file(CONFIGURE OUTPUT "${_dir}/params.cmake" @ONLY CONTENT [=[
set(SOURCE_DIR [==[@KIVOSH_STAMP_PARAMS_SOURCE_DIR@]==])
set(EXCLUDE [==[@KIVOSH_STAMP_PARAMS_EXCLUDE@]==])
set(GIT [==[@KIVOSH_STAMP_PARAMS_GIT@]==])
set(VERSION [==[@KIVOSH_BUILD_VERSION@]==])
set(TAGS [==[@KIVOSH_BUILD_TAGS@]==])
set(RECORD [==[@KIVOSH_BUILD_RECORD@]==])
set(COMPILER [==[@KIVOSH_STAMP_PARAMS_COMPILER@]==])
set(PLATFORM [==[@KIVOSH_STAMP_PARAMS_PLATFORM@]==])
]=])

  add_custom_target(kivosh_buildstamp
    COMMAND "${CMAKE_COMMAND}" "-DPARAMS=${_dir}/params.cmake" "-DOUTPUT=${_dir}/stamp.cpp"
            -P "${CMAKE_CURRENT_LIST_FILE}"
    BYPRODUCTS "${_dir}/stamp.cpp"
    COMMENT "Stamping build information"
    VERBATIM)
  target_sources(kivosh_buildinfo PRIVATE "${_dir}/stamp.cpp")
  add_dependencies(kivosh_buildinfo kivosh_buildstamp)
  return()
endif()

# Script mode: PARAMS and OUTPUT are given on the command line.
cmake_minimum_required(VERSION 3.25)
include("${PARAMS}")

# Runs git in the source tree; OUT is left empty when git is missing or fails (no checkout,
# a checkout git refuses to read).
function(git_output out)
  set(${out} "" PARENT_SCOPE)
  if(GIT STREQUAL "")
    return()
  endif()
  execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0)
    set(${out} "${text}" PARENT_SCOPE)
  endif()
endfunction()

# Commit times are recorded in UTC, whatever zone the build runs in.
set(ENV{TZ} "UTC")
git_output(commit rev-parse --verify HEAD)
set(date "")
set(modified "")
if(NOT commit STREQUAL "")
  git_output(date log -1 --format=%cd --date=format-local:%Y-%m-%dT%H:%M:%SZ HEAD)
  set(pathspec)
  if(NOT EXCLUDE STREQUAL "")
    set(pathspec -- . ":(exclude)${EXCLUDE}")
  endif()
  execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" status --porcelain ${pathspec}
    RESULT_VARIABLE rc OUTPUT_VARIABLE status ERROR_QUIET)
  if(rc EQUAL 0)
    if(status STREQUAL "")
      set(modified "false")
    else()
      set(modified "true")
    endif()
  endif()
endif()

# The text as a C++ string literal.
function(cxx_literal out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REPLACE "\n" "\\n" text "${text}")
  string(REPLACE "\r" "\\r" text "${text}")
  string(REPLACE "\t" "\\t" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

set(settings "")
function(add_setting key value)
  cxx_literal(v "${value}")
  set(settings "${settings}    {\"${key}\", ${v}},\n" PARENT_SCOPE)
endfunction()
if(NOT TAGS STREQUAL "")
  add_setting("-tags" "${TAGS}")
endif()
if(NOT commit STREQUAL "")
  add_setting("vcs.revision" "${commit}")
  if(NOT date STREQUAL "")
    add_setting("vcs.time" "${date}")
  endif()
  if(NOT modified STREQUAL "")
    add_setting("vcs.modified" "${modified}")
  endif()
endif()

cxx_literal(version_lit "${VERSION}")
cxx_literal(commit_lit "${commit}")
cxx_literal(date_lit "${date}")
cxx_literal(compiler_lit "${COMPILER}")
cxx_literal(platform_lit "${PLATFORM}")
if(RECORD)
  set(record "namespace {
const stamped_setting kSettings[] = {
${settings}    {nullptr, nullptr},
};
}  // namespace

")
  set(record_ptr "kSettings")
else()
  set(record "")
  set(record_ptr "nullptr")
endif()

set(text "// Generated at build time; edits are overwritten.
#include \"buildinfo/stamp.hpp\"

namespace kivosh::buildinfo {

${record}const char* const buildVersion = ${version_lit};
const char* const buildCommit = ${commit_lit};
const char* const buildDate = ${date_lit};
const char* const compilerVersion = ${compiler_lit};
const char* const platform = ${platform_lit};
const stamped_setting* const buildSettings = ${record_ptr};

}  // namespace kivosh::buildinfo
")

set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
