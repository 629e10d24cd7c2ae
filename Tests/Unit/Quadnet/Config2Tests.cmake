# The configuration context, its persisted variable and its form.
if(TARGET HostNetwork)
  fw_unit_test(Config2Tests
    SOURCES Config2VariableTest.cpp Config2TextTest.cpp Config2FormPackageTest.cpp
    LIBS QuadnetCore HostNetwork HostFirmware)
endif()
