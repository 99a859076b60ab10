# zelt_mpiexec_flags(<out> <ranks>): the launcher's flags for a test of <ranks> ranks. Open MPI
# refuses more ranks than cores without --oversubscribe, which also makes idle ranks yield (a third
# slower here), so it is passed only where needed; binding is off so that oversubscribed ranks are
# not pinned to one core each, and one or two ranks get more than one core.
function(zelt_mpiexec_flags out ranks)
  set(flags "")
  if(MPI_C_LIBRARY_VERSION_STRING MATCHES "Open MPI")
    set(flags --bind-to none)
    cmake_host_system_information(RESULT cores QUERY NUMBER_OF_PHYSICAL_CORES)
    # Open MPI counts a slot per core, not per hardware thread.
    if(ranks GREATER cores)
      list(APPEND flags --oversubscribe)
    endif()
  endif()
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

# zelt_add_mpi_test(<target>)
#
# Registers the test program <target> with CTest under mpirun with 1, 2, 4 and 8 ranks, as
# <target>_<P>_ranks, with zelt_mpiexec_flags. Open MPI refuses root without the two variables set
# here.
function(zelt_add_mpi_test target)
  foreach(ranks 1 2 4 8)
    zelt_mpiexec_flags(flags ${ranks})
    add_test(NAME ${target}_${ranks}_ranks
      COMMAND ${MPIEXEC_EXECUTABLE} ${MPIEXEC_NUMPROC_FLAG} ${ranks} ${flags} ${MPIEXEC_PREFLAGS}
              $<TARGET_FILE:${target}> ${MPIEXEC_POSTFLAGS})
    set_tests_properties(${target}_${ranks}_ranks PROPERTIES
      TIMEOUT 300
      PROCESSORS ${ranks}
      ENVIRONMENT "OMPI_ALLOW_RUN_AS_ROOT=1;OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1")
  endforeach()
endfunction()

# zelt_add_mpi_failure_test(<target> <ranks> <regex>)
#
# Registers <target> under mpirun with <ranks> ranks as <target>_<ranks>_ranks, a run that must end
# the job with output matching <regex> (its exit status is not looked at) within the timeout.
function(zelt_add_mpi_failure_test target ranks regex)
  zelt_mpiexec_flags(flags ${ranks})
  add_test(NAME ${target}_${ranks}_ranks
    COMMAND ${MPIEXEC_EXECUTABLE} ${MPIEXEC_NUMPROC_FLAG} ${ranks} ${flags} ${MPIEXEC_PREFLAGS}
            $<TARGET_FILE:${target}> ${MPIEXEC_POSTFLAGS})
  set_tests_properties(${target}_${ranks}_ranks PROPERTIES
    TIMEOUT 120
    PROCESSORS ${ranks}
    PASS_REGULAR_EXPRESSION "${regex}"
    ENVIRONMENT "OMPI_ALLOW_RUN_AS_ROOT=1;OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1")
endfunction()
