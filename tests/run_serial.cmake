# Read by ctest after the discovered test lists. The wait-mode tests run the
# streaming worker spinning on a CPU at real-time priority; beside them the
# other tests' stand-ins, at normal priority, can miss the short answer
# windows they are held to, so these run alone.
foreach(_test IN LISTS tests_protocol_TESTS)
  if(_test MATCHES "SSyncWaitModes")
    set_tests_properties("${_test}" PROPERTIES RUN_SERIAL TRUE)
  endif()
endforeach()
# The card path tests play through an in-process ALSA application stand-in
# at normal priority, and the system tests that play run the daemon's
# sanitized build beside their stand-ins: each needs more than its own CPU
# of real time, so ctest counts two for them and crowds fewer tests beside.
foreach(_test IN LISTS tests_host_TESTS)
  if(_test MATCHES "^host\\.CardPath\\.")
    set_tests_properties("${_test}" PROPERTIES PROCESSORS 2)
  endif()
endforeach()
foreach(_test IN LISTS tests_system_TESTS)
  if(_test MATCHES "^system\\.(DaemonCards|DaemonCardEdges|DaemonSettings|ReadmeRecipe|DaemonStop)\\.")
    set_tests_properties("${_test}" PROPERTIES PROCESSORS 2)
  endif()
endforeach()
# The long system cases wait for the daemon's scans, 20 s apart, for one to
# two and a half minutes each: started first, they run beside the short
# tests rather than after them (ctest starts a test that needs more CPUs
# only when that many are free, so these ask for no more than two). The
# misbehaving-node cases with 600 ports list and attach the most.
foreach(_test IN LISTS tests_system_TESTS)
  if(_test MATCHES "^system\\.Misbehaving/.*600")
    set_tests_properties("${_test}" PROPERTIES COST 2000 PROCESSORS 2)
  elseif(_test MATCHES "^system\\.(Misbehaving/|DaemonScan\\.|Hostile/|DaemonSettings\\.)")
    set_tests_properties("${_test}" PROPERTIES COST 1000)
  endif()
endforeach()
