# zelt_add_mpi_test(<target>)
#
# Registers the test program <target> with CTest under mpirun with 1, 2, 4 and 8 ranks, as
# <target>_<P>_ranks. Open MPI refuses root without the two variables set here and more ranks than
# cores without --oversubscribe; binding is off so that oversubscribed ranks are not pinned to one
# core each.
function(zelt_add_mpi_test target)
  set(flags "")
  if(MPI_C_LIBRARY_VERSION_STRING MATCHES "Open MPI")
    set(flags --oversubscribe --bind-to none)
  endif()
  foreach(ranks 1 2 4 8)
    add_test(NAME ${target}_${ranks}_ranks
      COMMAND ${MPIEXEC_EXECUTABLE} ${MPIEXEC_NUMPROC_FLAG} ${ranks} ${flags} ${MPIEXEC_PREFLAGS}
              $<TARGET_FILE:${target}> ${MPIEXEC_POSTFLAGS})
    set_tests_properties(${target}_${ranks}_ranks PROPERTIES
      TIMEOUT 300
      PROCESSORS ${ranks}
      ENVIRONMENT "OMPI_ALLOW_RUN_AS_ROOT=1;OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1")
  endforeach()
endfunction()
