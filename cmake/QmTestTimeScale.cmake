# Read by CTest when it loads the tests, not by the build: the factor QM_TEST_TIME_SCALE of the
# environment (a number from 1 up, such as 3 or 2.5; 1 when unset or no such number) as
# QM_TEST_TIME_PERMILLE, and qm_scaled_seconds(<out> <seconds>), a time limit multiplied by it and
# rounded up. The tests read the same variable for their own waits (testsupport/TestSupport.h,
# app/tests/e2e_common.sh), so one setting lengthens every limit of a run.
set(QM_TEST_TIME_PERMILLE 1000)
if("$ENV{QM_TEST_TIME_SCALE}" MATCHES "^0*([1-9][0-9]?[0-9]?)(\\.([0-9]*))?$")
  set(qm_whole ${CMAKE_MATCH_1})
  string(SUBSTRING "${CMAKE_MATCH_3}000" 0 3 qm_fraction)
  # "1" in front, so that the fraction's leading zeros are never read as another base.
  math(EXPR QM_TEST_TIME_PERMILLE "${qm_whole} * 1000 + 1${qm_fraction} - 1000")
  if(QM_TEST_TIME_PERMILLE LESS 1000)
    set(QM_TEST_TIME_PERMILLE 1000)
  endif()
endif()

function(qm_scaled_seconds out seconds)
  math(EXPR scaled "(${seconds} * ${QM_TEST_TIME_PERMILLE} + 999) / 1000")
  set(${out} ${scaled} PARENT_SCOPE)
endfunction()
