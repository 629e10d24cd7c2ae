// ConnectController and DisconnectController over the driver-binding
// protocols in the database. Drivers run at the caller's TPL: the database
// lock is only held while the records are read.
#include <Platform/Host/HostProtocolsInternal.h>
#include <Protocol/DriverBinding.h>

#include <algorithm>
#include <set>

namespace HostDb {

namespace {

struct Binding {
  EFI_DRIVER_BINDING_PROTOCOL *Protocol;
  EFI_HANDLE Handle;
  UINT32 Version;
};

// Every installed driver binding, highest Version first and, among equals,
// in install order. Lock held.
std::vector<Binding> InstalledBindings() {
  std::vector<Binding> Result;
  for (ProtocolRecord *I : InterfacesOf(gEfiDriverBindingProtocolGuid)) {
    auto *P = static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(I->Pointer);
    if (P != nullptr) Result.push_back({P, I->Handle, P->Version});
  }
  std::stable_sort(Result.begin(), Result.end(),
                   [](const Binding &A, const Binding &B) { return A.Version > B.Version; });
  return Result;
}

bool StillInstalled(const Binding &B) {
  ProtocolRecord *I = FindInterface(B.Handle, gEfiDriverBindingProtocolGuid);
  return I != nullptr && I->Pointer == B.Protocol;
}

bool IsEndNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return Node->Type == END_DEVICE_PATH_TYPE && Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

// The handles that opened a protocol of Controller BY_CHILD_CONTROLLER, by
// Agent (or by anyone when Agent is null), each once. Lock held.
std::vector<EFI_HANDLE> ChildrenOf(EFI_HANDLE Controller, EFI_HANDLE Agent) {
  std::vector<EFI_HANDLE> Children;
  HandleRecord *H = FindHandle(Controller);
  if (H == nullptr) return Children;
  for (auto &I : H->Protocols)
    for (const OpenRecord &O : I->Opens)
      if ((O.Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0 && (Agent == nullptr || O.AgentHandle == Agent) &&
          std::find(Children.begin(), Children.end(), O.ControllerHandle) == Children.end())
        Children.push_back(O.ControllerHandle);
  return Children;
}

bool Manages(EFI_HANDLE Controller, EFI_HANDLE Agent) {
  HandleRecord *H = FindHandle(Controller);
  if (H == nullptr) return false;
  for (auto &I : H->Protocols)
    for (const OpenRecord &O : I->Opens)
      if ((O.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0 && O.AgentHandle == Agent) return true;
  return false;
}

// Offers the controller to the drivers in order until none takes it: after
// every driver whose Supported accepts, the search starts again from the top,
// because a started driver can change what the others support.
EFI_STATUS ConnectSingle(EFI_HANDLE Controller, EFI_HANDLE *DriverImageHandle, EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  std::vector<Binding> Order;
  std::set<EFI_DRIVER_BINDING_PROTOCOL *> Seen;
  {
    Lock L;
    std::vector<Binding> All = InstalledBindings();
    for (EFI_HANDLE *Wanted = DriverImageHandle; Wanted != nullptr && *Wanted != nullptr; ++Wanted)
      for (const Binding &B : All)
        if ((B.Handle == *Wanted || B.Protocol->ImageHandle == *Wanted) && Seen.insert(B.Protocol).second)
          Order.push_back(B);
    for (const Binding &B : All)
      if (Seen.insert(B.Protocol).second) Order.push_back(B);
  }
  if (Order.empty()) return EFI_NOT_FOUND;

  bool OneStarted = false;
  while (!Order.empty()) {
    bool Found;
    do {
      Found = false;
      for (Binding &B : Order) {
        if (B.Protocol == nullptr) continue;
        bool Present;
        {
          Lock L;
          Present = StillInstalled(B);
        }
        EFI_DRIVER_BINDING_PROTOCOL *P = B.Protocol;
        if (!Present) {
          B.Protocol = nullptr;
          continue;
        }
        if (EFI_ERROR(P->Supported(P, Controller, Remaining))) continue;
        B.Protocol = nullptr;
        Found = true;
        if (!EFI_ERROR(P->Start(P, Controller, Remaining))) OneStarted = true;
        break;
      }
    } while (Found);
    // A driver's Start may have installed further drivers; offer the
    // controller to those as well.
    Lock L;
    Order.clear();
    for (const Binding &B : InstalledBindings())
      if (Seen.insert(B.Protocol).second) Order.push_back(B);
  }
  if (OneStarted) return EFI_SUCCESS;
  return Remaining != nullptr && IsEndNode(Remaining) ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS ConnectRecursive(EFI_HANDLE Controller, EFI_HANDLE *DriverImageHandle, EFI_DEVICE_PATH_PROTOCOL *Remaining,
                            bool Recursive, std::set<EFI_HANDLE> *Visited) {
  {
    Lock L;
    if (FindHandle(Controller) == nullptr) return EFI_INVALID_PARAMETER;
  }
  Visited->insert(Controller);
  EFI_STATUS Status = ConnectSingle(Controller, DriverImageHandle, Remaining);
  if (Recursive) {
    std::vector<EFI_HANDLE> Children;
    {
      Lock L;
      Children = ChildrenOf(Controller, nullptr);
    }
    for (EFI_HANDLE Child : Children)
      if (Visited->count(Child) == 0) ConnectRecursive(Child, nullptr, nullptr, true, Visited);
  }
  return Status;
}

}  // namespace

EFI_STATUS EFIAPI ConnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE *DriverImageHandle,
                                    EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, BOOLEAN Recursive) {
  HostRequireBootServices(__func__);
  std::set<EFI_HANDLE> Visited;
  return ConnectRecursive(ControllerHandle, DriverImageHandle, RemainingDevicePath, Recursive != FALSE, &Visited);
}

EFI_STATUS EFIAPI DisconnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                                       EFI_HANDLE ChildHandle) {
  HostRequireBootServices(__func__);
  std::vector<EFI_HANDLE> Drivers;
  {
    Lock L;
    HandleRecord *H = FindHandle(ControllerHandle);
    if (H == nullptr) return EFI_INVALID_PARAMETER;
    if (DriverImageHandle != nullptr && FindHandle(DriverImageHandle) == nullptr) return EFI_INVALID_PARAMETER;
    if (ChildHandle != nullptr && FindHandle(ChildHandle) == nullptr) return EFI_INVALID_PARAMETER;
    if (DriverImageHandle != nullptr) {
      Drivers.push_back(DriverImageHandle);
    } else {
      for (auto &I : H->Protocols)
        for (const OpenRecord &O : I->Opens)
          if ((O.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0 &&
              std::find(Drivers.begin(), Drivers.end(), O.AgentHandle) == Drivers.end())
            Drivers.push_back(O.AgentHandle);
    }
  }

  EFI_STATUS Failure = EFI_SUCCESS;
  size_t Stopped = 0;
  for (EFI_HANDLE Driver : Drivers) {
    EFI_DRIVER_BINDING_PROTOCOL *P = nullptr;
    std::vector<EFI_HANDLE> Children;
    {
      Lock L;
      if (!Manages(ControllerHandle, Driver)) continue;
      ProtocolRecord *I = FindInterface(Driver, gEfiDriverBindingProtocolGuid);
      if (I == nullptr || I->Pointer == nullptr) {
        Failure = EFI_INVALID_PARAMETER;
        continue;
      }
      P = static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(I->Pointer);
      Children = ChildrenOf(ControllerHandle, Driver);
    }
    if (ChildHandle != nullptr && std::find(Children.begin(), Children.end(), ChildHandle) == Children.end()) continue;

    EFI_STATUS Status = EFI_SUCCESS;
    if (ChildHandle != nullptr)
      Status = P->Stop(P, ControllerHandle, 1, &ChildHandle);
    else if (!Children.empty())
      Status = P->Stop(P, ControllerHandle, Children.size(), Children.data());
    if (!EFI_ERROR(Status)) {
      size_t Left;
      {
        Lock L;
        Left = ChildrenOf(ControllerHandle, Driver).size();
      }
      // The controller itself is only stopped once the driver has no
      // children left on it; a child still there means the stop failed,
      // unless the caller asked for one child alone.
      if (Left == 0)
        Status = P->Stop(P, ControllerHandle, 0, nullptr);
      else if (ChildHandle == nullptr)
        Status = EFI_DEVICE_ERROR;
    }
    if (EFI_ERROR(Status))
      Failure = Status;
    else
      ++Stopped;
  }
  return Stopped != 0 ? EFI_SUCCESS : Failure;
}

}  // namespace HostDb
