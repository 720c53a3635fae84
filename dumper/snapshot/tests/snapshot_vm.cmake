# The dumper end to end in the VM: real crashes of the demo through the handler, and the dumper run
# by hand on a waiting demo (tests/vm/snap_by_hand.sh), checked by tests/vm/check_snapshot.py.
if(CMAKE_SYSTEM_PROCESSOR MATCHES aarch64)
  set(_snap_check tests/vm/check_snapshot.py)
  set(_snap_hand ${CMAKE_CURRENT_SOURCE_DIR}/tests/vm/snap_by_hand.sh=/opt/sovrek/x/snap_by_hand.sh)
  sovrek_vm_case(NAME snap_null_write_worker GROUP snap_e2e TIMEOUT 60
    COMMAND /opt/sovrek/testbed/crash-case.sh null-write-worker
    CHECK ${_snap_check} crash)
  sovrek_vm_case(NAME snap_many_threads GROUP snap_e2e TIMEOUT 90
    COMMAND /opt/sovrek/testbed/crash-case.sh many-threads 240
    CHECK ${_snap_check} crash)
  sovrek_vm_case(NAME snap_thread_exit_race GROUP snap_e2e TIMEOUT 60
    COMMAND /opt/sovrek/testbed/crash-case.sh thread-exit-race
    CHECK ${_snap_check} crash --volatile ephemeral)
  sovrek_vm_case(NAME snap_fds GROUP snap_e2e TIMEOUT 60
    COMMAND /opt/sovrek/testbed/crash-case.sh fds
    CHECK ${_snap_check} fds)
  foreach(mode release absent-tid died meminfo)
    string(REPLACE "-" "_" _m ${mode})
    sovrek_vm_case(NAME snap_by_hand_${_m} GROUP snap_e2e TIMEOUT 60
      COMMAND /opt/sovrek/x/snap_by_hand.sh ${mode}
      INSTALL ${_snap_hand}
      CHECK ${_snap_check} ${mode})
  endforeach()
endif()
