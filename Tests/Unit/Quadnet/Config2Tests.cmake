# The configuration context, its persisted variable and its form.
if(TARGET HostNetwork AND TARGET HostHii)
  fw_unit_test(Config2Tests
    SOURCES Config2VariableTest.cpp Config2TextTest.cpp Config2FormPackageTest.cpp Config2ServiceTest.cpp Config2DhcpTest.cpp
    LIBS NetStackHost HostHii HostNetwork HostFirmware)
endif()
