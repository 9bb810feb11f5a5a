# Strings, batteries and the string's thermal-runaway state; the model lock.
qm_add_test(core_battery_tests
  SOURCES BatteryStringTest.cpp BatteryTest.cpp StringThermalTest.cpp
  LIBS qm_core qm_net
  LABELS core)

qm_add_test(core_battery_concurrency_tests
  SOURCES ModelLockConcurrencyTest.cpp
  LIBS qm_core qm_net
  LABELS core concurrency)
