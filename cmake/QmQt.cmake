# The Qt build of the windows (QM_WITH_UI): Qt libraries, their shared precompiled headers, and
# qm_add_qt_test for test programs that need a QApplication. Qt code lives only in folders named
# qt/; no moc is used (connections go to lambdas, events to overridden handlers), so the Qt targets
# build as plain C++.

# Charts: the graphs (graphs/qt); Debian's Charts package needs libqt6opengl6-dev (scripts/deps.d/ui.list).
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets PrintSupport Test Charts)
# Qt's test library gives every program that links it its source and build folders as definitions,
# for QFINDTESTDATA and QTEST_MAIN, which the tests here do not use (GoogleTest runs them). Absolute
# folders on a compile line keep the compiler cache from serving a clone in another folder.
get_target_property(qm_qt_test_defs Qt6::Test INTERFACE_COMPILE_DEFINITIONS)
list(FILTER qm_qt_test_defs EXCLUDE REGEX "^QT_TESTCASE_(BUILD|SOURCE)DIR=")
set_target_properties(Qt6::Test PROPERTIES INTERFACE_COMPILE_DEFINITIONS "${qm_qt_test_defs}")

# Headers of Qt that the Qt libraries and the Qt test programs include everywhere: one precompiled
# header per kind, as for the other libraries and tests (cmake/QmBuild.cmake).
set(QM_PCH_QT_HEADERS
  <QApplication> <QColor> <QEvent> <QFont> <QFontMetrics> <QMouseEvent> <QPainter> <QPalette>
  <QPixmap> <QPointer> <QRect> <QString> <QStyle> <QTimer> <QWidget>)

if(QM_PCH)
  set(src ${PROJECT_BINARY_DIR}/qm_pch_empty.cpp)
  add_library(qm_pch_qt OBJECT EXCLUDE_FROM_ALL ${src})
  target_link_libraries(qm_pch_qt PRIVATE qm_options Qt6::Widgets)
  target_precompile_headers(qm_pch_qt PRIVATE ${QM_PCH_STD_HEADERS} ${QM_PCH_QT_HEADERS})
  add_library(qm_pch_qt_test OBJECT EXCLUDE_FROM_ALL ${src})
  target_link_libraries(qm_pch_qt_test PRIVATE qm_options GTest::gtest Qt6::Widgets)
  target_compile_options(qm_pch_qt_test PRIVATE ${QM_TEST_CODE_FLAGS})
  target_precompile_headers(qm_pch_qt_test PRIVATE ${QM_PCH_STD_HEADERS} <gtest/gtest.h>
                            ${QM_PCH_QT_HEADERS})
endif()

# qm_add_qt_library(<name> [PER_SOURCE] SOURCES ... [LIBS ...] [PUBLIC_LIBS ...]): a library of Qt code.
function(qm_add_qt_library name)
  cmake_parse_arguments(L "PER_SOURCE" "" "SOURCES;LIBS;PUBLIC_LIBS" ${ARGN})
  set(per_source "")
  if(L_PER_SOURCE)
    set(per_source PER_SOURCE)
  endif()
  qm_add_library(${name} ${per_source} SOURCES ${L_SOURCES} LIBS ${L_LIBS} PUBLIC_LIBS Qt6::Widgets ${L_PUBLIC_LIBS})
  qm_use_pch(${name} qt)
endfunction()

# qm_add_qt_test(<name> SOURCES ... [LIBS ...] LABELS <area> ... [TIMEOUT s] [SHARDS n] [PER_CASE]):
# GoogleTest cases that run inside a QApplication (testsupport/qt/QtTestMain.cpp), on the offscreen
# platform unless QT_QPA_PLATFORM says otherwise. Qt's own allocations that live to the end of the
# process are left out of the leak check.
function(qm_add_qt_test name)
  cmake_parse_arguments(T "PER_CASE" "TIMEOUT;SHARDS" "SOURCES;LIBS;LABELS" ${ARGN})
  if(TSAN)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES} $<TARGET_OBJECTS:qm_qt_test_main>)
  target_link_libraries(${name} PRIVATE qm_options qm_testsupport ${T_LIBS} qm_platform_qt
                        Qt6::Widgets Qt6::PrintSupport Qt6::Test GTest::gmock GTest::gtest)
  target_compile_options(${name} PRIVATE ${QM_TEST_CODE_FLAGS})
  qm_use_pch(${name} qt_test)
  qm_unity_test(${name})
  qm_register_gtest(${name} LABELS ${T_LABELS} TIMEOUT ${T_TIMEOUT} SHARDS "${T_SHARDS}"
    ENVIRONMENT "QM_SOURCE_DIR=${PROJECT_SOURCE_DIR}" "QM_BINARY_DIR=${PROJECT_BINARY_DIR}" "QUELLMARK_HOME="
    "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/testsupport/qt/lsan.supp" PER_CASE "${T_PER_CASE}")
endfunction()
