/*
 * Replaces the two kernel start functions with recorders. Each call overwrites the shared
 * gBootFlow with its arguments, device paths turned into text, so a test reads there what the
 * front end asked for; a status goes back and no kernel runs.
 */
#include "BootFlowRecorder.h"

#include "Kernstart/Kernstart.h"
#include "Platform/Host/Hii/HostHii.h"

BootFlowCall gBootFlow;

EFI_STATUS StartKernelFdt(EFI_PHYSICAL_ADDRESS SystemMemoryBase, EFI_DEVICE_PATH_PROTOCOL *KernelDevicePath,
                          EFI_DEVICE_PATH_PROTOCOL *InitrdDevicePath, EFI_DEVICE_PATH_PROTOCOL *FdtDevicePath,
                          const CHAR8 *CommandLine) {
  gBootFlow.Called = true;
  gBootFlow.HiiPackageLists = HostHiiHandles().size();
  gBootFlow.Atag = false;
  gBootFlow.SystemMemoryBase = SystemMemoryBase;
  gBootFlow.Kernel = DevicePathFileText(KernelDevicePath);
  gBootFlow.Initrd = DevicePathFileText(InitrdDevicePath);
  gBootFlow.Fdt = DevicePathFileText(FdtDevicePath);
  gBootFlow.CommandLine = CommandLine != nullptr ? CommandLine : "<none>";
  return gBootFlow.Result;
}

EFI_STATUS StartKernelAtag(EFI_PHYSICAL_ADDRESS SystemMemoryBase, EFI_DEVICE_PATH_PROTOCOL *KernelDevicePath,
                           EFI_DEVICE_PATH_PROTOCOL *InitrdDevicePath, const CHAR8 *CommandLine) {
  // Unlike the FDT entry, this one leaves HiiPackageLists and Result untouched and returns a fixed
  // status.
  gBootFlow.Called = true;
  gBootFlow.Atag = true;
  gBootFlow.SystemMemoryBase = SystemMemoryBase;
  gBootFlow.Kernel = DevicePathFileText(KernelDevicePath);
  gBootFlow.Initrd = DevicePathFileText(InitrdDevicePath);
  gBootFlow.Fdt = u"<none>";
  gBootFlow.CommandLine = CommandLine != nullptr ? CommandLine : "<none>";
  return EFI_UNSUPPORTED;
}
