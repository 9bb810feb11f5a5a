# Configuration grid, data files and alarm events.
qm_add_test(core_grid_tests
  SOURCES QMDataGridTest.cpp DataRowTest.cpp AlarmEventTest.cpp
  LIBS qm_core
  LABELS core)

qm_add_test(core_grid_concurrency_tests
  SOURCES QMDataGridConcurrencyTest.cpp
  LIBS qm_core
  LABELS core concurrency)
