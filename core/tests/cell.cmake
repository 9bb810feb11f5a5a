# Probes, cells, charge trackers and alarm-settings objects.
qm_add_test(core_cell_tests
  SOURCES ProbeTest.cpp CellTest.cpp ChargeDataTest.cpp AlarmSettingsTest.cpp
  LIBS qm_core qm_net
  LABELS core)

qm_add_test(core_cell_concurrency_tests
  SOURCES EventQueueConcurrencyTest.cpp
  LIBS qm_core
  LABELS core concurrency)
