# oneTBB comes from the PyPI wheels tbb-devel (headers, CMake package) and tbb (runtime), installed
# into the Python environment that builds us (pip's isolated build environment, or the test
# environment). Their files live under the environment's data prefix, which we ask Python for.
if(NOT TBB_DIR)
  execute_process(
    COMMAND "${Python_EXECUTABLE}" -c
      "import importlib.metadata as m, pathlib; d = m.distribution('tbb-devel'); print(next(pathlib.Path(d.locate_file(f)).resolve().parent for f in d.files if f.name == 'TBBConfig.cmake'))"
    OUTPUT_VARIABLE _zelt_tbb_dir
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _zelt_tbb_found)
  if(_zelt_tbb_found EQUAL 0 AND EXISTS "${_zelt_tbb_dir}/TBBConfig.cmake")
    set(TBB_DIR "${_zelt_tbb_dir}" CACHE PATH "oneTBB CMake package directory")
  endif()
endif()
find_package(TBB 2021 CONFIG REQUIRED COMPONENTS tbb)
message(STATUS "oneTBB ${TBB_VERSION} from ${TBB_DIR}")
